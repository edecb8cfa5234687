"""Reading, hashing and writing files, and the progress shown while a command reads many."""
import hashlib
import os
import sys
import tempfile
import time
from pathlib import Path

from .errors import ReleaseError


class Progress:
    """Files, bytes, rate and time left on stderr, once hashing has run for a second: rewritten in
    place on a terminal, a line every few seconds otherwise."""

    def __init__(self, files, total, enabled):
        self.files, self.total, self.enabled = files, total, enabled
        self.start = self.last = time.monotonic()
        self.tty = sys.stderr.isatty()
        self.shown = False

    def update(self, done_files, done_bytes, final=False):
        now = time.monotonic()
        if not self.enabled or (not final and (now - self.start < 1 or now - self.last < (0.5 if self.tty else 5))):
            return
        if final and not self.shown:
            return
        self.last, self.shown = now, True
        elapsed = max(now - self.start, 1e-6)
        rate = done_bytes / elapsed
        left = f"{(self.total - done_bytes) / rate:.0f} s left" if rate and not final else f"{elapsed:.1f} s"
        text = (f"{done_files}/{self.files} files, {mib(done_bytes)}/{mib(self.total)} MiB, "
                f"{mib(rate)} MiB/s, {left}")
        if self.tty:
            sys.stderr.write("\r" + text.ljust(72) + ("\n" if final else ""))
        else:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()


def mib(count):
    return f"{count / (1024 * 1024):.1f}"


def file_sha256(local: Path, progress_step):
    digest = hashlib.sha256()
    # One buffer for the whole file: a fresh 1 MiB object per read costs more in page faults than
    # the hashing itself.
    buffer = bytearray(1024 * 1024)
    view = memoryview(buffer)
    with open(local, "rb", buffering=0) as stream:
        while count := stream.readinto(buffer):
            digest.update(view[:count])
            progress_step(count)
    return digest.hexdigest()


def write_atomically(target: Path, data: bytes):
    """Writes the whole file or nothing, so a server never serves half a manifest or signature."""
    handle, temporary = tempfile.mkstemp(dir=target.parent, prefix=target.name + ".", suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def read_bytes(path):
    try:
        return Path(path).read_bytes()
    except OSError as error:
        raise ReleaseError(f"{path}: {error.strerror}") from None

