"""Making deltas with the publisher's tool (tools/orvex-manifest delta) for a 1 GiB file of random
bytes: 10 scattered 1 MiB regions rewritten, 1 MiB inserted near the start (every later byte
shifted), and entirely new content (no delta may be published). Each row is the tool's wall time,
started as a publisher starts it, against the time to SHA-256 the same pair (what 'generate' pays for
the two files) in the same run, and the delta's size against the bytes that really changed.

The files are made once in build/bench-delta (about 4 GiB) from a fixed seed; each case's folders
hold hard links to them."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import harness

import summary

DATA = harness.BUILD / "bench-delta"
TOOL = harness.ROOT / "tools" / "orvex-manifest"
MIB = 1 << 20
SIZE = int(os.environ.get("ORVEX_BENCH_MIB", "1024")) * MIB
LABEL = "1 GiB" if SIZE == 1 << 30 else f"{SIZE // MIB} MiB"
REGIONS = 10
GOAL_SECONDS = 30.0
INSERT_AT = 3 * MIB + 12345


def random_blocks(seed, size):
    """size random bytes, a few MiB at a time, the same for the same seed."""
    import numpy as np
    generator = np.random.default_rng(seed)
    for start in range(0, size, 16 * MIB):
        yield generator.bytes(min(16 * MIB, size - start))


def make_once(path, size, write):
    if path.exists() and path.stat().st_size == size:
        return
    temporary = path.with_suffix(".tmp")
    with open(temporary, "wb") as stream:
        write(stream)
    os.replace(temporary, path)


def make_files():
    DATA.mkdir(parents=True, exist_ok=True)
    base = DATA / f"base-{SIZE // MIB}.bin"
    make_once(base, SIZE, lambda out: [out.write(block) for block in random_blocks(1, SIZE)])
    # The rewritten regions: spread over the file, away from its ends and from each other.
    starts = [(i * SIZE // REGIONS) + SIZE // (4 * REGIONS) for i in range(REGIONS)]

    def scattered(out):
        new = iter(next(random_blocks(100 + n, MIB)) for n in range(REGIONS))
        with open(base, "rb") as stream:
            at = 0
            for start in starts:
                out.write(stream.read(start - at))
                out.write(next(new))
                stream.seek(MIB, os.SEEK_CUR)
                at = start + MIB
            shutil.copyfileobj(stream, out, 16 * MIB)

    def inserted(out):
        with open(base, "rb") as stream:
            out.write(stream.read(INSERT_AT))
            out.write(next(random_blocks(3, MIB)))
            shutil.copyfileobj(stream, out, 16 * MIB)

    make_once(DATA / f"scattered-{SIZE // MIB}.bin", SIZE, scattered)
    make_once(DATA / f"inserted-{SIZE // MIB}.bin", SIZE + MIB, inserted)
    make_once(DATA / f"fresh-{SIZE // MIB}.bin", SIZE, lambda out: [out.write(b) for b in random_blocks(4, SIZE)])
    return base


def sha256_seconds(*paths):
    started = time.perf_counter()
    for path in paths:
        digest = hashlib.sha256()
        buffer = bytearray(MIB)
        view = memoryview(buffer)
        with open(path, "rb", buffering=0) as stream:
            while count := stream.readinto(buffer):
                digest.update(view[:count])
    return time.perf_counter() - started


def run_case(base, name):
    """(seconds, delta size or None, peak resident bytes) of the tool making the delta of base -> the
    case's file."""
    case = DATA / name
    shutil.rmtree(case, ignore_errors=True)
    for side, source in (("old", base), ("new", DATA / f"{name}-{SIZE // MIB}.bin")):
        (case / side).mkdir(parents=True)
        os.link(source, case / side / "data.pak")
    with tempfile.TemporaryFile() as errors:
        started = time.perf_counter()
        tool = subprocess.Popen([sys.executable, str(TOOL), "delta", "-q", case / "old", case / "new", case / "docroot"],
                                stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(tool.pid, 0)
        seconds = time.perf_counter() - started
        tool.returncode = os.waitstatus_to_exitcode(status)
        if tool.returncode != 0:
            errors.seek(0)
            raise RuntimeError(f"orvex-manifest delta failed: {errors.read().decode(errors='replace')}")
    deltas = list((case / "docroot").glob("deltas/*.delta"))
    size = deltas[0].stat().st_size if deltas else None
    shutil.rmtree(case)
    return seconds, size, usage.ru_maxrss * 1024


def main():
    base = make_files()
    header = 92 + 1  # the header and the end mark
    cases = [("scattered", f"{REGIONS} scattered 1 MiB regions rewritten", 1.02 * REGIONS * MIB + header),
             ("inserted", "1 MiB inserted near the start", 1.1 * MIB), ("fresh", "entirely new content", None)]
    peaks = []
    for name, what, size_goal in cases:
        target = DATA / f"{name}-{SIZE // MIB}.bin"
        reference = sha256_seconds(base, target)
        seconds, size, peak = run_case(base, name)
        shown = "none" if size is None else f"{size / MIB:.3f} MiB ({size} bytes)"
        print(f"{LABEL} pair, {what}: delta made in {seconds:.1f} s (SHA-256 of the pair {reference:.1f} s, "
              f"{seconds / reference:.2f}x), delta {shown}, peak memory {peak / MIB:.0f} MiB")
        peaks.append((peak, base.stat().st_size + target.stat().st_size))
        summary.add(f"delta tool, {LABEL}, {what}: time", f"{seconds:.1f} s", f"{reference:.1f} s (SHA-256 of the pair)",
                    f"{seconds / reference:.2f}x", f"<= {GOAL_SECONDS:.0f} s", seconds <= GOAL_SECONDS)
        if size_goal is None:
            summary.add(f"delta tool, {LABEL}, {what}: delta", shown, "", "", "none published", size is None)
        else:
            changed = REGIONS * MIB if name == "scattered" else MIB
            summary.add(f"delta tool, {LABEL}, {what}: delta", f"{size / MIB:.3f} MiB" if size else "none",
                        f"{changed / MIB:.0f} MiB changed", f"{size / changed:.4f}x" if size else "",
                        f"<= {size_goal / MIB:.3f} MiB", size is not None and size <= size_goal)
    peak, pair = max(peaks)
    summary.add(f"  (for reference: the tool's peak resident memory, {LABEL} pair)", f"{peak / MIB:.0f} MiB",
                f"{pair / MIB:.0f} MiB read", f"{peak / pair:.3f}x", "", None)


if __name__ == "__main__":
    main()
