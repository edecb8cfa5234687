"""The launcher's own reading of a manifest, for the publisher-side tools."""
import re


def parse_manifest(data: bytes):
    """(path, size) pairs exactly as the launcher reads them: lines split at LF, trailing CR and
    spaces trimmed, '#' only as the first byte, the last '|' splits, the size read like strtoll."""
    entries = []
    for raw in data.split(b"\n"):
        line = raw.rstrip(b"\r ")
        if not line or line.startswith(b"#") or b"|" not in line:
            continue
        path, size_text = line.rsplit(b"|", 1)
        match = re.match(rb"[ \t\n\v\f\r]*([+-]?)(\d*)", size_text)
        digits = match.group(2)
        size = int(digits) if digits else 0
        if match.group(1) == b"-":
            size = -size
        size = max(-(2 ** 63), min(2 ** 63 - 1, size))
        entries.append((path.decode("utf-8", errors="replace"), size))
    return entries


def unsafe_reason(path: str):
    """Why the launcher would skip this path (it could lead outside the install folder), or None."""
    if path.startswith(("/", "\\")):
        return "starts with a separator"
    if ":" in path:
        return "contains ':'"
    for segment in re.split(r"[\\/]", path):
        # Windows drops trailing dots and spaces from a segment, so "..." or ".. " acts as "..".
        if segment.startswith("..") and segment.rstrip(". ") == "":
            return "has a '..' segment"
    return None
