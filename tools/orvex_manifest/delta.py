"""Binary deltas between two releases of a client file, for the publisher's tool (orvex-manifest delta).

A delta turns the player's old file (the base) into the new one (the target) with two kinds of ops:
copy a range of the base, or take the next bytes of the delta. docs/delta-format.md describes the
file and the index "deltas.txt"; the launcher's reader is src/install/delta_format.cpp, and
check_delta() below applies the same rules.

Making one: both files are cut at content-defined anchors (a rolling sum over a short window of
bytes mapped through a random table, computed for a block at a time with numpy's cumulative sums).
The bytes just before each anchor of the base are keyed in a dict; every anchor of the target found
there gives an alignment, which is extended byte-exactly backward and forward with numpy comparisons,
so a copy covers all equal bytes around it and a literal only what really differs.

Needs python3-numpy for making deltas; checking and applying them needs only the standard library.
"""
import hashlib
import mmap
import os
import re
import struct
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from .interpreter import missing_package

MAGIC = b"ORVXDLTA"
VERSION = 1
HEADER = struct.Struct("<8sIQQ32s32s")  # magic, version, base size, target size, base SHA-256, target SHA-256
OP_COPY, OP_LITERAL, OP_END = 0x43, 0x4C, 0x45  # 'C' offset length, 'L' length bytes, 'E'
COPY = struct.Struct("<BQQ")
LITERAL = struct.Struct("<BQ")
END = bytes([OP_END])

INDEX_NAME = "deltas.txt"
DELTA_FOLDER = "deltas"
INDEX_HEAD = "# Orvex deltas: <target sha256> <base sha256> <delta size>; each at deltas/<base>-<target>.delta\n"
# Exactly what a launcher takes; any other line that is not a comment or blank is absent to it.
INDEX_LINE = re.compile(rb"([0-9A-Fa-f]{64}) ([0-9A-Fa-f]{64}) ([1-9][0-9]{0,18})")
DELTA_NAME = re.compile(r"([0-9a-f]{64})-([0-9a-f]{64})\.delta")
# Settings files are never replaced by a launcher once present, so a delta for one is never used.
NEVER_PATCHED_SUFFIX = ".config"

BLOCK = 2 * 1024 * 1024      # bytes per numpy pass: bounds every array the anchor search makes
WINDOW = 48                  # bytes the anchor test looks at
KEY_BYTES = 256              # bytes before an anchor that identify it in the base
ANCHOR_GAP = 64              # a candidate this close after another is dropped (runs of equal bytes)
MIN_COPY = 32                # shorter equal runs cost more as an op than as literal bytes
RESUME_SPAN = 512            # how far past a difference a copy looks for its alignment to resume
MAX_ANCHORS = 1 << 18        # per file: anchors grow sparser for bigger files, the dict stays small
FIRST_STEP, LAST_STEP = 4096, 8 * 1024 * 1024


def delta_name(base_sha256: str, target_sha256: str):
    """The delta's path under the served folder: named by content, so its bytes never change."""
    return f"{DELTA_FOLDER}/{base_sha256.lower()}-{target_sha256.lower()}.delta"


# ---- the index ----------------------------------------------------------------------------------

def parse_index(data: bytes):
    """{(target, base): size} of every usable line, hashes in lowercase, read as a launcher does:
    trailing CR and spaces trimmed, '#' first is a comment, anything unusable is absent."""
    entries = {}
    for raw in data.split(b"\n"):
        match = INDEX_LINE.fullmatch(raw.rstrip(b"\r "))
        if match:
            target, base, size = match.groups()
            entries.setdefault((target.decode().lower(), base.decode().lower()), int(size))
    return entries


def index_garbage(data: bytes):
    """The lines a launcher ignores although they are neither blank nor comments."""
    for number, raw in enumerate(data.split(b"\n"), 1):
        line = raw.rstrip(b"\r ")
        if line and not line.startswith(b"#") and not INDEX_LINE.fullmatch(line):
            yield number, line.decode("utf-8", "replace")


def index_text(entries):
    lines = [f"{target} {base} {size}\n" for (target, base), size in sorted(entries.items())]
    return (INDEX_HEAD + "".join(lines)).encode("ascii")


# ---- reading a delta ----------------------------------------------------------------------------

class DeltaFault(Exception):
    """Why a delta is refused; the same reasons the launcher logs."""


def read_ops(stream):
    """Yields the header (base size, target size, base hex, target hex), then ('copy', offset,
    length) and ('literal', bytes) ops, checking each as the launcher does. Literals come in pieces
    of at most 1 MiB, so a huge one is never held whole."""
    head = stream.read(HEADER.size)
    if len(head) < HEADER.size:
        raise DeltaFault("truncated header")
    magic, version, base_size, target_size, base_hash, target_hash = HEADER.unpack(head)
    if magic != MAGIC:
        raise DeltaFault("not a delta")
    if version != VERSION:
        raise DeltaFault(f"unsupported version {version}")
    yield base_size, target_size, base_hash.hex(), target_hash.hex()
    written, at = 0, HEADER.size
    while True:
        code = stream.read(1)
        if not code:
            raise DeltaFault("no end mark")
        op = code[0]
        if op == OP_END:
            if written != target_size:
                raise DeltaFault(f"short of the target size ({written} of {target_size})")
            if stream.read(1):
                raise DeltaFault("bytes after the end mark")
            return
        if op == OP_COPY:
            fields = stream.read(COPY.size - 1)
            if len(fields) < COPY.size - 1:
                raise DeltaFault("truncated op")
            _, offset, length = COPY.unpack(code + fields)
            if length == 0:
                raise DeltaFault(f"empty op at {at}")
            if offset > base_size or length > base_size - offset:
                raise DeltaFault(f"copy outside the base at {at}")
            if length > target_size - written:
                raise DeltaFault(f"data past the target size at {at}")
            written += length
            at += COPY.size
            yield "copy", offset, length
        elif op == OP_LITERAL:
            fields = stream.read(LITERAL.size - 1)
            if len(fields) < LITERAL.size - 1:
                raise DeltaFault("truncated op")
            _, length = LITERAL.unpack(code + fields)
            if length == 0:
                raise DeltaFault(f"empty op at {at}")
            if length > target_size - written:
                raise DeltaFault(f"data past the target size at {at}")
            at += LITERAL.size
            left = length
            while left:
                piece = stream.read(min(left, 1 << 20))
                if not piece:
                    raise DeltaFault("truncated data")
                left -= len(piece)
                yield "literal", piece
            written += length
            at += length
        else:
            raise DeltaFault(f"unknown op 0x{op:02x} at {at}")


def check_delta(path: Path):
    """The delta's header (base size, target size, base hex, target hex) once every op has been
    read and checked; raises DeltaFault otherwise."""
    with open(path, "rb") as stream:
        ops = read_ops(stream)
        header = next(ops)
        for _ in ops:
            pass
    return header


def apply_delta(delta_path: Path, base_path: Path, target_path: Path):
    """Writes the target that the delta makes of the base, checking the base's size and hash and the
    result's hash as a launcher does; raises DeltaFault when any of them is wrong."""
    with open(delta_path, "rb") as delta, open(base_path, "rb") as base, open(target_path, "wb") as out:
        ops = read_ops(delta)
        base_size, target_size, base_hash, target_hash = next(ops)
        if os.fstat(base.fileno()).st_size != base_size:
            raise DeltaFault("base size differs")
        if file_sha256(base_path) != base_hash:
            raise DeltaFault("base hash differs")
        digest = hashlib.sha256()
        for op in ops:
            if op[0] == "copy":
                base.seek(op[1])
                left = op[2]
                while left:
                    piece = base.read(min(left, 1 << 20))
                    left -= len(piece)
                    digest.update(piece)
                    out.write(piece)
            else:
                digest.update(op[1])
                out.write(op[1])
        if digest.hexdigest() != target_hash:
            raise DeltaFault("result hash differs")


def index_problems(docroot: Path, entries=()):
    """What is wrong with the deltas listed in docroot's index (none when there is no index): lines
    a launcher ignores, deltas missing, of another size than listed, or that do not read cleanly, and
    targets whose size differs from the manifest's entry with that hash. Applies nothing."""
    index = Path(docroot) / INDEX_NAME
    if not index.is_file():
        return []
    data = index.read_bytes()
    problems = [f"{INDEX_NAME} line {number}: not '<target sha256> <base sha256> <size>', a launcher ignores it: {line}"
                for number, line in index_garbage(data)]
    sizes = {sha256: size for _, size, sha256 in entries if sha256}
    for (target, base), size in sorted(parse_index(data).items()):
        name = delta_name(base, target)
        local = Path(docroot) / name
        if not local.is_file():
            problems.append(f"{name}: listed in {INDEX_NAME} but missing")
            continue
        actual = local.stat().st_size
        if actual != size:
            problems.append(f"{name}: listed with {size} bytes, the file has {actual}")
            continue
        try:
            base_size, target_size, base_hash, target_hash = check_delta(local)
        except DeltaFault as fault:
            problems.append(f"{name}: {fault}")
            continue
        if (base_hash, target_hash) != (base, target):
            problems.append(f"{name}: its header names base {base_hash} and target {target_hash}")
        elif target in sizes and sizes[target] != target_size:
            problems.append(f"{name}: makes {target_size} bytes, the manifest lists {sizes[target]} for its hash")
    return problems


# ---- making a delta -----------------------------------------------------------------------------

def numpy():
    try:
        import numpy as np
    except ImportError:
        raise DeltaFault(missing_package("numpy is needed to make deltas", "numpy", "python3-numpy")) from None
    return np


def file_sha256(path: Path):
    digest = hashlib.sha256()
    with open(path, "rb", buffering=0) as stream:
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        while count := stream.readinto(buffer):
            digest.update(view[:count])
    return digest.hexdigest()


class Mapped:
    """A file's bytes as a read-only map and a numpy view of it: the page cache holds them, the
    process allocates nothing per byte."""

    def __init__(self, path: Path):
        np = numpy()
        self.stream = open(path, "rb")
        self.size = os.fstat(self.stream.fileno()).st_size
        self.map = mmap.mmap(self.stream.fileno(), 0, access=mmap.ACCESS_READ) if self.size else b""
        self.array = np.frombuffer(self.map, dtype=np.uint8) if self.size else np.zeros(0, np.uint8)

    def release(self, start, end):
        """Drops the pages of [start, end) from the process (the page cache keeps them): read once
        a block at a time, a whole file never stays mapped in."""
        if self.size and hasattr(mmap, "MADV_DONTNEED"):
            low = start - start % mmap.PAGESIZE
            self.map.madvise(mmap.MADV_DONTNEED, low, min(end, self.size) - low)

    def close(self):
        del self.array
        if self.size:
            self.map.close()
        self.stream.close()


def anchor_table():
    np = numpy()
    return np.random.default_rng(0x0A7E).integers(0, 1 << 32, 256, dtype=np.uint64).astype(np.uint32)


def block_candidates(array, start, end, table, threshold):
    """Anchors p in [start, end): the sum of table[b] over the WINDOW bytes before p falls under the
    threshold, and no other such position lies within ANCHOR_GAP before p (a run of equal bytes
    gives one anchor, not one per byte). Both rules look only at nearby bytes, so an anchor moves
    with its content and the blocks need no seams."""
    np = numpy()
    first = max(start - ANCHOR_GAP, WINDOW)
    if first >= end:
        return np.zeros(0, dtype=np.int64)
    low = first - WINDOW
    sums = np.empty(end - low + 1, dtype=np.uint32)  # sums[k]: bytes low .. low + k - 1
    sums[0] = 0
    mapped = table[array[low:end]]
    np.cumsum(mapped, dtype=np.uint32, out=sums[1:])
    window = np.subtract(sums[WINDOW:WINDOW + end - first], sums[:end - first], out=mapped[:end - first])
    del sums  # window[j]: the WINDOW bytes before first + j
    found = np.flatnonzero(window < threshold) + first
    keep = np.ones(len(found), dtype=bool)
    keep[1:] = np.diff(found) >= ANCHOR_GAP
    keep &= found >= start
    return found[keep]


def anchors(mapped: Mapped, pool, bits, table, progress):
    """The file's anchors (sorted positions), found a block at a time on the pool's threads."""
    np = numpy()
    threshold = 1 << (32 - bits)
    parts = []

    def block(start):
        end = min(start + BLOCK, mapped.size)
        found = block_candidates(mapped.array, start, end, table, threshold)
        mapped.release(start, end)
        return found, end - start

    for found, count in pool.map(block, range(0, mapped.size, BLOCK)):
        parts.append(found)
        progress(count)
    found = np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)
    return found[found >= KEY_BYTES]


def anchor_key(mapped: Mapped, at):
    return hashlib.blake2b(mapped.map[at - KEY_BYTES:at], digest_size=8).digest()


def equal_forward(np, a: Mapped, b: Mapped, start_a, start_b, limit):
    """How many bytes from start_a in a equal those from start_b in b, up to limit."""
    done, step = 0, FIRST_STEP
    while done < limit:
        n = min(step, limit - done)
        low_a, low_b = start_a + done, start_b + done
        differ = np.flatnonzero(a.array[low_a:low_a + n] != b.array[low_b:low_b + n])
        a.release(low_a, low_a + n)
        b.release(low_b, low_b + n)
        if len(differ):
            return done + int(differ[0])
        done += n
        step = min(step * 2, LAST_STEP)
    return limit


def equal_backward(np, a: Mapped, b: Mapped, end_a, end_b, limit):
    """How many bytes before end_a in a equal those before end_b in b, up to limit."""
    done, step = 0, 4096
    while done < limit:
        n = min(step, limit - done)
        high_a, high_b = end_a - done, end_b - done
        differ = np.flatnonzero(a.array[high_a - n:high_a] != b.array[high_b - n:high_b])
        if n >= LAST_STEP:
            a.release(high_a - n, high_a)
            b.release(high_b - n, high_b)
        if len(differ):
            return done + (n - 1 - int(differ[-1]))
        done += n
        step = min(step * 2, LAST_STEP)
    return limit


def plan(old: Mapped, new: Mapped, pool, progress):
    """The ops that make new of old: ('copy', old offset, length) and ('literal', new offset,
    length), adjacent copies merged, every copy proven equal byte for byte."""
    np = numpy()
    table = anchor_table()
    bits = max(13, (max(old.size, new.size) // MAX_ANCHORS).bit_length())
    known = {}
    released = 0
    for at in anchors(old, pool, bits, table, progress).tolist():
        known.setdefault(anchor_key(old, at), at)
        if at - released > LAST_STEP:
            old.release(released, at - KEY_BYTES)
            released = at - KEY_BYTES
    old.release(0, old.size)
    found = anchors(new, pool, bits, table, progress)
    ops = []

    def emit(kind, offset, length):
        if ops and ops[-1][0] == kind and ops[-1][1] + ops[-1][2] == offset:
            ops[-1] = (kind, ops[-1][1], ops[-1][2] + length)
        else:
            ops.append((kind, offset, length))

    def copy_along(start, shift, first):
        """Emits the copy of the first equal bytes from start (base offset start + shift), then keeps
        to the same alignment past short differences (a changed field, a patched offset): each
        becomes a literal between two copies, as long as the copies stay long. Returns where the
        copies end."""
        at = start + first
        emit("copy", start + shift, first)
        while at < new.size and at + shift < old.size:
            span = min(RESUME_SPAN, new.size - at, old.size - at - shift)
            differ = np.cumsum(new.array[at:at + span] != old.array[at + shift:at + shift + span])
            # The first run of MIN_COPY equal bytes after the difference at 'at' (differ[0] is 1).
            runs = np.flatnonzero(differ[MIN_COPY:] == differ[:-MIN_COPY]) if span > MIN_COPY else ()
            if not len(runs):
                break
            skip = int(runs[0]) + 1
            emit("literal", at, skip)
            at += skip
            equal = equal_forward(np, new, old, at, at + shift, min(new.size - at, old.size - at - shift))
            emit("copy", at + shift, equal)
            at += equal
            if equal < KEY_BYTES:
                break  # equal by chance, maybe: the anchors may know a better alignment from here
        return at

    # The start and the end of a file often stay where they were (a header, a table at the end),
    # and may hold no anchor: they are tried in place as well.
    done = 0  # new bytes covered by the ops so far
    first = equal_forward(np, new, old, 0, 0, min(new.size, old.size))
    if first >= MIN_COPY:
        done = copy_along(0, 0, first)
    index, count, released = 0, len(found), 0
    while index < count:
        at = int(found[index])
        index += 1
        if at - released > LAST_STEP:
            new.release(released, at)
            released = at
        if at < done:
            continue
        base_at = known.get(anchor_key(new, at))
        if base_at is None:
            continue
        back = equal_backward(np, new, old, at, base_at, min(at - done, base_at))
        ahead = equal_forward(np, new, old, at, base_at, min(new.size - at, old.size - base_at))
        if back + ahead < MIN_COPY:
            continue
        start = at - back
        if start > done:
            emit("literal", done, start - done)
        done = copy_along(start, base_at - at, back + ahead)
        index = int(np.searchsorted(found, done, side="left"))
    tail = equal_backward(np, new, old, new.size, old.size, min(new.size - done, old.size))
    if tail < MIN_COPY:
        tail = 0
    if done < new.size - tail:
        emit("literal", done, new.size - tail - done)
    if tail:
        emit("copy", old.size - tail, tail)
    return ops


def delta_size(ops):
    return HEADER.size + len(END) + sum(COPY.size if kind == "copy" else LITERAL.size + length
                                        for kind, _, length in ops)


def write_delta(target: Path, ops, new: Mapped, header):
    """Streams the delta into target through a temporary file, so the name never holds part of one."""
    handle, temporary = tempfile.mkstemp(dir=target.parent, prefix=target.name + ".", suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(header)
            for kind, offset, length in ops:
                if kind == "copy":
                    stream.write(COPY.pack(OP_COPY, offset, length))
                else:
                    stream.write(LITERAL.pack(OP_LITERAL, length))
                    for piece in range(offset, offset + length, 1 << 20):
                        stream.write(new.map[piece:min(piece + (1 << 20), offset + length)])
                        new.release(piece, piece + (1 << 20))
            stream.write(END)
        os.chmod(temporary, 0o644)
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def make_delta(old_path: Path, new_path: Path, docroot: Path, pool=None, progress=lambda count: None,
               hashes=None, largest=None):
    """Makes the delta of one pair into docroot: (base hex, target hex, delta size or None when it
    would be larger than largest, by default half the target, and was not written)."""
    own_pool = pool is None
    pool = pool or ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1))
    try:
        old, new = Mapped(old_path), Mapped(new_path)
        try:
            if hashes is None:
                hashing = [pool.submit(mapped_sha256, mapped) for mapped in (old, new)]
            if old.size and new.size:
                ops = plan(old, new, pool, progress)
            else:
                ops = [("literal", 0, new.size)] if new.size else []
            base_hash, target_hash = hashes or [future.result() for future in hashing]
            size = delta_size(ops)
            if size > (new.size // 2 if largest is None else largest):
                return base_hash, target_hash, None
            target = docroot / delta_name(base_hash, target_hash)
            target.parent.mkdir(parents=True, exist_ok=True)
            header = HEADER.pack(MAGIC, VERSION, old.size, new.size, bytes.fromhex(base_hash), bytes.fromhex(target_hash))
            write_delta(target, ops, new, header)
            return base_hash, target_hash, size
        finally:
            old.close()
            new.close()
    finally:
        if own_pool:
            pool.shutdown()


def mapped_sha256(mapped: Mapped):
    digest = hashlib.sha256()
    for start in range(0, mapped.size, BLOCK):
        digest.update(mapped.map[start:start + BLOCK])
        mapped.release(start, start + BLOCK)
    return digest.hexdigest()


# ---- deltas in a served folder ------------------------------------------------------------------

def existing_delta(docroot: Path, base_hash, target_hash, target_size):
    """(size, 'kept') of a sound delta already in place for the pair, else (None, None). Once
    published, a delta's bytes stay as they are: caches may hold them under their name forever."""
    local = docroot / delta_name(base_hash, target_hash)
    if not local.is_file():
        return None, None
    try:
        header = check_delta(local)
    except DeltaFault as fault:
        print(f"orvex-manifest: warning: {delta_name(base_hash, target_hash)}: {fault}; written anew",
              file=sys.stderr)
        return None, None
    if header[1:] != (target_size, base_hash, target_hash):
        return None, None
    # Kept only when it is within the bound a new one must meet (another tool may have left a larger
    # one): past half the file, a delta saves less than it costs (the base read back, and the whole
    # file fetched anyway when it fails).
    if local.stat().st_size > target_size // 2:
        return None, None
    return local.stat().st_size, "kept"


def is_release_material(relative: str):
    """The index and the deltas that lie in a served folder beside the client's files."""
    return relative == INDEX_NAME or (relative.startswith(DELTA_FOLDER + "/")
                                      and DELTA_NAME.fullmatch(relative[len(DELTA_FOLDER) + 1:]) is not None)


def release_material(folder: Path):
    """The index and its deltas in folder, deltas first: a launcher that reads the index must find
    every delta it names."""
    index = folder / INDEX_NAME
    if not index.is_file():
        return []
    deltas = folder / DELTA_FOLDER
    found = sorted(f"{DELTA_FOLDER}/{local.name}" for local in deltas.iterdir()
                   if local.is_file() and DELTA_NAME.fullmatch(local.name)) if deltas.is_dir() else []
    return found + [INDEX_NAME]
