#!/usr/bin/env python3
"""Writes the manifest.txt of a client folder to standard output: one "path|size" line per file,
'/' between folders, sorted, UTF-8 with LF line ends.

usage: make_manifest.py <client folder> [--comment TEXT] > manifest.txt
"""
import argparse
import sys
from pathlib import Path

from manifest_rules import unsafe_reason

SKIPPED_NAMES = {"manifest.txt"}


def manifest_lines(folder):
    folder = Path(folder)
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        relative = path.relative_to(folder).as_posix()
        if relative in SKIPPED_NAMES or relative.endswith(".part"):
            continue
        reason = unsafe_reason(relative)
        if reason:
            raise ValueError(f"{relative}: {reason}")
        if "\n" in relative or "\r" in relative:
            raise ValueError(f"{relative!r}: a line break cannot stand in a manifest path")
        yield f"{relative}|{path.stat().st_size}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--comment", help="a first comment line, e.g. the client's version")
    args = parser.parse_args(argv)
    if not Path(args.folder).is_dir():
        parser.error(f"{args.folder} is not a folder")
    out = []
    if args.comment:
        out.append("# " + args.comment)
    try:
        out.extend(manifest_lines(args.folder))
    except ValueError as error:
        print(f"make_manifest: {error}", file=sys.stderr)
        return 1
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
