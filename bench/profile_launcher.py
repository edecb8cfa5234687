"""Where a launcher run spends its time, thread by thread, against the bare loop doing the same
transfer: CPU (user/system), context switches, and a sampled distribution of each thread's state
and system call (/proc/<pid>/task/*/{stat,syscall}), plus the wineserver's and Xvfb's CPU.
Not part of ./dev bench; run it by hand:
    python3 bench/profile_launcher.py [quiet|load] [MiB] [small]
"""
import collections
import contextlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import harness
import bench_launcher as bl
from programs import sparse_file

TICK = os.sysconf("SC_CLK_TCK")
# x86-64 system call numbers that show up in a Wine process waiting or working.
SYSCALLS = {0: "read", 1: "write", 3: "close", 7: "poll", 17: "pread64", 18: "pwrite64", 20: "writev",
            23: "select", 44: "sendto", 45: "recvfrom", 46: "sendmsg", 47: "recvmsg", 202: "futex",
            232: "epoll_wait", 257: "openat", 262: "newfstatat", 270: "pselect6", 271: "ppoll", 281: "epoll_pwait"}


def counters(pid):
    """{tid: (state, user ticks, system ticks, syscall, voluntary, involuntary switches)}"""
    found = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
            call = (task / "syscall").read_text().split()[0]
            status = (task / "status").read_text()
        except (OSError, IndexError):
            continue
        switches = [int(status.split(key)[1].split()[0]) for key in ("\nvoluntary_ctxt_switches:",
                                                                     "nonvoluntary_ctxt_switches:")]
        name = "running" if call == "running" else SYSCALLS.get(int(call), call) if call.lstrip("-").isdigit() else call
        found[int(task.name)] = (fields[0], int(fields[11]), int(fields[12]), name, *switches)
    return found


def process_totals(pid):
    totals = [0, 0, 0, 0]
    for state, user, system, _, voluntary, involuntary in counters(pid).values():
        totals = [totals[0] + user, totals[1] + system, totals[2] + voluntary, totals[3] + involuntary]
    return totals


def profile(proc, busy, others, interval=0.005):
    """Samples proc's threads while busy() holds; returns per-thread deltas and state counts."""
    harness.wait_until(busy, 120, interval=0.01, what="the transfer to start")
    first = counters(proc.pid)
    other_first = {name: process_totals(pid) for name, pid in others.items()}
    start, states, last = time.monotonic(), collections.defaultdict(collections.Counter), first
    while proc.poll() is None and busy():
        try:
            now = counters(proc.pid)
        except OSError:
            break
        for tid, value in now.items():
            states[tid][(value[0], value[3])] += 1
        # Threads that end during the transfer (the writing stage ends before the move) keep
        # their last figures.
        last = {**last, **now}
        time.sleep(interval)
    wall = time.monotonic() - start
    other = {name: [b - a for a, b in zip(other_first[name], process_totals(pid))] for name, pid in others.items()}
    return wall, first, last, states, other


def show(title, wall, first, last, states, other, main_tid):
    print(f"-- {title}: {wall:.2f} s busy")
    for tid, value in sorted(last.items(), key=lambda kv: -(kv[1][1] + kv[1][2])):
        base = first.get(tid, (0, 0, 0, 0, 0, 0))
        user, system = (value[1] - base[1]) / TICK, (value[2] - base[2]) / TICK
        total = sum(states[tid].values()) or 1
        top = ", ".join(f"{s}/{c} {100 * n / total:.0f}%" for (s, c), n in states[tid].most_common(5))
        role = "main" if tid == main_tid else ""
        print(f"   tid {tid} {role:4s} cpu {100 * (user + system) / wall:5.1f}% (user {user:.2f} s, sys {system:.2f} s)"
              f"  switches {(value[4] - base[4]) / wall:7.0f}/s vol {(value[5] - base[5]) / wall:6.0f}/s invol"
              f"  | {top}")
    for name, (user, system, voluntary, involuntary) in other.items():
        print(f"   {name:10s} cpu {100 * (user + system) / TICK / wall:5.1f}% (user {user / TICK:.2f} s, "
              f"sys {system / TICK:.2f} s)  switches {voluntary / wall:7.0f}/s vol {involuntary / wall:6.0f}/s invol")


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "quiet"
    size = int(sys.argv[2]) << 20 if len(sys.argv) > 2 else 512 << 20
    small = len(sys.argv) > 3 and sys.argv[3] == "small"
    www = bl.DATA / "www"
    dist = www / harness.BASE_PATH.strip("/")
    out = bl.DATA / "profile"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    name = f"p{size >> 20}m.bin"
    sparse_file(dist / name, size)
    small_names, small_list = bl.prepare_small(dist)
    try:
        with bl.bench_session(bl.DATA / "nginx-profile") as (session, server):
            others = {"wineserver": session.server.proc.pid, "Xvfb": session.xvfb.proc.pid,
                      "nginx": server.nginx.proc.pid}
            compare(session.env, dist, out, server.base_url, mode, name, size, small, small_names, small_list,
                    others)
    finally:
        shutil.rmtree(out, ignore_errors=True)


def compare(env, dist, out, base, mode, name, size, small, small_names, small_list, others):
    """The launcher, then the bare loop, each profiled while its transfer runs."""
    with bl.Load(out / "load-writer.bin") if mode == "load" else contextlib.nullcontext():
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     start_new_session=True)
        if small:
            (dist / "manifest.txt").write_text("".join(f"{n}|{bl.SMALL_SIZE}\n" for n in small_names))
            target = out / "small"
            marker = lambda: (target / small_names[0]).exists() and not (target / "Orvex-Launcher.exe").exists()
            bare_cmd = ["many", base + "manifest.txt", base, harness.windows_path(small_list),
                        harness.windows_path(out / "bare-small"), harness.windows_path(out / "bare.log")]
            bare_busy = lambda: (out / "bare-small" / small_names[0]).exists() and not (
                out / "bare-small" / small_names[-1]).exists()
        else:
            (dist / "manifest.txt").write_text(f"{name}|{size}\n")
            target = out / "big"
            marker = lambda: (target / f"{name}.part").exists()
            bare_cmd = ["fetch", base + "manifest.txt", base + name, harness.windows_path(out / "bare.bin")]
            bare_busy = lambda: (out / "bare.bin.part").exists()
        proc = subprocess.Popen(["wine", str(harness.LAUNCHER), "--dir", harness.windows_path(target), "--noexec"],
                                env=env, **quiet)
        result = profile(proc, marker, others)
        proc.wait(timeout=600)
        show(f"launcher, {mode}", *result, main_tid=proc.pid)
        proc = subprocess.Popen(["wine", str(bl.BENCH / "bare_launcher.exe"), *bare_cmd], env=env, **quiet)
        result = profile(proc, bare_busy, others)
        proc.wait(timeout=600)
        show(f"bare, {mode}", *result, main_tid=proc.pid)


if __name__ == "__main__":
    main()
