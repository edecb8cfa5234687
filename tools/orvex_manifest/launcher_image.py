"""What a built launcher holds, read from its file: the server address and public keys compiled in,
its version, and whether Windows can run it as the launcher it replaces (a 64-bit GUI program).
./dev release and ./dev build print these lines for the launcher they built; check, verify and
publish print them for the launcher a release lists."""
import hashlib
import re
import struct
from pathlib import Path

from .keys import fingerprint

LAUNCHER_NAME = "Orvex-Launcher.exe"
LAUNCHER_KEY = LAUNCHER_NAME.upper()  # as paths.local_file_key gives the name
MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
SUBSYSTEM_WINDOWS_GUI = 2
SUBSYSTEM_WINDOWS_CONSOLE = 3


def wide(text):
    return text.encode("utf-16-le")


def built_in_url(image: bytes):
    """The server address compiled into the executable: the UTF-16 https:// string that ends in
    /downloads/Orvex/, as configure insists."""
    found = re.findall(rb"h\x00t\x00t\x00p\x00s\x00:\x00/\x00/\x00(?:[\x21-\x7e]\x00)+?" + re.escape(wide("/downloads/Orvex/")),
                       image)
    return [match.decode("utf-16-le") for match in found]


def built_in_keys(image: bytes):
    """The public keys compiled in: 128 lower-case hex digits each, as the generated key unit holds them."""
    keys = []
    for match in re.findall(rb"(?<![0-9a-f])[0-9a-f]{128}(?![0-9a-f])", image):
        key = match.decode("ascii")
        if key not in keys:
            keys.append(key)
    return keys


def resource_version(image: bytes):
    """The ProductVersion string of the version resource."""
    match = re.search(wide("ProductVersion") + rb"\x00\x00(?:\x00\x00)?((?:[\x20-\x7e]\x00)+)\x00\x00", image)
    return match.group(1).decode("utf-16-le") if match else "unknown"


def not_a_launcher(image: bytes):
    """Why Windows would not run the image as a launcher of ours (a 64-bit GUI program), or None."""
    if image[:2] != b"MZ" or len(image) < 0x40:
        return "no MZ header"
    at = struct.unpack_from("<I", image, 0x3C)[0]
    if image[at:at + 4] != b"PE\0\0" or len(image) < at + 24 + 70:
        return "no PE header"
    machine = struct.unpack_from("<H", image, at + 4)[0]
    if machine != MACHINE_AMD64:
        return f"built for machine 0x{machine:04x}, not x86-64"
    if struct.unpack_from("<H", image, at + 24)[0] != PE32_PLUS:
        return "a 32-bit image"
    subsystem = struct.unpack_from("<H", image, at + 24 + 68)[0]
    if subsystem != SUBSYSTEM_WINDOWS_GUI:
        return "a console program" if subsystem == SUBSYSTEM_WINDOWS_CONSOLE else f"subsystem {subsystem}"
    return None


class LauncherImage:
    """A launcher's file as read: its address(es), keys, version, SHA-256, and why it is no launcher."""

    def __init__(self, path: Path):
        image = Path(path).read_bytes()
        self.path = path
        self.urls = built_in_url(image)
        self.keys = built_in_keys(image)
        self.version = resource_version(image)
        self.sha256 = hashlib.sha256(image).hexdigest()
        self.fault = not_a_launcher(image)

    @property
    def url(self):
        return self.urls[0] if len(self.urls) == 1 else None

    def server_line(self):
        url = self.urls[0] if len(self.urls) == 1 else ("none found" if not self.urls else " or ".join(self.urls))
        prints = ", ".join(fingerprint(key) for key in self.keys)
        key_text = f"{len(self.keys)} ({prints})" if self.keys else "0 (no signature is asked for)"
        return f"server: {url}, keys: {key_text}"

    def version_numbers(self):
        """The version as numbers to compare, or None when it is not of the form 1.4.2."""
        return tuple(map(int, self.version.split("."))) if re.fullmatch(r"\d+(\.\d+)*", self.version) else None


def describe(exe: Path):
    """The summary lines of a built launcher, read from the file itself."""
    launcher = LauncherImage(exe)
    return [launcher.server_line(),
            f"version: {launcher.version}",
            f"launcher: {exe}",
            f"sha256: {launcher.sha256}"]
