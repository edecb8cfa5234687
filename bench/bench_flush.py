"""What flushing each part file to the disk before its move costs: the real Orvex-Launcher.exe against
the same launcher built without the flush (build/bench/Orvex-Launcher-noflush.exe), interleaved
round by round in one Wine session against nginx on loopback, on 2000 files of 4 KiB (which, at no
more than one 64 KiB buffer each, the launcher moves in unflushed), 100 files of 1 MiB and one 1 GiB
file. As in bench_launcher, each figure is net of a run with nothing to fetch.
"""
import os
import shutil

import harness
import summary
from bench_launcher import (BIG, BIG_LABEL, BIG_NAME, DATA, ROUNDS, SMALL_FILES, SMALL_SIZE, bench_session, best,
                            fmt, mbps, prepare_small, run_launcher)
from programs import sparse_file

NO_FLUSH = harness.BUILD / "bench" / "Orvex-Launcher-noflush.exe"
VARIANTS = {"flushed": harness.LAUNCHER, "not flushed": NO_FLUSH}


MEDIUM_FILES = 100
MEDIUM_SIZE = 1 << 20


def prepare_medium(dist):
    names = [f"medium/f{i:03d}.bin" for i in range(MEDIUM_FILES)]
    stamp = dist / "medium" / ".ready"
    if not stamp.exists():
        shutil.rmtree(dist / "medium", ignore_errors=True)
        (dist / "medium").mkdir(parents=True)
        for name in names:
            (dist / name).write_bytes(os.urandom(MEDIUM_SIZE))
        stamp.write_text("ok")
    return names


def net_rounds(env, target, check):
    """Rounds of: each variant with everything to fetch, then with nothing to fetch. Net seconds per
    variant, best of the rounds."""
    times = {name: {"full": [], "nothing": []} for name in VARIANTS}
    for _ in range(ROUNDS):
        for name, exe in VARIANTS.items():
            shutil.rmtree(target, ignore_errors=True)
            times[name]["full"].append(run_launcher(env, target, exe=exe).seconds)
            check(target)
            times[name]["nothing"].append(run_launcher(env, target, exe=exe).seconds)
    shutil.rmtree(target, ignore_errors=True)
    for name, t in times.items():
        print(f"    {name}: everything to fetch {fmt(t['full'])} s; nothing to fetch {fmt(t['nothing'])} s")
    return {name: best(t["full"]) - best(t["nothing"]) for name, t in times.items()}


def measure(env, dist, out):
    names, _ = prepare_small(dist)
    (dist / "manifest.txt").write_text("".join(f"{n}|{SMALL_SIZE}\n" for n in names))
    print(f"{SMALL_FILES} x 4 KiB:")
    small = net_rounds(env, out / "small", lambda t: all((t / n).stat().st_size == SMALL_SIZE for n in names[::97]))
    flushed, plain = small["flushed"], small["not flushed"]
    print(f"  net: flushed {flushed:.2f} s = {SMALL_FILES / flushed:.0f} files/s, not flushed {plain:.2f} s = "
          f"{SMALL_FILES / plain:.0f} files/s: the flush costs {(flushed / plain - 1) * 100:+.1f} %")
    summary.add(f"{SMALL_FILES} x 4 KiB: flushed before the move vs not", f"{SMALL_FILES / flushed:.0f} files/s",
                f"{SMALL_FILES / plain:.0f} files/s", f"{plain / flushed:.2f}x", ">= 0.9x (loss under 10 %)",
                plain / flushed >= 0.9)

    # Just above the largest body moved in unflushed (one 64 KiB buffer): every file is flushed.
    medium = prepare_medium(dist)
    (dist / "manifest.txt").write_text("".join(f"{n}|{MEDIUM_SIZE}\n" for n in medium))
    print(f"{MEDIUM_FILES} x 1 MiB:")
    mid = net_rounds(env, out / "medium", lambda t: all((t / n).stat().st_size == MEDIUM_SIZE for n in medium))
    flushed, plain = mid["flushed"], mid["not flushed"]
    print(f"  net: flushed {flushed:.2f} s = {MEDIUM_FILES / flushed:.0f} files/s, not flushed {plain:.2f} s = "
          f"{MEDIUM_FILES / plain:.0f} files/s: the flush costs {(flushed / plain - 1) * 100:+.1f} %")
    summary.add(f"{MEDIUM_FILES} x 1 MiB: flushed before the move vs not", f"{MEDIUM_FILES / flushed:.0f} files/s",
                f"{MEDIUM_FILES / plain:.0f} files/s", f"{plain / flushed:.2f}x", "", None)

    sparse_file(dist / BIG_NAME, BIG)
    (dist / "manifest.txt").write_text(f"{BIG_NAME}|{BIG}\n")
    print(f"{BIG_LABEL}:")
    big = net_rounds(env, out / "big", lambda t: (t / BIG_NAME).stat().st_size == BIG)
    flushed, plain = big["flushed"], big["not flushed"]
    print(f"  net: flushed {flushed:.2f} s = {mbps(flushed):.1f} MB/s, not flushed {plain:.2f} s = "
          f"{mbps(plain):.1f} MB/s: the flush costs {(flushed / plain - 1) * 100:+.1f} %")
    summary.add(f"{BIG_LABEL}: flushed before the move vs not", f"{mbps(flushed):.1f} MB/s", f"{mbps(plain):.1f} MB/s",
                f"{plain / flushed:.2f}x", "", None)


def main():
    www = DATA / "www"
    dist = www / harness.BASE_PATH.strip("/")
    out = DATA / "out-flush"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    try:
        with bench_session(DATA / "nginx") as (session, server):
            measure(session.env, server.root, out)
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
