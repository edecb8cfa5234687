"""Version 2 of the delta file: the same ops as version 1, written compactly and compressed in blocks.

docs/delta-format.md describes it; the launcher's reader is src/install/formats/delta_v2.cpp. After
the version 1 header (with version 2) come blocks, then the end mark. A block holds two sections,
its ops and the literal bytes they take, each a codec byte, its decoded size and its bytes:

    section := codec (u8) size (varint) [packed size (varint), codec 1 only] bytes
    block   := ops section, literals section
    delta   := header block* 0x45

Codec 0 is stored, codec 1 LZNT1 (the chunked LZ77 of Windows' RtlDecompressBuffer, which the
launcher calls: the exe carries no decompressor of its own). An op is a tag byte, its top two bits
the kind (0 literal, 1 copy where the last copy left off, 2 copy elsewhere), its low six bits the
length - 1, or 63 with the length - 64 as a varint after it; a copy elsewhere then gives its offset
as the zigzag varint of its distance from where the last copy left off. "Where the last copy left
off" is the base offset after the last copy plus the literal bytes since: a copy that keeps its
alignment past a difference costs one or two bytes. Each section decodes to at most BLOCK_LIMIT
bytes, which bounds what a reader holds.

The encoder of LZNT1 is here, in Python: Windows' own compressor is not everywhere (Wine's stores
every chunk), and the one format the platform decodes everywhere is this one."""
import os
import struct
import tempfile
import zlib
from pathlib import Path

VERSION = 2
CODEC_STORED, CODEC_LZNT1 = 0, 1
END_MARK = 0x45
BLOCK_LIMIT = 1 << 20        # decoded bytes of one section at most
KIND_LITERAL, KIND_ALONG, KIND_ELSEWHERE = 0, 1, 2
SHORT_LENGTHS = 63           # lengths 1 .. 63 in the tag itself
CHUNK = 4096                 # LZNT1 compresses each 4 KiB of its input on its own
MAX_VARINT = 10              # bytes of a 64-bit varint
COPY_PAYS = 4                # the bytes a copy op and the literal op after it cost, about


class V2Fault(Exception):
    """Why a version 2 delta is refused; the reasons the launcher logs."""


# ---- varints ------------------------------------------------------------------------------------

def put_varint(out: bytearray, value: int):
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)


def get_varint(data, at: int, number: int):
    """(value, position after it) of the LEB128 varint at data[at] in the ops of block number;
    V2Fault past 64 bits or the end."""
    value = shift = 0
    while True:
        if at >= len(data):
            raise V2Fault(f"truncated op in block {number}")
        byte = data[at]
        at += 1
        if shift == 63 and byte > 1 or shift > 63:
            raise V2Fault(f"varint overflow in block {number}")
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7


def zigzag(value: int):
    return value * 2 if value >= 0 else -value * 2 - 1


def unzigzag(value: int):
    return value >> 1 if not value & 1 else -(value >> 1) - 1


# ---- LZNT1 --------------------------------------------------------------------------------------

def split_bits(position: int):
    """The token's length bits at this position of a chunk: the displacement takes the bits it
    needs to reach back to the chunk's start, at least 4, at most 12."""
    displacement = min(12, max(4, (position - 1).bit_length()))
    return 16 - displacement


LENGTH_BITS = [split_bits(position) if position else 12 for position in range(CHUNK + 1)]
MAX_LENGTHS = [(1 << bits) + 2 for bits in LENGTH_BITS]


def compress_chunk(chunk: bytes):
    """The LZNT1 chunk (header and data) of at most CHUNK bytes: greedy matching with a lazy step over
    chains of 3-byte prefixes; stored when that is not smaller."""
    size = len(chunk)
    # A chunk that zlib cannot shrink much, LZNT1 (no entropy coding) cannot shrink at all.
    if size < 16 or len(zlib.compress(chunk, 1)) > size * 0.97:
        return stored_chunk(chunk)
    out = bytearray()
    heads = {}
    previous = [0] * size
    flags_at, flag_bit, flags = 0, 8, 0

    def longest(at, limit):
        best_length = best_distance = 0
        candidate = heads.get(chunk[at:at + 3], -1)
        depth = 24
        while candidate >= 0 and depth:
            if chunk[candidate + best_length:candidate + best_length + 1] == chunk[at + best_length:at + best_length + 1]:
                length = 3
                while length < limit and chunk[candidate + length] == chunk[at + length]:
                    length += 1
                if length > best_length:
                    best_length, best_distance = length, at - candidate
                    if length == limit:
                        break
            candidate = previous[candidate]
            depth -= 1
        return best_length, best_distance

    def insert(at):
        if at + 3 <= size:
            key = chunk[at:at + 3]
            previous[at] = heads.get(key, -1)
            heads[key] = at

    at = 0
    while at < size:
        if flag_bit == 8:
            if flags_at:
                out[flags_at - 1] = flags
            out.append(0)
            flags_at, flag_bit, flags = len(out), 0, 0
        length = distance = 0
        if at and at + 3 <= size:
            length, distance = longest(at, min(MAX_LENGTHS[at], size - at))
            if 3 <= length < 32 and at + 1 + 3 <= size:
                # One literal first pays when the match from the next byte is longer.
                insert(at)
                next_length, _ = longest(at + 1, min(MAX_LENGTHS[at + 1], size - at - 1))
                if next_length > length + 1:
                    length = 0
            else:
                insert(at)
        else:
            insert(at)
        if length >= 3:
            out += struct.pack("<H", ((distance - 1) << LENGTH_BITS[at]) | (length - 3))
            flags |= 1 << flag_bit
            for inside in range(at + 1, at + length):
                insert(inside)
            at += length
        else:
            out.append(chunk[at])
            at += 1
        flag_bit += 1
    out[flags_at - 1] = flags
    if len(out) >= size:
        return stored_chunk(chunk)
    return struct.pack("<H", 0xB000 | (len(out) - 1)) + bytes(out)


def stored_chunk(chunk: bytes):
    return struct.pack("<H", 0x3000 | (len(chunk) - 1)) + bytes(chunk)


def lznt1_compress(data: bytes):
    return b"".join(compress_chunk(data[at:at + CHUNK]) for at in range(0, len(data), CHUNK))


def lznt1_decompress(data: bytes, size: int):
    """The size bytes data decodes to, as RtlDecompressBuffer reads it; V2Fault otherwise."""
    out = bytearray()
    at = 0
    while at < len(data):
        if at + 2 > len(data):
            raise V2Fault("bad chunk")
        header = data[at] | data[at + 1] << 8
        at += 2
        if header == 0:
            break
        length = (header & 0xFFF) + 1
        end = at + length
        if end > len(data) or len(out) % CHUNK:
            raise V2Fault("bad chunk")
        start = len(out)
        if not header & 0x8000:
            out += data[at:end]
        else:
            while at < end:
                flags = data[at]
                at += 1
                for bit in range(8):
                    if at >= end:
                        break
                    if flags >> bit & 1:
                        if at + 2 > end:
                            raise V2Fault("bad chunk")
                        token = data[at] | data[at + 1] << 8
                        at += 2
                        bits = split_bits(len(out) - start)
                        count, distance = (token & ((1 << bits) - 1)) + 3, (token >> bits) + 1
                        if distance > len(out) - start:
                            raise V2Fault("bad chunk")
                        for _ in range(count):
                            out.append(out[-distance])
                    else:
                        out.append(data[at])
                        at += 1
        if len(out) - start > CHUNK or len(out) > size:
            raise V2Fault("bad chunk")
        at = end
    if len(out) != size:
        raise V2Fault("bad chunk")
    return bytes(out)


# ---- writing ------------------------------------------------------------------------------------

def section(data: bytes):
    """A section of the block: LZNT1 where that is smaller, else stored."""
    out = bytearray()
    packed = lznt1_compress(data) if data else b""
    if data and len(packed) + 4 < len(data):
        out.append(CODEC_LZNT1)
        put_varint(out, len(data))
        put_varint(out, len(packed))
        return bytes(out) + packed
    out.append(CODEC_STORED)
    put_varint(out, len(data))
    return bytes(out) + data


def put_op(out: bytearray, kind: int, length: int):
    if length <= SHORT_LENGTHS:
        out.append(kind << 6 | (length - 1))
    else:
        out.append(kind << 6 | SHORT_LENGTHS)
        put_varint(out, length - 64)


def blocks(ops, literal_bytes):
    """The blocks of ops ('copy', base offset, length) and ('literal', target offset, length); the
    literals' bytes read by literal_bytes(offset, length)."""
    op_bytes, literals = bytearray(), bytearray()
    along = 0  # where the last copy left off, plus the literal bytes since
    for kind, offset, length in ops:
        if kind == "copy":
            if offset == along:
                put_op(op_bytes, KIND_ALONG, length)
            else:
                put_op(op_bytes, KIND_ELSEWHERE, length)
                put_varint(op_bytes, zigzag(offset - along))
            along = offset + length
        else:
            along += length
            while length:
                take = min(length, BLOCK_LIMIT - len(literals))
                put_op(op_bytes, KIND_LITERAL, take)
                literals += literal_bytes(offset, take)
                offset += take
                length -= take
                if len(literals) == BLOCK_LIMIT:
                    yield section(bytes(op_bytes)) + section(bytes(literals))
                    op_bytes, literals = bytearray(), bytearray()
        if len(op_bytes) > BLOCK_LIMIT - 32:
            yield section(bytes(op_bytes)) + section(bytes(literals))
            op_bytes, literals = bytearray(), bytearray()
    if op_bytes:
        yield section(bytes(op_bytes)) + section(bytes(literals))


def write_delta_v2(target: Path, ops, literal_bytes, header: bytes, largest: int):
    """Writes the version 2 delta into target through a temporary file: its size, or None (and
    nothing written) as soon as it would be larger than largest."""
    handle, temporary = tempfile.mkstemp(dir=target.parent, prefix=target.name + ".", suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(header)
            for block in blocks(ops, literal_bytes):
                stream.write(block)
                if stream.tell() >= largest:
                    break
            stream.write(bytes([END_MARK]))
            size = stream.tell()
        if size > largest:
            os.unlink(temporary)
            return None
        os.chmod(temporary, 0o644)
        os.replace(temporary, target)
        return size
    except BaseException:
        os.unlink(temporary)
        raise


def may_shrink_under(ops, data, largest: int, samples=64):
    """Whether ops' literals (target offsets into data) may pack under largest bytes: true when
    they are fewer, else when a sample of samples chunks of them spread over all shrinks enough.
    Entirely new content of random bytes is then never compressed chunk by chunk only to be
    thrown away."""
    ranges = [(offset, length) for kind, offset, length in ops if kind == "literal"]
    total = sum(length for _, length in ranges)
    if total <= largest:
        return True
    picked, packed, seen, at = 0, 0, 0, 0
    step = max(total // samples, CHUNK)
    for offset, length in ranges:
        while at < seen + length:
            start = offset + at - seen
            chunk = data[start:start + min(CHUNK, seen + length - at)]
            picked += len(chunk)
            packed += len(compress_chunk(chunk))
            at += step
        seen += length
    return picked == 0 or total * packed / picked <= largest


# ---- reading ------------------------------------------------------------------------------------

def read_ops_v2(stream, base_size: int, target_size: int):
    """Yields ('copy', offset, length) and ('literal', bytes) ops of a version 2 delta whose header
    (offset bytes) has been read, checking each as the launcher does."""
    written, number = 0, 0
    along = 0
    while True:
        number += 1
        where = f"in block {number}"
        code = stream.read(1)
        if not code:
            raise V2Fault("no end mark")
        if code[0] == END_MARK:
            if written != target_size:
                raise V2Fault(f"short of the target size ({written} of {target_size})")
            if stream.read(1):
                raise V2Fault("bytes after the end mark")
            return
        op_bytes = read_body(stream, code[0], number)
        if not op_bytes:
            raise V2Fault(f"no ops in block {number}")
        code = stream.read(1)
        if not code:
            raise V2Fault(f"truncated block {number}")
        literals = read_body(stream, code[0], number)
        used, at = 0, 0
        while at < len(op_bytes):
            tag = op_bytes[at]
            at += 1
            kind, length = tag >> 6, (tag & 0x3F) + 1
            if kind == 3:
                raise V2Fault(f"unknown op 0x{tag:02x} {where}")
            if length > SHORT_LENGTHS:
                extra, at = get_varint(op_bytes, at, number)
                length = 64 + extra
                if length >= 1 << 64:
                    raise V2Fault(f"varint overflow {where}")
            if kind == KIND_LITERAL:
                if length > target_size - written:
                    raise V2Fault(f"data past the target size {where}")
                if length > len(literals) - used:
                    raise V2Fault(f"literal stream short {where}")
                yield "literal", literals[used:used + length]
                used += length
                along += length
            else:
                start = along
                if kind == KIND_ELSEWHERE:
                    distance, at = get_varint(op_bytes, at, number)
                    start = along + unzigzag(distance)
                if start < 0 or start > base_size or length > base_size - start:
                    raise V2Fault(f"copy outside the base {where}")
                if length > target_size - written:
                    raise V2Fault(f"data past the target size {where}")
                yield "copy", start, length
                along = start + length
            written += length
        if used != len(literals):
            raise V2Fault(f"literal stream long {where}")


def read_body(stream, codec: int, number: int):
    """A section's decoded bytes, its codec byte read already."""
    if codec not in (CODEC_STORED, CODEC_LZNT1):
        raise V2Fault(f"unknown codec 0x{codec:02x} in block {number}")
    size = read_stream_varint(stream, number)
    if size > BLOCK_LIMIT:
        raise V2Fault(f"section too large in block {number}")
    packed = size if codec == CODEC_STORED else read_stream_varint(stream, number)
    if packed > BLOCK_LIMIT:
        raise V2Fault(f"section too large in block {number}")
    data = stream.read(packed)
    if len(data) < packed:
        raise V2Fault(f"truncated block {number}")
    if codec == CODEC_STORED:
        return data
    try:
        return lznt1_decompress(data, size)
    except V2Fault:
        raise V2Fault(f"section does not decode in block {number}") from None


def read_stream_varint(stream, number: int):
    data = bytearray()
    while True:
        byte = stream.read(1)
        if not byte:
            raise V2Fault(f"truncated block {number}")
        data += byte
        if byte[0] < 0x80 or len(data) > MAX_VARINT:
            break
    value, _ = get_varint(bytes(data), 0, number)
    return value
