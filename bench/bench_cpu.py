"""The launcher's CPU use while it downloads: a real install run against nginx throttled so that
one file takes about 30 seconds, with the window painting its progress every 100 ms."""
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import harness

import summary

SECONDS = 30
RATE = 4 * 1024 * 1024  # bytes per second
CLK_TCK = os.sysconf("SC_CLK_TCK")


def launcher_cpu_seconds(exe_name):
    """User + system time of every process whose command line names the launcher."""
    total = 0
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes()
            if exe_name.encode() not in cmdline:
                continue
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return total / CLK_TCK


def main():
    work = harness.BUILD / "bench-cpu"
    shutil.rmtree(work, ignore_errors=True)
    www = work / "www"
    root = www / harness.BASE_PATH.strip("/")
    root.mkdir(parents=True)
    size = RATE * (SECONDS + 10)
    with open(root / "big.bin", "wb") as f:
        f.truncate(size)
    (root / "manifest.txt").write_text(f"big.bin|{size}\n")
    certs = harness.certificates()
    nginx = harness.Nginx(www, harness.TEST_PORT, certs["trusted"], work / "nginx",
                          extra_locations=f"location {harness.BASE_PATH} {{ limit_rate {RATE}; }}")
    try:
        with harness.wine_session() as session:
            measure(session.env, work)
    finally:
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


def measure(env, work):
    """The launcher's CPU time over SECONDS of a paced download, from its own process."""
    target = work / "install"
    launcher = None
    try:
        exe = shutil.copy2(harness.LAUNCHER, work / "Orvex-Launcher-cpu.exe")
        launcher = subprocess.Popen(["wine", str(exe), "--dir", harness.windows_path(target), "--noexec"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        harness.wait_until(lambda: (target / "big.bin.part").exists(), 60, what="the download to start")
        time.sleep(2)  # past the first request's certificate-store cost
        start_cpu, start = launcher_cpu_seconds(exe.name), time.monotonic()
        time.sleep(SECONDS)
        cpu, wall = launcher_cpu_seconds(exe.name) - start_cpu, time.monotonic() - start
        got = (target / "big.bin.part").stat().st_size
        print(f"download at {RATE / 1048576:.1f} MiB/s for {wall:.1f} s ({got / 1048576:.0f} MiB so far)")
        print(f"launcher CPU: {cpu:.2f} s in {wall:.1f} s = {100 * cpu / wall:.2f}% of one core (goal: under 5%)")
        summary.add("launcher CPU while downloading at 4 MiB/s", f"{100 * cpu / wall:.2f}% of a core", "", "",
                    "< 5% of a core", cpu / wall < 0.05)
    finally:
        if launcher:
            harness.stop_process(launcher)


if __name__ == "__main__":
    main()
