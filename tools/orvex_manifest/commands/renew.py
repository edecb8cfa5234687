"""renew: a new expiry for a manifest, every other byte kept."""

import sys
from pathlib import Path

from ..base_command import Command
from ..files import read_bytes, write_atomically
from ..manifest import expires_line, read_expiry, refuse_byte_order_mark


class Renew(Command):
    name = "renew"
    summary = "give a manifest a new expiry"
    description = ("Rewrites the '#expires=' line of MANIFEST to DAYS from now (adds one after the leading comments "
                   "when there is none); every other byte stays as it was, so nothing is hashed again. Sign it "
                   "again afterwards.")

    def add_arguments(self, parser):
        parser.add_argument("--expires", type=float, required=True, metavar="DAYS")
        parser.add_argument("manifest", metavar="MANIFEST")

    def run(self, args):
        return renew(args)


def renew(args):
    """A new '#expires=' line in place of the old one, every other byte as it was."""
    data = read_bytes(args.manifest)
    refuse_byte_order_mark(data, args.manifest)
    read_expiry(data)  # refuses two lines or an unreadable one, which the publisher must look at
    line = expires_line(args.expires).encode("ascii")
    lines = data.split(b"\n")
    at = next((number for number, raw in enumerate(lines) if raw.startswith(b"#expires=")), None)
    if at is not None:
        old = lines[at]
        ending = old[len(old.rstrip(b"\r ")):]  # a CR or trailing spaces stay as they were
        lines[at] = line + ending
    else:
        # After the leading comments (the release's name, its version), with the file's own line end.
        at = 0
        while at < len(lines) and lines[at].startswith(b"#"):
            at += 1
        lines.insert(at, line + (b"\r" if lines[0].endswith(b"\r") else b""))
    write_atomically(Path(args.manifest), b"\n".join(lines))
    print(f"{args.manifest}: {line.decode()}; its signature no longer matches: sign it again, then publish",
          file=sys.stderr)
    return 0

