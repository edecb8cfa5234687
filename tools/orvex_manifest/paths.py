"""The path rules: which entry paths the launcher skips, and which two name one Windows file."""
import re

WIDE_PATH_LIMIT = 32767
RESERVED_DEVICE_NAMES = ({"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}
                         | {f"{kind}{digit}" for kind in ("COM", "LPT") for digit in "0123456789\u00b9\u00b2\u00b3"})


def segments(path: str):
    return re.split(r"[\\/]", path)


def wide_length(text: str):
    """Length in UTF-16 units, the unit of Windows path limits."""
    return len(text.encode("utf-16-le")) // 2


def is_device_name(segment: str):
    # Windows opens the device for "NUL", "nul.txt", "NUL .txt" and "NUL. " alike.
    base = segment.rstrip(". ").split(".", 1)[0].rstrip(" ")
    return base.upper() in RESERVED_DEVICE_NAMES


def unsafe_reason(path: str):
    """Why the launcher skips this path (it could write outside the install folder or to a device),
    or None when it is safe."""
    if path.startswith(("/", "\\")):
        return "starts with a separator"
    if ":" in path:
        return "contains ':'"
    control = next((c for c in path if c < " "), None)
    if control is not None:
        return f"contains the control character U+{ord(control):04X}"
    if wide_length(path) > WIDE_PATH_LIMIT:
        return f"is longer than {WIDE_PATH_LIMIT} characters"
    for segment in segments(path):
        # Windows drops trailing dots and spaces from a segment, so "..." or ".. " acts as "..".
        if segment.startswith("..") and segment.rstrip(". ") == "":
            return "has a '..' segment"
        if is_device_name(segment):
            return f"has the segment '{segment}', a Windows device name"
    return None


def windows_upper(text: str):
    # Windows compares names through a one-to-one upper-case table of UTF-16 units: "ß" stays "ß"
    # and characters outside the BMP are left alone.
    return "".join(u if len(u := c.upper()) == 1 and c <= "\uffff" else c for c in text)


def local_file_key(path: str):
    """What Windows makes of a relative path when it opens it: '/' as '\\', each segment without
    its trailing dots and spaces (segments left empty vanish), case ignored."""
    kept = [segment.rstrip(". ") for segment in segments(path)]
    return "\\".join(windows_upper(segment) for segment in kept if segment)


def same_local_file(a: str, b: str):
    return local_file_key(a) == local_file_key(b)
