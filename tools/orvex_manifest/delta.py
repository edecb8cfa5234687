"""Binary deltas between two releases of a client file, for the publisher's tool (orvex-manifest delta).

A delta turns the player's old file (the base) into the new one (the target) with two kinds of ops:
copy a range of the base, or take the next bytes of the delta. docs/delta-format.md describes the
file and the index "deltas.txt"; the launcher's reader is src/install/delta_format.cpp, and
check_delta() below applies the same rules.

Making one: the base's short keys (the hash of 8 bytes at every position of a base of up to
4 Mi bytes, of 16 bytes at a stride for a larger one) go into one sorted numpy array. The target is
walked once: a copy keeps its alignment past each difference while the next equal run pays for its
ops, and where it ends the index finds the next equal run wherever it lies in the base (code and
data that moved), preferring the alignment just left; each match is extended byte-exactly backward
and forward with numpy comparisons, so a copy covers all equal bytes around it and a literal only
what really differs.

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

from . import delta_v2
from .interpreter import missing_package

MAGIC = b"ORVXDLTA"
VERSION = 1
HEADER = struct.Struct("<8sIQQ32s32s")  # magic, version, base size, target size, base SHA-256, target SHA-256
OP_COPY, OP_LITERAL, OP_END = 0x43, 0x4C, 0x45  # 'C' offset length, 'L' length bytes, 'E'
COPY = struct.Struct("<BQQ")
LITERAL = struct.Struct("<BQ")
END = bytes([OP_END])

INDEX_NAME = "deltas.txt"
INDEX_LIMIT = 32 * 1024 * 1024  # the largest index a launcher reads: one larger lists no deltas to it
DELTA_FOLDER = "deltas"
INDEX_HEAD = ("# Orvex deltas: <target sha256> <base sha256> <delta size>; each at deltas/<base>-<target>.delta\n"
              "# and v2 <target sha256> <base sha256> <delta size>; each at deltas/<base>-<target>.delta2\n")
# Exactly what a launcher takes; any other line that is not a comment or blank is absent to it.
INDEX_LINE = re.compile(rb"([0-9A-Fa-f]{64}) ([0-9A-Fa-f]{64}) ([1-9][0-9]{0,18})")
# A version 2 delta's line: launchers that read only version 1 skip it, as they skip any line
# that does not start with a hash.
INDEX_LINE_V2 = re.compile(rb"v2 ([0-9A-Fa-f]{64}) ([0-9A-Fa-f]{64}) ([1-9][0-9]{0,18})")
DELTA_NAME = re.compile(r"([0-9a-f]{64})-([0-9a-f]{64})\.delta2?")
# Settings files are never replaced by a launcher once present, so a delta for one is never used.
NEVER_PATCHED_SUFFIX = ".config"

BLOCK = 2 * 1024 * 1024      # base bytes per numpy pass while the base is keyed
MIN_COPY = 32                # a copy at a new alignment must be this long: a shorter one may be chance
COPY_PAYS = 17 + 9           # the ops an equal run between two differences costs: a copy and the next literal
RESUME_SPAN = 256            # how far past a difference a copy looks for its alignment to resume
ALONG_FIRST, ALONG_LAST = 1024, 64 * 1024  # bytes a copy compares at once past a difference, growing
INDEX_KEYS = 1 << 22         # base keys at most (8 bytes each in the index): a larger base is keyed at a stride
SHORT_KEY = 8                # key width while every base position is keyed (code: short moved runs)
LONG_KEY = 16                # key width at a stride (large files: fewer chance hits)
SCAN_FIRST, SCAN_LAST = 256, 1 << 18  # target positions looked up at once, growing while none is found
LOOKAHEAD = 8                # windows of SCAN_LAST looked up at once on the pool's threads, past that
SCORE_BACK, SCORE_AHEAD = 32, 48      # bytes each candidate is compared at first, before and from it
SCORE_CHUNK = 4096           # candidates compared at once (each needs SCORE_BACK + SCORE_AHEAD index pairs)
FIRST_STEP, LAST_STEP = 4096, 8 * 1024 * 1024


def delta_name(base_sha256: str, target_sha256: str, version=VERSION):
    """The delta's path under the served folder: named by content, so its bytes never change.
    A version 2 delta ends in .delta2, a name no launcher that reads only version 1 asks for."""
    suffix = ".delta" if version == VERSION else ".delta2"
    return f"{DELTA_FOLDER}/{base_sha256.lower()}-{target_sha256.lower()}{suffix}"


# ---- the index ----------------------------------------------------------------------------------

def parse_index(data: bytes, version=VERSION):
    """{(target, base): size} of every usable line of that version's deltas, hashes in lowercase,
    read as a launcher does: trailing CR and spaces trimmed, '#' first is a comment, anything
    unusable is absent."""
    entries = {}
    line_shape = INDEX_LINE if version == VERSION else INDEX_LINE_V2
    for raw in data.split(b"\n"):
        match = line_shape.fullmatch(raw.rstrip(b"\r "))
        if match:
            target, base, size = match.groups()
            entries.setdefault((target.decode().lower(), base.decode().lower()), int(size))
    return entries


def index_garbage(data: bytes):
    """The lines a launcher ignores although they are neither blank nor comments."""
    for number, raw in enumerate(data.split(b"\n"), 1):
        line = raw.rstrip(b"\r ")
        if line and not line.startswith(b"#") and not INDEX_LINE.fullmatch(line) and not INDEX_LINE_V2.fullmatch(line):
            yield number, line.decode("utf-8", "replace")


def index_text(entries, entries_v2=None):
    lines = [f"{target} {base} {size}\n" for (target, base), size in sorted(entries.items())]
    lines += [f"v2 {target} {base} {size}\n" for (target, base), size in sorted((entries_v2 or {}).items())]
    return (INDEX_HEAD + "".join(lines)).encode("ascii")


# ---- reading a delta ----------------------------------------------------------------------------

class DeltaFault(Exception):
    """Why a delta is refused; the same reasons the launcher logs."""


def read_ops(stream, version=VERSION):
    """Yields the header (base size, target size, base hex, target hex), then ('copy', offset,
    length) and ('literal', bytes) ops of a delta of that version, checking each as the launcher
    does. Literals come in pieces of at most 1 MiB, so a huge one is never held whole."""
    head = stream.read(HEADER.size)
    if len(head) < HEADER.size:
        raise DeltaFault("truncated header")
    expected = version
    magic, version, base_size, target_size, base_hash, target_hash = HEADER.unpack(head)
    if magic != MAGIC:
        raise DeltaFault("not a delta")
    if version != expected:
        raise DeltaFault(f"unsupported version {version}")
    if version == delta_v2.VERSION:
        yield base_size, target_size, base_hash.hex(), target_hash.hex()
        try:
            yield from delta_v2.read_ops_v2(stream, base_size, target_size)
        except delta_v2.V2Fault as fault:
            raise DeltaFault(str(fault)) from None
        return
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


def check_delta(path: Path, version=None):
    """The delta's header (base size, target size, base hex, target hex) once every op has been
    read and checked as a delta of version (by default the one its name says); raises DeltaFault
    otherwise."""
    with open(path, "rb") as stream:
        ops = read_ops(stream, version or version_of(path))
        header = next(ops)
        for _ in ops:
            pass
    return header


def version_of(path: Path):
    """The version a delta's name says: .delta2 is version 2, .delta version 1."""
    return delta_v2.VERSION if str(path).endswith(".delta2") else VERSION


def apply_delta(delta_path: Path, base_path: Path, target_path: Path):
    """Writes the target that the delta makes of the base, checking the base's size and hash and the
    result's hash as a launcher does; raises DeltaFault when any of them is wrong."""
    with open(delta_path, "rb") as delta, open(base_path, "rb") as base, open(target_path, "wb") as out:
        ops = read_ops(delta, version_of(delta_path))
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
    listed = [(version, pair, size) for version in (VERSION, delta_v2.VERSION)
              for pair, size in sorted(parse_index(data, version).items())]
    for version, (target, base), size in listed:
        name = delta_name(base, target, version)
        local = Path(docroot) / name
        if not local.is_file():
            problems.append(f"{name}: listed in {INDEX_NAME} but missing")
            continue
        actual = local.stat().st_size
        if actual != size:
            problems.append(f"{name}: listed with {size} bytes, the file has {actual}")
            continue
        try:
            base_size, target_size, base_hash, target_hash = check_delta(local, version)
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


def key_words(mapped: Mapped, start, count, step):
    """The little-endian 64-bit words at start, start + step, ... (count of them), read in place."""
    np = numpy()
    return np.ndarray((count,), dtype="<u8", buffer=mapped.map, offset=start, strides=(step,))


def key_hashes(mapped: Mapped, start, count, step, width):
    """A 64-bit hash of the width bytes (8 or 16) at each of count positions from start, step apart.
    The multiplications carry every key byte into the high bits, which the index and its filter use."""
    np = numpy()
    hashes = key_words(mapped, start, count, step) * np.uint64(0x9E3779B97F4A7C15)
    if width > 8:
        hashes ^= key_words(mapped, start + 8, count, step) * np.uint64(0xC2B2AE3D27D4EB4F)
    return hashes


class BaseIndex:
    """Short keys of the base, to find where a run of target bytes lies in it, wherever it moved.

    Each key is the hash of the SHORT_KEY or LONG_KEY bytes at a base position: every position of
    a base of up to INDEX_KEYS bytes, else every step-th, so that a run that moved is found once it
    is step + width - 1 bytes long. An entry is one 64-bit word, the hash's high bits above the
    key's number (its position / step), and the entries are one sorted numpy array (32 MiB at
    most), searched for the key and the position where the target's alignment so far expects it:
    of several equal keys the nearest is taken. A bitmap of the hash's top bits turns most target
    positions away before the search."""

    def __init__(self, old: Mapped, pool, progress):
        np = numpy()
        self.old = old
        self.width = SHORT_KEY if old.size <= INDEX_KEYS else LONG_KEY
        keyed = max(0, old.size - self.width + 1)  # positions that have a whole key
        self.step = max(1, -(-keyed // INDEX_KEYS))
        self.count = count = -(-keyed // self.step)
        slot_bits = max(1, count.bit_length())
        self.slot_mask = np.uint64((1 << slot_bits) - 1)
        self.key_mask = ~self.slot_mask
        entries = np.empty(count, dtype=np.uint64)
        per_block = max(1, BLOCK // self.step)

        def fill(first):
            n = min(per_block, count - first)
            start = first * self.step
            part = entries[first:first + n]
            np.bitwise_and(key_hashes(old, start, n, self.step, self.width), self.key_mask, out=part)
            part |= np.arange(first, first + n, dtype=np.uint64)
            old.release(start, start + n * self.step + self.width)
            return min(n * self.step, keyed - start)

        for block in pool.map(fill, range(0, count, per_block)):
            progress(block)
        progress(old.size - keyed)
        entries.sort()
        self.entries = entries
        # The filter: one bit for each value of the hash's top filter_bits, about one in 32 set.
        self.filter_bits = int(min(64 - slot_bits, 32, max(16, count.bit_length() + 5)))
        self.filter = np.zeros(1 << (self.filter_bits - 3), dtype=np.uint8)
        for first in range(0, count, 1 << 20):
            top = entries[first:first + (1 << 20)] >> np.uint64(64 - self.filter_bits)
            bits = np.left_shift(1, (top & np.uint64(7)).astype(np.uint8), dtype=np.uint8)
            top >>= np.uint64(3)
            # The entries are sorted, so the bits of one filter byte lie side by side.
            groups = np.flatnonzero(np.concatenate(([True], top[1:] != top[:-1])))
            self.filter[top[groups].astype(np.int64)] |= np.bitwise_or.reduceat(bits, groups)

    def candidates(self, new: Mapped, low, high, shift):
        """(target positions, base positions) for the target's keys at low .. high - 1 that the base
        holds too, in order; each base position the one of that key nearest to position + shift."""
        np = numpy()
        hashes = key_hashes(new, low, high - low, 1, self.width)
        top = (hashes >> np.uint64(64 - self.filter_bits)).view(np.int64)  # signed: numpy indexes with it as it is
        bits = self.filter[top >> 3] >> (top & 7).astype(np.uint8)
        del top
        found = np.flatnonzero(bits & 1)
        keys = hashes[found] & self.key_mask
        del hashes, bits
        targets = found + low
        wanted = np.clip((targets + shift) // self.step, 0, self.count - 1).astype(np.uint64)
        entries = self.entries
        # Searched in their order, one query's path through the entries is much of the next one's.
        queries = keys | wanted
        order = np.argsort(queries)
        at = np.empty_like(order)
        at[order] = np.searchsorted(entries, queries[order])
        above = entries[np.minimum(at, len(entries) - 1)]
        below = entries[np.maximum(at, 1) - 1]
        has_above = (at < len(entries)) & ((above & self.key_mask) == keys)
        has_below = (at > 0) & ((below & self.key_mask) == keys)
        above &= self.slot_mask
        below &= self.slot_mask
        nearer_above = has_above & (~has_below | (above - wanted <= wanted - below))
        bases = np.where(nearer_above, above, below).astype(np.int64) * self.step
        keep = has_above | has_below
        return targets[keep], bases[keep]


def first_match(np, index: BaseIndex, new: Mapped, low, high, shift, done):
    """The first (target, base) pair of index's candidates at low .. high - 1 whose bytes around
    them (no further back than done) are equal for at least MIN_COPY, or None. The candidates are
    compared SCORE_BACK bytes back and SCORE_AHEAD ahead at once, a chunk of them at a time."""
    old = index.old
    targets, bases = index.candidates(new, low, high, shift)
    offsets = np.arange(-SCORE_BACK, SCORE_AHEAD, dtype=np.int64)
    for first in range(0, len(targets), SCORE_CHUNK):
        t = targets[first:first + SCORE_CHUNK, None] + offsets
        b = bases[first:first + SCORE_CHUNK, None] + offsets
        inside = (t >= done) & (t < new.size) & (b >= 0) & (b < old.size)
        equal = new.array[np.clip(t, 0, new.size - 1)] == old.array[np.clip(b, 0, old.size - 1)]
        equal &= inside
        del t, b, inside
        # Each read of the base maps a page (a 2 MiB folio on some file systems): let them go.
        for page in np.unique(bases[first:first + SCORE_CHUNK] >> 21).tolist():
            old.release(page << 21, (page + 1) << 21)
        ahead = equal[:, SCORE_BACK:]
        ahead = np.where(ahead.all(axis=1), ahead.shape[1], ahead.argmin(axis=1))
        back = equal[:, SCORE_BACK - 1::-1]
        back = np.where(back.all(axis=1), back.shape[1], back.argmin(axis=1))
        good = np.flatnonzero(ahead + back >= MIN_COPY)
        if len(good):
            return int(targets[first + good[0]]), int(bases[first + good[0]])
    return None


class OpList:
    """A plan's ops, ('copy', base offset, length) and ('literal', target offset, length), held in
    three arrays (17 bytes an op, where a list of tuples takes about 100): a file that differs every
    few dozen bytes has millions of them."""

    def __init__(self):
        from array import array
        self.kinds, self.offsets, self.lengths = bytearray(), array("q"), array("q")
        self.size = HEADER.size + len(END)  # of the delta they make

    def emit(self, kind, offset, length):
        """Appends an op, or lengthens the last one where this one goes on from it."""
        code = OP_COPY if kind == "copy" else OP_LITERAL
        if code == OP_LITERAL:
            self.size += length
        if self.kinds and self.kinds[-1] == code and self.offsets[-1] + self.lengths[-1] == offset:
            self.lengths[-1] += length
        else:
            self.size += COPY.size if code == OP_COPY else LITERAL.size
            self.kinds.append(code)
            self.offsets.append(offset)
            self.lengths.append(length)

    def __len__(self):
        return len(self.kinds)

    def __iter__(self):
        for code, offset, length in zip(self.kinds, self.offsets, self.lengths):
            yield "copy" if code == OP_COPY else "literal", offset, length


def plan(old: Mapped, new: Mapped, pool, progress, largest=None, pays=COPY_PAYS, index=None):
    """The ops that make new of old: ('copy', old offset, length) and ('literal', new offset,
    length), adjacent copies merged, every copy proven equal byte for byte; None once they would
    make a delta larger than largest (new content: the rest need not be looked up).

    The target is walked once. A copy keeps its alignment past each difference as long as an equal
    run that pays for its ops (a copy and the literal that follows) comes within RESUME_SPAN bytes:
    a patched field, a relocated call target, a changed offset in a table cost their bytes and two
    ops. Where the alignment ends, the base's key index finds the next run of equal bytes wherever
    it lies, preferring the alignment just left; it is extended both ways byte-exactly."""
    np = numpy()
    index = index or BaseIndex(old, pool, progress)
    ops = OpList()
    emit = ops.emit

    def copy_along(start, shift, first):
        """Emits the copy of the first equal bytes from start (base offset start + shift), then keeps
        to the same alignment past differences while the next equal run pays for its ops: it must
        be longer than COPY_PAYS and end within RESUME_SPAN bytes of the last copy. The runs of a
        stretch of ALONG_FIRST and more bytes are found at once. Returns where the copies end."""
        at = start + first
        emit("copy", start + shift, first)
        run, span, released = pays + 1, ALONG_FIRST, at
        while True:
            if at - released >= BLOCK:  # the pages compared go, as equal_forward lets its own go
                new.release(released, at)
                old.release(released + shift, at + shift)
                released = at
            span = min(span, new.size - at, old.size - at - shift)
            if span <= run:
                return at
            equal = np.zeros(span + 2, dtype=bool)  # a difference on either side
            np.equal(new.array[at:at + span], old.array[at + shift:at + shift + span], out=equal[1:-1])
            edges = np.flatnonzero(equal[1:] != equal[:-1])  # each equal run's start, then its end
            starts, ends = edges[0::2], edges[1::2]
            paying = ends - starts >= run
            starts, ends = starts[paying], ends[paying]
            gaps = starts - np.concatenate(([0], ends[:-1]))
            far = np.flatnonzero(gaps > RESUME_SPAN - run)
            chained = int(far[0]) if len(far) else len(starts)
            if not chained:
                return at
            previous = 0
            for low, high in zip(starts[:chained].tolist(), ends[:chained].tolist()):
                emit("literal", at + previous, low - previous)
                emit("copy", at + low + shift, high - low)
                previous = high
            at += previous
            if previous == span:  # the last run goes on past the stretch
                more = equal_forward(np, new, old, at, at + shift, min(new.size - at, old.size - at - shift))
                emit("copy", at + shift, more)
                at += more
                span = ALONG_FIRST
            elif chained < len(starts):
                return at
            else:
                span = min(span * 2, ALONG_LAST)

    done, shift = 0, 0  # new bytes covered by the ops so far; base offset - target offset of the last copy
    first = equal_forward(np, new, old, 0, 0, min(new.size, old.size))
    if first >= MIN_COPY:
        done = copy_along(0, 0, first)
    last_key = new.size - index.width + 1  # target positions that have a whole key
    scan, window, reported = done, SCAN_FIRST, 0
    while scan < last_key and len(index.entries):
        if window < SCAN_LAST:
            high = min(scan + window, last_key)
            found = first_match(np, index, new, scan, high, shift, done)
        else:
            # Long new content: the next windows are looked up side by side (numpy lets the
            # threads run), the first match among them counts.
            lows = range(scan, min(scan + LOOKAHEAD * SCAN_LAST, last_key), SCAN_LAST)
            bounds = [(low, min(low + SCAN_LAST, last_key)) for low in lows]
            looked = [pool.submit(first_match, np, index, new, low, high, shift, done) for low, high in bounds]
            results = [future.result() for future in looked]
            found = next((result for result in results if result is not None), None)
            high = bounds[-1][1]
        if found is None:
            new.release(scan, high)
            scan, window = high, min(window * 2, SCAN_LAST)
        else:
            at, base_at = found
            back = equal_backward(np, new, old, at, base_at, min(at - done, base_at))
            ahead = equal_forward(np, new, old, at, base_at, min(new.size - at, old.size - base_at))
            start = at - back
            if start > done:
                emit("literal", done, start - done)
            shift = base_at - at
            done = copy_along(start, shift, back + ahead)
            scan, window = done, SCAN_FIRST
        if scan - reported >= BLOCK:
            progress(scan - reported)
            reported = scan
            # Bytes looked up in vain are literal but for a match's way back (under a key's stride).
            if largest is not None and ops.size + max(0, scan - done - index.step - index.width) > largest:
                return None
    progress(new.size - reported)
    # The end of a file often stays where it was (a table at the end) and may be too short to key.
    tail = equal_backward(np, new, old, new.size, old.size, min(new.size - done, old.size))
    if tail < MIN_COPY:
        tail = 0
    if done < new.size - tail:
        emit("literal", done, new.size - tail - done)
    if tail:
        emit("copy", old.size - tail, tail)
    return ops


def coarser(ops, pays=COPY_PAYS):
    """ops with every copy of at most pays bytes that is not at the target's start taken as literal
    bytes instead: the ops of a finer plan, at the price of version 1's ops."""
    out = OpList()
    written = 0
    for kind, offset, length in ops:
        if kind == "copy" and (length > pays or written == 0):
            out.emit("copy", offset, length)
        else:
            out.emit("literal", written if kind == "copy" else offset, length)
        written += length
    return out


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
    """Makes the version 1 delta of one pair into docroot: (base hex, target hex, delta size or None
    when it would be larger than largest, by default half the target, and was not written)."""
    base_hash, target_hash, sizes = make_deltas(old_path, new_path, docroot, pool, progress, hashes, largest, (VERSION,))
    return base_hash, target_hash, sizes[VERSION]


def make_deltas(old_path: Path, new_path: Path, docroot: Path, pool=None, progress=lambda count: None,
                hashes=None, largest=None, versions=(VERSION, delta_v2.VERSION)):
    """Makes the deltas of one pair into docroot in each of versions, from one plan: (base hex,
    target hex, {version: size, or None when it was not written}). None is written larger than
    largest (by default half the target), nor a version 2 delta that is not smaller than the
    version 1 one: a launcher that reads both would gain nothing from it."""
    own_pool = pool is None
    pool = pool or ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1))
    try:
        old, new = Mapped(old_path), Mapped(new_path)
        try:
            if hashes is None:
                hashing = [pool.submit(mapped_sha256, mapped) for mapped in (old, new)]
            # One plan for both: version 2's, finer (a run of a few equal bytes pays for its ops
            # there), and version 1's made of it, its short copies taken as literal bytes. A plan
            # for version 1 alone stops once its delta would be over the bound; version 2 packs its
            # literal bytes, so its plan goes on (a sample of them then says whether they may pack
            # under the bound).
            fine = delta_v2.VERSION in versions
            bound = new.size // 2 if largest is None else largest
            if old.size and new.size:
                finer = plan(old, new, pool, progress, None if fine else bound,
                             delta_v2.COPY_PAYS if fine else COPY_PAYS)
            else:
                finer = [("literal", 0, new.size)] if new.size else []
            base_hash, target_hash = hashes or [future.result() for future in hashing]
            sizes = {version: None for version in versions}
            if finer is None:
                return base_hash, target_hash, sizes
            ops = coarser(finer) if fine else finer
            size = delta_size(ops)
            if VERSION in versions and size <= bound:
                target = docroot / delta_name(base_hash, target_hash)
                target.parent.mkdir(parents=True, exist_ok=True)
                write_delta(target, ops, new, header_of(VERSION, old.size, new.size, base_hash, target_hash))
                sizes[VERSION] = size
            # Where a sample of the literal bytes says that they would not pack under the bound
            # (entirely new content, say), no version 2 delta is packed only to be thrown away.
            if fine and delta_v2.may_shrink_under(finer, new.map, min(bound, size - 1)):
                target = docroot / delta_name(base_hash, target_hash, delta_v2.VERSION)
                target.parent.mkdir(parents=True, exist_ok=True)

                def literal_bytes(offset, length):
                    piece = new.map[offset:offset + length]
                    new.release(offset, offset + length)
                    return piece
                header = header_of(delta_v2.VERSION, old.size, new.size, base_hash, target_hash)
                size_v2 = delta_v2.write_delta_v2(target, finer, literal_bytes, header,
                                                  min(bound, size - 1))
                sizes[delta_v2.VERSION] = size_v2
            return base_hash, target_hash, sizes
        finally:
            old.close()
            new.close()
    finally:
        if own_pool:
            pool.shutdown()


def header_of(version, base_size, target_size, base_hash, target_hash):
    return HEADER.pack(MAGIC, version, base_size, target_size, bytes.fromhex(base_hash), bytes.fromhex(target_hash))


def mapped_sha256(mapped: Mapped):
    digest = hashlib.sha256()
    for start in range(0, mapped.size, BLOCK):
        digest.update(mapped.map[start:start + BLOCK])
        mapped.release(start, start + BLOCK)
    return digest.hexdigest()


# ---- deltas in a served folder ------------------------------------------------------------------

def existing_delta(docroot: Path, base_hash, target_hash, target_size, version=VERSION):
    """(size, 'kept') of a sound delta of that version already in place for the pair, else (None,
    None). Once published, a delta's bytes stay as they are: caches may hold them under their name
    forever."""
    name = delta_name(base_hash, target_hash, version)
    local = docroot / name
    if not local.is_file():
        return None, None
    try:
        header = check_delta(local, version)
    except DeltaFault as fault:
        print(f"orvex-manifest: warning: {name}: {fault}; written anew", file=sys.stderr)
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
