"""The real Orvex-Launcher.exe on a link like a player's (bench/link.py: 20 ms round trip and
100 Mbit/s each way unless ORVEX_LINK_RTT_MS / ORVEX_LINK_MBIT say otherwise), against curl on the
same link from the same namespace.

Each launcher figure is net of a run with nothing to fetch (the same manifest, every file already
in place), which pays the process start, the manifest over a new connection and the window; each
curl figure is net of a curl that fetches only the manifest, the same way.

Rows: 256 MiB (goodput against curl's), 500 files of 4 KiB (time per file against curl's over one
reused connection, and the number of connections the launcher opened, from nginx's log), and the
selection over 100000 up-to-date entries (against curl fetching the same manifest).
"""
import os
import shutil
import time

import harness
from bench_launcher import prepare_select
from link import player_link
from programs import sparse_file

import summary

RTT_MS = float(os.environ.get("ORVEX_LINK_RTT_MS", "20"))
RATE_MBIT = float(os.environ.get("ORVEX_LINK_MBIT", "100"))
ROUNDS = int(os.environ.get("ORVEX_LINK_ROUNDS", "2"))
BIG = 256 << 20
BIG_NAME = "256m.bin"
SMALL_FILES = 500
SMALL_SIZE = 4096
MIB = 1 << 20


def fmt(values):
    return " ".join(f"{v:.3f}" for v in values)


def run_launcher(link, target, timeout=900):
    """Seconds from start to exit of one launcher run on target."""
    (target / "Orvex-Launcher.exe").unlink(missing_ok=True)
    start = time.monotonic()
    done = link.run(link.wine(harness.LAUNCHER, "--dir", harness.windows_path(target), "--noexec"), timeout=timeout)
    seconds = time.monotonic() - start
    assert done.returncode == 0, f"launcher exit {done.returncode}"
    assert (target / "Orvex-Launcher.exe").exists(), "the launcher did not finish its run"
    return seconds


def run_curl(link, names, timeout=900):
    """Seconds for one curl that fetches manifest.txt and then names, one after the other over one
    connection (curl reuses it for the URLs of one invocation)."""
    config = link.dir / "curl-urls.txt"
    config.write_text("".join(f'url = "{link.base_url}{n}"\noutput = "/dev/null"\n' for n in ["manifest.txt", *names]))
    start = time.monotonic()
    done = link.run(link.curl("--config", config), env=dict(os.environ), timeout=timeout)
    seconds = time.monotonic() - start
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return seconds


def measure_big(link, out):
    sparse_file(link.dist / BIG_NAME, BIG)
    (link.dist / "manifest.txt").write_text(f"{BIG_NAME}|{BIG}\n")
    target = out / "big"
    full, nofetch, curl, curl_base = [], [], [], []
    for _ in range(ROUNDS):
        curl_base.append(run_curl(link, []))
        curl.append(run_curl(link, [BIG_NAME]))
        shutil.rmtree(target, ignore_errors=True)
        full.append(run_launcher(link, target))
        assert (target / BIG_NAME).stat().st_size == BIG
        nofetch.append(run_launcher(link, target))
    shutil.rmtree(target, ignore_errors=True)
    net, curl_net = min(full) - min(nofetch), min(curl) - min(curl_base)
    print(f"256 MiB: launcher {fmt(full)} s, nothing to fetch {fmt(nofetch)} s, net {net:.2f} s = "
          f"{BIG / net / MIB:.2f} MiB/s; curl {fmt(curl)} s, manifest only {fmt(curl_base)} s, net {curl_net:.2f} s = "
          f"{BIG / curl_net / MIB:.2f} MiB/s")
    summary.add("link: 256 MiB, launcher vs curl goodput", f"{BIG / net / MIB:.2f} MiB/s",
                f"{BIG / curl_net / MIB:.2f} MiB/s", f"{curl_net / net:.2f}x", ">= 0.95x", curl_net / net >= 0.95)


def measure_small(link, out):
    names = [f"small/d{i % 10}/f{i:04d}.bin" for i in range(SMALL_FILES)]
    for name in names:
        path = link.dist / name
        if not path.exists():
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(os.urandom(SMALL_SIZE))
    (link.dist / "manifest.txt").write_text("".join(f"{n}|{SMALL_SIZE}\n" for n in names))
    target = out / "small"
    full, nofetch, curl, curl_base, connections = [], [], [], [], []
    for _ in range(ROUNDS):
        curl_base.append(run_curl(link, []))
        curl.append(run_curl(link, names))
        shutil.rmtree(target, ignore_errors=True)
        link.clear_log()
        full.append(run_launcher(link, target))
        served = [r for r in link.requests() if r["target"].startswith(harness.BASE_PATH + "small/")]
        assert len(served) == SMALL_FILES and all(r["status"] == 200 for r in served), served[:3]
        connections.append(len({r["connection"] for r in link.requests()}))
        nofetch.append(run_launcher(link, target))
    shutil.rmtree(target, ignore_errors=True)
    per_file = (min(full) - min(nofetch)) / SMALL_FILES
    curl_per_file = (min(curl) - min(curl_base)) / SMALL_FILES
    rtt = link.rtt_ms / 1000
    print(f"500 x 4 KiB: launcher {fmt(full)} s, nothing to fetch {fmt(nofetch)} s: {per_file * 1000:.1f} ms a file "
          f"({per_file / rtt:.2f} RTT); curl {fmt(curl)} s, manifest only {fmt(curl_base)} s: "
          f"{curl_per_file * 1000:.1f} ms a file ({curl_per_file / rtt:.2f} RTT); TCP connections of the launcher's "
          f"runs: {connections}")
    summary.add("link: 500 x 4 KiB, launcher vs curl per file (one connection)", f"{per_file * 1000:.1f} ms",
                f"{curl_per_file * 1000:.1f} ms", f"{per_file / curl_per_file:.2f}x", "<= 1.1x",
                per_file / curl_per_file <= 1.1)
    summary.add("  TCP connections for the launcher's whole run (nginx's log)", str(max(connections)), "1", "", "1",
                max(connections) == 1)


def measure_select(link):
    tree, names = prepare_select()
    whole = "".join(f"{n}|0\n" for n in names)
    (link.dist / "select-manifest.txt").write_text(whole)
    (link.dist / "select-one.txt").write_text(f"{names[0]}|0\n")
    full, one, curl, curl_one = [], [], [], []
    for _ in range(ROUNDS):
        (link.dist / "manifest.txt").write_text(whole)
        full.append(run_launcher(link, tree))
        curl.append(run_curl(link, []))
        (link.dist / "manifest.txt").write_text(f"{names[0]}|0\n")
        one.append(run_launcher(link, tree))
        curl_one.append(run_curl(link, []))
    (tree / "Orvex-Launcher.exe").unlink(missing_ok=True)
    net, curl_net = min(full) - min(one), min(curl) - min(curl_one)
    print(f"{len(names)} up-to-date entries ({len(whole.encode()) / MIB:.1f} MiB manifest): launcher {fmt(full)} s, "
          f"one entry {fmt(one)} s, net {net:.3f} s; curl of the manifest {fmt(curl)} s, of a one-entry one "
          f"{fmt(curl_one)} s, net {curl_net:.3f} s")
    summary.add(f"link: {len(names)} up-to-date entries, launcher vs curl of the manifest", f"{net:.3f} s",
                f"{curl_net:.3f} s", f"{net / curl_net:.2f}x", "", None)


def main():
    with player_link(rtt_ms=RTT_MS, rate_mbit=RATE_MBIT) as link:
        out = link.dir / "out"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)
        rtt = link.connect_ms()
        print(f"link: {RTT_MS:g} ms round trip set (TCP connect measured {rtt:.1f} ms), {RATE_MBIT:g} Mbit/s each way")
        try:
            measure_big(link, out)
            measure_small(link, out)
            measure_select(link)
        finally:
            shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
