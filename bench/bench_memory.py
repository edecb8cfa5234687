"""Peak memory of the real Orvex-Launcher.exe over the largest manifests the 64 MiB cap lets through,
against the same launcher with a one-line manifest, in one Wine session against nginx on loopback.

Rows: 64 MiB of "|" lines (2^25 entries of two bytes each, the most lines the cap allows), and a
manifest of the most entries a run takes, each a distinct missing file with a long path (the
largest selection a run can be made to hold). A run ends when the launcher exits, or when it shows
its error box (which is then dismissed and the launcher stopped, by its PID). The peak is the
process's peak resident set as the kernel counts it (VmHWM), which no sampling can miss.
"""
import shutil
import subprocess
import threading
import time

import harness
import summary
from bench_launcher import resident

DATA = harness.BUILD / "bench-memory"
MIB = 1 << 20
MANIFEST_CAP = 64 * MIB
MOST_ENTRIES = 1_000_000
# "data/" and 59 digits, "|1", LF: a million such lines stay below the cap.
LONG_LINE = b"data/%059d|1\n"


def watch_run(session, target, timeout=900):
    """One launcher run on target: (peak resident set in bytes, the error box's text or None)."""
    proc = subprocess.Popen(["wine", str(harness.LAUNCHER), "--dir", harness.windows_path(target), "--noexec"],
                            env=session.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    box = []

    def look_for_the_box():
        while proc.poll() is None and not box:
            text = session.message_box(1)
            if text is not None:
                box.append(text)

    watcher = threading.Thread(target=look_for_the_box, daemon=True)
    watcher.start()
    peak, start = 0, time.monotonic()
    try:
        while proc.poll() is None and not box:
            peak = max(peak, resident(proc.pid)[0])
            if time.monotonic() - start > timeout:
                raise TimeoutError("the launcher neither ended nor showed an error")
            time.sleep(0.05)
        peak = max(peak, resident(proc.pid)[0])
    finally:
        harness.stop_process(proc)
        watcher.join(30)
    assert box or proc.returncode == 0, f"launcher exit {proc.returncode}"
    return peak, (box[0] if box else None)


def measure(session, dist, out):
    target = out / "target"
    target.mkdir(parents=True)
    (target / "x.bin").write_bytes(b"")
    (dist / "manifest.txt").write_bytes(b"x.bin|0\n")
    reference, box = watch_run(session, target)
    assert box is None, box

    # (label, manifest, most growth as a multiple of the manifest's size): refused as too many
    # entries, the first holds little more than its own text; the second is the largest a run can
    # be made to hold, its entries with their names, the selection's table and the pending list.
    rows = [("64 MiB of '|' lines (2^25 entries)", b"|\n" * (MANIFEST_CAP // 2), 1.5),
            (f"{MOST_ENTRIES // 1000}k missing 64-character paths", b"".join(
                LONG_LINE % i for i in range(MOST_ENTRIES)), 8)]
    for label, manifest, most in rows:
        assert len(manifest) <= MANIFEST_CAP
        (dist / "manifest.txt").write_bytes(manifest)
        peak, box = watch_run(session, target)
        growth = peak - reference
        print(f"{label} ({len(manifest) / MIB:.1f} MiB): peak resident set {peak / MIB:.1f} MiB against "
              f"{reference / MIB:.1f} MiB with a one-line manifest ({growth / MIB:+.1f} MiB); the run ended "
              f"{'with the box ' + repr(box) if box else 'by itself'}")
        summary.add(f"peak memory, manifest of {label} (vs one line)", f"{peak / MIB:.0f} MiB",
                    f"{reference / MIB:.0f} MiB", f"{growth / MIB:+.0f} MiB", f"<= +{most}x the manifest's size",
                    growth <= most * len(manifest))


def main():
    www = DATA / "www"
    dist = www / harness.BASE_PATH.strip("/")
    out = DATA / "out"
    shutil.rmtree(out, ignore_errors=True)
    dist.mkdir(parents=True, exist_ok=True)
    certs = harness.certificates()
    try:
        with harness.wine_session() as session:
            server = harness.distribution_server(www, harness.TEST_PORT, certs["trusted"], DATA / "nginx")
            try:
                measure(session, dist, out)
            finally:
                server.nginx.stop()
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
