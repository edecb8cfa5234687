#!/usr/bin/env python3
"""Checks a manifest against the client folder it describes, as the launcher will read it:
every listed file must exist with its size, every file of the folder should be listed, and no
path may be one that the launcher skips as unsafe.

usage: check_manifest.py <manifest.txt> <client folder>      exit 0 when it matches
"""
import sys
from pathlib import Path

from manifest_rules import parse_manifest, unsafe_reason


def problems(manifest_path, folder):
    folder = Path(folder)
    entries = parse_manifest(Path(manifest_path).read_bytes())
    if not entries:
        yield "the manifest has no usable line: the launcher fails with \"Пустой список файлов.\""
    listed = set()
    for path, size in entries:
        reason = unsafe_reason(path)
        if reason:
            yield f"{path}: skipped by the launcher ({reason})"
            continue
        if "\ufffd" in path:
            yield f"{path}: not valid UTF-8"
        listed.add(path.replace("\\", "/"))
        local = folder / path.replace("\\", "/")
        if not local.is_file():
            yield f"{path}: listed but missing from the folder"
        elif local.stat().st_size != size:
            yield f"{path}: listed with {size} bytes, the file has {local.stat().st_size}"
    for local in sorted(p for p in folder.rglob("*") if p.is_file()):
        relative = local.relative_to(folder).as_posix()
        if relative != "manifest.txt" and relative not in listed:
            yield f"{relative}: in the folder but not listed"


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = list(problems(*argv))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
