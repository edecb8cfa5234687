"""Downloads that survive the network, on the player's link (bench/link.py): the real launcher
against curl run again with `-C -`, side by side in one run.

Rows:
- a server restart in the middle of a 200 MiB file: the launcher retries after 1 s and asks for
  the rest; curl fails and is run again at once with `-C -`;
- the server gone for 10 s in the middle of that file: the launcher's retries wait 1, 2, 4 and 8 s;
  curl is run again with `-C -` the moment the server is back;
- a launcher killed at half of a 1 GiB hashed file, then run again: the bytes of the second run on
  the wire, against the file's size.
Times are from the first start to the end of the file; bytes are what the client's side of the
link received (TLS and TCP/IP framing included), against the file's size.
"""
import hashlib
import os
import shutil
import time

import harness
from link import player_link
from programs import sparse_file

import summary

RTT_MS = float(os.environ.get("ORVEX_LINK_RTT_MS", "20"))
RATE_MBIT = float(os.environ.get("ORVEX_LINK_MBIT", "100"))
MIB = 1 << 20
FILE = 200 * MIB
NAME = "big.bin"
KILLED = 1 << 30
KILLED_NAME = "killed.bin"
GONE_SECONDS = 10


def zeros_sha256(size):
    digest = hashlib.sha256()
    block = bytes(MIB)
    for _ in range(size // MIB):
        digest.update(block)
    digest.update(bytes(size % MIB))
    return digest.hexdigest()


def grown(path, size):
    return lambda: path.exists() and path.stat().st_size >= size


def fault(link, gone):
    """The server restarted at once, or gone for GONE_SECONDS first."""
    link.stop_server()
    if gone:
        time.sleep(GONE_SECONDS)
    link.start_server()


def launcher_through_fault(link, target, gone):
    shutil.rmtree(target, ignore_errors=True)
    rx = link.client_rx_bytes()
    start = time.monotonic()
    proc = link.start(link.wine(harness.LAUNCHER, "--dir", harness.windows_path(target), "--noexec"))
    harness.wait_until(grown(target / f"{NAME}.part", FILE // 2), 300, interval=0.02, what="half the file")
    fault(link, gone)
    proc.wait(timeout=300)
    seconds = time.monotonic() - start
    assert proc.returncode == 0 and (target / NAME).stat().st_size == FILE, f"launcher exit {proc.returncode}"
    return seconds, link.client_rx_bytes() - rx


def curl_through_fault(link, out, gone):
    out.unlink(missing_ok=True)
    rx = link.client_rx_bytes()
    start = time.monotonic()
    url = link.base_url + NAME
    first = link.start(link.curl(url, "-o", out), env=dict(os.environ))
    harness.wait_until(grown(out, FILE // 2), 300, interval=0.02, what="half the file")
    fault(link, gone)
    first.wait(timeout=120)
    again = link.run(link.curl("-C", "-", url, "-o", out), env=dict(os.environ), timeout=600)
    seconds = time.monotonic() - start
    assert again.returncode == 0 and out.stat().st_size == FILE, again.stderr.decode(errors="replace")
    return seconds, link.client_rx_bytes() - rx


def measure_faults(link, work):
    sparse_file(link.dist / NAME, FILE)
    (link.dist / "manifest.txt").write_text(f"{NAME}|{FILE} sha256={zeros_sha256(FILE)}\n")
    for gone, label in ((False, "server restart"), (True, f"server gone {GONE_SECONDS} s")):
        ours = launcher_through_fault(link, work / "launcher", gone)
        theirs = curl_through_fault(link, work / "curl.bin", gone)
        print(f"{label} at half of 200 MiB: launcher {ours[0]:.2f} s, {ours[1] / FILE:.3f}x the file's bytes; "
              f"curl + curl -C - {theirs[0]:.2f} s, {theirs[1] / FILE:.3f}x")
        summary.add(f"link: {label} mid-file, launcher vs curl -C - (time)", f"{ours[0]:.2f} s", f"{theirs[0]:.2f} s",
                    f"{ours[0] / theirs[0]:.2f}x", "<= 1.1x", ours[0] / theirs[0] <= 1.1)
        summary.add("  bytes on the wire, against the file", f"{ours[1] / FILE:.3f}x", f"{theirs[1] / FILE:.3f}x",
                    "", "<= 1.05x", ours[1] / FILE <= 1.05)
    shutil.rmtree(work / "launcher", ignore_errors=True)
    (work / "curl.bin").unlink(missing_ok=True)


def measure_killed(link, work):
    sparse_file(link.dist / KILLED_NAME, KILLED)
    (link.dist / "manifest.txt").write_text(f"{KILLED_NAME}|{KILLED} sha256={zeros_sha256(KILLED)}\n")
    target = work / "killed"
    shutil.rmtree(target, ignore_errors=True)
    argv = link.wine(harness.LAUNCHER, "--dir", harness.windows_path(target), "--noexec")
    proc = link.start(argv)
    harness.wait_until(grown(target / f"{KILLED_NAME}.part", KILLED // 2), 600, interval=0.02, what="half the file")
    harness.stop_process(proc)
    rx = link.client_rx_bytes()
    start = time.monotonic()
    done = link.run(argv, timeout=900)
    seconds = time.monotonic() - start
    wire = link.client_rx_bytes() - rx
    assert done.returncode == 0 and (target / KILLED_NAME).stat().st_size == KILLED
    shutil.rmtree(target, ignore_errors=True)
    print(f"killed at half of 1 GiB, run again: {wire / (1 << 30):.3f} GiB on the wire, {seconds:.2f} s")
    summary.add("link: 1 GiB killed at half, the next run's bytes", f"{wire / (1 << 30):.3f} GiB", "1 GiB", "",
                "<= 0.55 GiB", wire / (1 << 30) <= 0.55)


def main():
    with player_link(rtt_ms=RTT_MS, rate_mbit=RATE_MBIT) as link:
        work = link.dir / "resume"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        print(f"link: {RTT_MS:g} ms round trip, {RATE_MBIT:g} Mbit/s each way")
        try:
            measure_faults(link, work)
            measure_killed(link, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
