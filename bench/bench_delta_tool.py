"""Making deltas with the publisher's tool (tools/orvex-manifest delta), each case against the tool as
it was before its finer matching (REFERENCE, run from that commit's files) and xdelta3 in the same run.

Three cases of real shape:
  - the launcher itself, 38 commits apart (Orvex-Launcher.exe built at two commits of this repository
    with the project's own build, as the shipped one is: no tests, no keys);
  - the launcher, a 5-line hotfix (built at a commit that changed 5 lines of src/ and at its parent);
  - a 65 MB pak of compressed assets (pak_pair: 10 000 assets of random bytes, a table of contents
    at the end whose entries hold a name, the offset, the sizes and a SHA-1, about 80 bytes each),
    9 assets of 32-128 KiB changed, so every later asset and its offset in the table shift;
  - that pak moved to another path with its bytes unchanged (nothing may be published), and the
    new pak cut in two files at other paths (both deltas against xdelta3's of the halves).
Each row: the delta's size against today's and against `xdelta3 -9 -S lzma` (which compresses its
output; a v1 delta does not), the compressed version 2 delta's size against xdelta3's, and the whole
command's time (both versions made) against today's.

And a 1 GiB file of random bytes: 10 scattered 1 MiB regions rewritten, 1 MiB inserted near the start
(every later byte shifted), and entirely new content (no delta may be published): the tool's wall
time, started as a publisher starts it, against the time to SHA-256 the same pair (what 'generate'
pays for the two files) and against today's tool, the delta's size against the bytes that really
changed, and the tool's peak resident memory.

The files are made once in build/bench-delta (about 4 GiB of random files from a fixed seed, the
pak pair, the four launchers); each case's folders hold hard links to them."""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from pathlib import Path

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
# The tool before its finer matching: today's tool in the rows.
REFERENCE = "f1ab7e301cc1dcfa0978abafb353390f362f3b3a"
LAUNCHER_CASES = [
    ("the launcher, 38 commits apart", "839af8d2546740f71cd7e0fdb4e670bfeced5d48", REFERENCE, 0.75),
    ("the launcher, a 5-line hotfix", "c5003985c41e9b2ab4b4035af93f5dbc0151abce",
     "3bc10c11c2f8d081cdba95f60cb69586fb558e13", 0.35),
]
PAK_CASE = "a 65 MB pak, 9 assets changed, the rest shifted"
PAK_GOAL = 0.65
MOVED_CASE = "that pak moved to another path, bytes unchanged"
SPLIT_CASE = "that pak split in two at another path, 9 assets changed"
SPLIT_GOAL = 2.0         # the two deltas against xdelta3's of the two halves against the old pak
# The version 2 delta against xdelta3 -9 -S lzma, by case.
V2_GOALS = {LAUNCHER_CASES[0][0]: 1.3, LAUNCHER_CASES[1][0]: 1.1, PAK_CASE: 1.05}
TIME_GOAL = 5.0          # the whole command against today's
PEAK_GOAL = 256 * MIB    # the tool's peak resident memory for the 1 GiB pair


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


def run_tool(tool, old_file, new_file, name, v2=None):
    """(seconds, delta size or None, peak resident bytes) of tool's whole delta command for the pair,
    each file in a folder of its own under the same name, as two releases hold it; the version 2
    delta's size (or None) goes into v2[0] when v2 is given."""
    case = DATA / f"case-{name}"
    shutil.rmtree(case, ignore_errors=True)
    for side, source in (("old", old_file), ("new", new_file)):
        (case / side).mkdir(parents=True)
        os.link(source, case / side / "data.pak")
    with tempfile.TemporaryFile() as errors:
        started = time.perf_counter()
        done = subprocess.run([sys.executable, "-c", PEAK_OF_CHILD, sys.executable, str(tool), "delta", "-q",
                               case / "old", case / "new", case / "docroot"], stdout=subprocess.PIPE, stderr=errors)
        seconds = time.perf_counter() - started
        if done.returncode != 0:
            errors.seek(0)
            raise RuntimeError(f"{tool} delta failed: {errors.read().decode(errors='replace')}")
    deltas = list((case / "docroot").glob("deltas/*.delta"))
    size = deltas[0].stat().st_size if deltas else None
    if v2 is not None:
        compressed = list((case / "docroot").glob("deltas/*.delta2"))
        v2[:] = [compressed[0].stat().st_size if compressed else None]
    shutil.rmtree(case)
    return seconds, size, int(done.stdout)


# A process's peak resident set as the kernel counts it starts from its parent's at the fork, and
# this benchmark holds a pak pair in memory: the tool is started from a small process instead,
# which prints the tool's peak (its output goes nowhere) and exits with its status.
PEAK_OF_CHILD = """
import os, sys
pid = os.fork()
if pid == 0:
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss * 1024)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def run_case(base, name, tool=TOOL):
    return run_tool(tool, base, DATA / f"{name}-{SIZE // MIB}.bin", f"{name}-{Path(tool).parent.name}")


def reference_tool():
    """Today's tool (orvex-manifest and orvex_delta.py as REFERENCE has them) in a folder of its own."""
    folder = DATA / f"tool-{REFERENCE[:12]}"
    if not (folder / "orvex-manifest").exists():
        folder.mkdir(parents=True, exist_ok=True)
        for name in ("orvex_delta.py", "orvex-manifest"):
            text = subprocess.run(["git", "-C", str(harness.ROOT), "show", f"{REFERENCE}:tools/{name}"],
                                  stdout=subprocess.PIPE, check=True).stdout
            (folder / f"{name}.tmp").write_bytes(text)
            os.replace(folder / f"{name}.tmp", folder / name)
    return folder / "orvex-manifest"


def launcher_at(commit):
    """Orvex-Launcher.exe built at commit (git archive, then the project's own cmake build of the
    shipped executable: no tests, a fixed URL, no keys), made once."""
    exe = DATA / f"launcher-{commit[:12]}.exe"
    if exe.exists():
        return exe
    with tempfile.TemporaryDirectory(dir=DATA) as work:
        source = Path(work) / "source"
        source.mkdir()
        archive = subprocess.Popen(["git", "-C", str(harness.ROOT), "archive", commit], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", str(source)], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise RuntimeError(f"git archive {commit} failed")
        build = Path(work) / "build"
        subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
                        f"-DCMAKE_TOOLCHAIN_FILE={source / 'cmake' / 'mingw-w64-x86_64.cmake'}",
                        "-DCMAKE_BUILD_TYPE=Release", "-DORVEX_BUILD_TESTS=OFF",
                        "-DORVEX_BASE_URL=https://cdn.example.com/downloads/Orvex/", "-DORVEX_MANIFEST_PUBLIC_KEYS="],
                       stdout=subprocess.DEVNULL, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "Orvex-Launcher", "-j", str(os.cpu_count() or 1)],
                       stdout=subprocess.DEVNULL, check=True)
        shutil.copyfile(build / "Orvex-Launcher.exe", exe.with_suffix(".tmp"))
        os.replace(exe.with_suffix(".tmp"), exe)
    return exe


PAK_FOLDERS = ["textures/characters", "textures/environment", "textures/ui", "models/characters", "models/props",
               "models/terrain", "sounds/ambient", "sounds/voice", "shaders", "animations", "maps/zones", "effects"]
PAK_WORDS = ["rock", "cliff", "tree", "armor", "helmet", "sword", "banner", "wall", "door", "crate", "water", "fire",
             "smoke", "grass", "stone", "wood", "metal", "cloth", "leather", "torch", "bridge", "tower", "gate", "roof"]
PAK_EXTENSIONS = ["dds", "mdl", "ogg", "fx", "anim", "zone", "pfx"]


def pak_bytes(names, bodies, raw_sizes):
    """A pak: a header (magic, version, count, table offset and size), each asset behind a 16-byte
    header of its own (magic, raw size, packed size, CRC-32), then the table: per asset its name,
    offset, sizes, SHA-1 and flags."""
    import zlib
    header = struct.Struct("<4sIIQQ")
    parts, table, at = [bytes(header.size)], [], header.size
    for name, body, raw in zip(names, bodies, raw_sizes):
        blob = struct.pack("<4sIII", b"ZAS1", raw, len(body), zlib.crc32(body)) + body
        encoded = name.encode()
        table.append(struct.pack("<H", len(encoded)) + encoded + struct.pack("<QII", at, len(blob), raw)
                     + hashlib.sha1(body).digest() + struct.pack("<I", 0))
        parts.append(blob)
        at += len(blob)
    toc = b"".join(table)
    parts[0] = header.pack(b"OPAK", 2, len(names), at, len(toc))
    parts.append(toc)
    return b"".join(parts)


def pak_pair(seed, count=10000, total=65_000_000, changed=9):
    """(old, new) bytes of a pak of count compressed assets (random bytes, log-normal sizes, total
    bytes together) where changed assets of 32-128 KiB get other bytes of another size."""
    import numpy as np
    rng = np.random.default_rng(seed)
    sizes = rng.lognormal(8.0, 1.1, count)
    sizes = np.maximum(64, sizes * (total / sizes.sum())).astype(np.int64)
    names = [f"{PAK_FOLDERS[rng.integers(len(PAK_FOLDERS))]}/{PAK_WORDS[rng.integers(len(PAK_WORDS))]}_"
             f"{PAK_WORDS[rng.integers(len(PAK_WORDS))]}_{n:05d}_{rng.integers(100):02d}."
             f"{PAK_EXTENSIONS[rng.integers(len(PAK_EXTENSIONS))]}" for n in range(count)]
    bodies = [rng.bytes(int(size)) for size in sizes]
    raw = [int(size * rng.uniform(1.5, 4)) for size in sizes]
    new_bodies, new_raw = list(bodies), list(raw)
    middle = np.flatnonzero((sizes >= 32 << 10) & (sizes <= 128 << 10))
    for n in rng.choice(middle, changed, replace=False):
        new_bodies[n] = rng.bytes(int(sizes[n] * rng.uniform(0.8, 1.25)))
        new_raw[n] = int(len(new_bodies[n]) * rng.uniform(1.5, 4))
    return pak_bytes(names, bodies, raw), pak_bytes(names, new_bodies, new_raw)


def pak_files():
    old, new = DATA / "pak-old.bin", DATA / "pak-new.bin"
    if not (old.exists() and new.exists()):
        DATA.mkdir(parents=True, exist_ok=True)
        pair = pak_pair(27)
        for path, data in zip((old, new), pair):
            make_once(path, len(data), lambda out, data=data: out.write(data))
    return old, new


def xdelta3_size(old_file, new_file):
    """The size of `xdelta3 -9 -S lzma` 's delta of the pair."""
    with tempfile.TemporaryDirectory(dir=DATA) as work:
        out = Path(work) / "delta.vcdiff"
        subprocess.run(["xdelta3", "-9", "-S", "lzma", "-e", "-f", "-s", str(old_file), str(new_file), str(out)],
                       check=True)
        return out.stat().st_size


def run_release(old_files, new_files, name):
    """(seconds, the deltas' sizes, the tool's output) of our delta command for two releases given as
    {path in the release: the file on disk}, hard-linked into folders of their own."""
    case = DATA / f"release-{name}"
    shutil.rmtree(case, ignore_errors=True)
    for side, files in (("old", old_files), ("new", new_files)):
        for relative, source in files.items():
            (case / side / relative).parent.mkdir(parents=True, exist_ok=True)
            os.link(source, case / side / relative)
    started = time.perf_counter()
    done = subprocess.run([sys.executable, str(TOOL), "delta", "-q", case / "old", case / "new", case / "docroot"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        raise RuntimeError(f"delta failed: {done.stderr.decode(errors='replace')}")
    sizes = [path.stat().st_size for path in (case / "docroot").glob("deltas/*.delta")]
    shutil.rmtree(case)
    return seconds, sizes, done.stdout.decode(errors="replace")


def moved_and_split_cases(old_pak, new_pak):
    """The pak renamed (no delta may be published: the launcher copies the player's file), and the
    new pak cut in two files at other paths (each half's delta from the old pak, against xdelta3's)."""
    seconds, sizes, _ = run_release({"data/world.pak": old_pak}, {"data/maps/world-1.pak": old_pak}, "moved")
    print(f"{MOVED_CASE}: {len(sizes)} deltas, {sum(sizes)} content bytes published in {seconds:.2f} s")
    summary.add(f"delta tool, {MOVED_CASE}: content bytes published", f"{sum(sizes)} B",
                f"{old_pak.stat().st_size} B (the whole file)", "", "0 B", not sizes)
    data = new_pak.read_bytes()
    halves = [DATA / "pak-half-1.bin", DATA / "pak-half-2.bin"]
    cut = len(data) // 2
    for path, part in zip(halves, (data[:cut], data[cut:])):
        make_once(path, len(part), lambda out, part=part: out.write(part))
    seconds, sizes, output = run_release({"data/world.pak": old_pak},
                                         {"data/world-a.pak": halves[0], "data/world-b.pak": halves[1]}, "split")
    if len(sizes) != 2:
        raise RuntimeError(f"{SPLIT_CASE}: {len(sizes)} deltas published:\n{output}")
    xdelta = sum(xdelta3_size(old_pak, half) for half in halves)
    print(f"{SPLIT_CASE}: deltas {sizes} ({sum(sizes)} bytes) in {seconds:.2f} s; xdelta3 -9 -S lzma {xdelta} bytes")
    summary.add(f"delta tool, {SPLIT_CASE}: both deltas", f"{sum(sizes)} B", f"{xdelta} B (xdelta3 -9 -S lzma)",
                f"{sum(sizes) / xdelta:.2f}x", f"<= {SPLIT_GOAL:g}x", sum(sizes) <= SPLIT_GOAL * xdelta)


def compare_case(what, old_file, new_file, goal, today_tool):
    """The rows of one real case: our delta against today's and xdelta3's, our time against today's."""
    v2 = [None]
    ours_seconds, ours, _ = run_tool(TOOL, old_file, new_file, "ours", v2)
    today_seconds, today, _ = run_tool(today_tool, old_file, new_file, "today")
    if ours is None or today is None:
        raise RuntimeError(f"{what}: no delta published (ours {ours}, today's {today})")
    xdelta = xdelta3_size(old_file, new_file)
    print(f"{what} ({new_file.stat().st_size} bytes): delta {ours} bytes in {ours_seconds:.2f} s; today's tool "
          f"{today} bytes in {today_seconds:.2f} s; xdelta3 -9 -S lzma {xdelta} bytes")
    summary.add(f"delta tool, {what}: delta", f"{ours} B", f"{today} B (today's tool)", f"{ours / today:.3f}x",
                f"<= {goal:g}x", ours <= goal * today)
    summary.add(f"  (for reference: {what}, against xdelta3 -9 -S lzma)", f"{ours} B", f"{xdelta} B",
                f"{ours / xdelta:.2f}x", "", None)
    compressed, goal_v2 = v2[0], V2_GOALS[what]
    print(f"{what}: version 2 delta {compressed} bytes")
    summary.add(f"delta tool, {what}: version 2 delta", f"{compressed} B" if compressed else "none",
                f"{xdelta} B (xdelta3 -9 -S lzma)", f"{compressed / xdelta:.3f}x" if compressed else "",
                f"<= {goal_v2:g}x", compressed is not None and compressed <= goal_v2 * xdelta)
    summary.add(f"delta tool, {what}: time of the command", f"{ours_seconds:.2f} s", f"{today_seconds:.2f} s (today's)",
                f"{ours_seconds / today_seconds:.2f}x", f"<= {TIME_GOAL:g}x", ours_seconds <= TIME_GOAL * today_seconds)


def main():
    today_tool = reference_tool()
    for what, older, newer, goal in LAUNCHER_CASES:
        compare_case(what, launcher_at(older), launcher_at(newer), goal, today_tool)
    compare_case(PAK_CASE, *pak_files(), PAK_GOAL, today_tool)
    moved_and_split_cases(*pak_files())

    base = make_files()
    header = 92 + 1  # the header and the end mark
    cases = [("scattered", f"{REGIONS} scattered 1 MiB regions rewritten", 1.02 * REGIONS * MIB + header),
             ("inserted", "1 MiB inserted near the start", 1.1 * MIB), ("fresh", "entirely new content", None)]
    peaks = []
    for name, what, size_goal in cases:
        target = DATA / f"{name}-{SIZE // MIB}.bin"
        reference = sha256_seconds(base, target)
        seconds, size, peak = run_case(base, name)
        today_seconds, _, today_peak = run_case(base, name, today_tool)
        shown = "none" if size is None else f"{size / MIB:.3f} MiB ({size} bytes)"
        print(f"{LABEL} pair, {what}: delta made in {seconds:.1f} s (SHA-256 of the pair {reference:.1f} s, "
              f"{seconds / reference:.2f}x; today's tool {today_seconds:.1f} s), delta {shown}, peak memory "
              f"{peak / MIB:.0f} MiB (today's tool {today_peak / MIB:.0f} MiB)")
        peaks.append((peak, today_peak, base.stat().st_size + target.stat().st_size))
        summary.add(f"delta tool, {LABEL}, {what}: time", f"{seconds:.1f} s", f"{reference:.1f} s (SHA-256 of the pair)",
                    f"{seconds / reference:.2f}x", f"<= {GOAL_SECONDS:.0f} s", seconds <= GOAL_SECONDS)
        summary.add(f"delta tool, {LABEL}, {what}: time against today's", f"{seconds:.1f} s",
                    f"{today_seconds:.1f} s (today's tool)", f"{seconds / today_seconds:.2f}x", f"<= {TIME_GOAL:g}x",
                    seconds <= TIME_GOAL * today_seconds)
        if size_goal is None:
            summary.add(f"delta tool, {LABEL}, {what}: delta", shown, "", "", "none published", size is None)
        else:
            changed = REGIONS * MIB if name == "scattered" else MIB
            summary.add(f"delta tool, {LABEL}, {what}: delta", f"{size / MIB:.3f} MiB" if size else "none",
                        f"{changed / MIB:.0f} MiB changed", f"{size / changed:.4f}x" if size else "",
                        f"<= {size_goal / MIB:.3f} MiB", size is not None and size <= size_goal)
    peak, today_peak, pair = max(peaks)
    summary.add(f"delta tool, {LABEL} pair: peak resident memory", f"{peak / MIB:.0f} MiB",
                f"{today_peak / MIB:.0f} MiB (today's tool), {pair / MIB:.0f} MiB read", f"{peak / today_peak:.2f}x",
                f"<= {PEAK_GOAL // MIB} MiB", peak <= PEAK_GOAL)


if __name__ == "__main__":
    main()
