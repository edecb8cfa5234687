"""The launcher's reading of a manifest: its lines, sizes, hashes, and the "#expires=" and
"#version=" lines. The launcher reads a manifest as these functions do (src/install/manifest.cpp and
manifest_trust.cpp); the shared case table tests/cases/manifest.json keeps the two in step."""
import datetime
import re

from .errors import ReleaseError

INT64_MIN, INT64_MAX = -(2 ** 63), 2 ** 63 - 1
HASH_FIELD = re.compile(rb" sha256=([0-9A-Fa-f]{64})")
EXPIRES_LINE = re.compile(rb"#expires=(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z")


def split_line(raw: bytes):
    """(path bytes, size text bytes) of a usable line, or None: trailing CR and spaces trimmed, '#'
    only as the very first byte, the last '|' splits."""
    line = raw.rstrip(b"\r ")
    if not line or line.startswith(b"#") or b"|" not in line:
        return None
    path, size_text = line.rsplit(b"|", 1)
    return path, size_text


def read_size(size_text: bytes):
    """(size, bytes after the digits or None when there were no digits), read as strtoll does:
    leading white space, an optional sign, decimal digits, clamped to the 64-bit range."""
    match = re.match(rb"[ \t\n\v\f\r]*([+-]?)([0-9]*)", size_text)
    digits = match.group(2)
    if not digits:
        return 0, None
    size = int(digits) * (-1 if match.group(1) == b"-" else 1)
    return max(INT64_MIN, min(INT64_MAX, size)), size_text[match.end():]


def parse_line(raw: bytes):
    """(path, size, sha256 in lowercase hex or None) of one line, or None when it is not usable."""
    parts = split_line(raw)
    if parts is None:
        return None
    size, rest = read_size(parts[1])
    # The hash counts only in exactly this form right after the digits; anything else is ignored,
    # as every launcher has always ignored what follows the size.
    match = HASH_FIELD.fullmatch(rest) if rest is not None else None
    return parts[0].decode("utf-8", errors="replace"), size, match.group(1).decode().lower() if match else None


def parse_manifest(data: bytes):
    """Every usable line as (path, size, sha256 or None), in line order."""
    return [entry for entry in map(parse_line, data.split(b"\n")) if entry is not None]


def read_expiry(data: bytes):
    """The moment of the '#expires=' line as an aware UTC datetime, or None when there is none."""
    found = [raw.rstrip(b"\r ") for raw in data.split(b"\n") if raw.startswith(b"#expires=")]
    if not found:
        return None
    if len(found) > 1:
        raise ReleaseError("more than one #expires= line")
    match = EXPIRES_LINE.fullmatch(found[0])
    try:
        # The launcher counts time as Windows does, from 1601-01-01: an earlier moment is no time.
        if not match or int(match.group(1)) < 1601:
            raise ValueError
        return datetime.datetime(*map(int, match.groups()), tzinfo=datetime.timezone.utc)
    except ValueError:
        raise ReleaseError(f"{found[0].decode('utf-8', 'replace')}: not of the form "
                           "#expires=YYYY-MM-DDTHH:MM:SSZ") from None


BYTE_ORDER_MARK = b"\xef\xbb\xbf"
VERSION_LINE = re.compile(rb"#version=([0-9]+)")
MAX_VERSION = 2**64 - 1  # launchers read #version= as an unsigned 64-bit number and refuse a larger one
MAX_VERSION_DIGITS = 20  # and refuse more digits than its 20, leading zeros included


def refuse_byte_order_mark(data: bytes, path):
    if data.startswith(BYTE_ORDER_MARK):
        raise ReleaseError(f"{path} begins with a UTF-8 byte-order mark: the launcher reads the mark as part of the first "
                           "line, so that line is no comment and an '#expires=' there counts for nothing. Save it "
                           "without the mark (generate never writes one).")


def read_version(data: bytes):
    """The '#version=' number, or None when there is none (the launcher counts that as 0)."""
    found = [raw.rstrip(b"\r ") for raw in data.split(b"\n") if raw.startswith(b"#version=")]
    if not found:
        return None
    if len(found) > 1:
        raise ReleaseError("more than one #version= line")
    match = VERSION_LINE.fullmatch(found[0])
    if not match:
        raise ReleaseError(f"{found[0].decode('utf-8', 'replace')}: not of the form #version=<decimal number>")
    version = int(match.group(1))
    if version > MAX_VERSION:
        raise ReleaseError(f"{found[0].decode('ascii')}: larger than {MAX_VERSION}, the largest number launchers read")
    if len(match.group(1)) > MAX_VERSION_DIGITS:
        raise ReleaseError(f"{found[0].decode('ascii')}: more than {MAX_VERSION_DIGITS} digits, which launchers do not read")
    return version


def days_left(expiry):
    return (expiry - datetime.datetime.now(datetime.timezone.utc)).total_seconds() / 86400


def expires_line(days):
    if days <= 0:
        raise ReleaseError("--expires takes a number of days above 0")
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return f"#expires={moment:%Y-%m-%dT%H:%M:%SZ}"


def content_problems(data: bytes):
    """What makes a manifest unfit to sign or to trust, apart from its signature."""
    entries = parse_manifest(data)
    if not entries:
        yield "the manifest has no usable line"
    for path, _, sha256 in entries:
        if sha256 is None:
            yield f"{path}: no sha256 (a signed manifest hashes every file)"
    expiry = read_expiry(data)
    if expiry is not None and datetime.datetime.now(datetime.timezone.utc) > expiry:
        yield f"the manifest expired at {expiry:%Y-%m-%dT%H:%M:%SZ}"
    read_version(data)  # a malformed or repeated version line is refused as a whole

