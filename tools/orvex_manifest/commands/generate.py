"""generate: the manifest of a client folder."""

import sys
import time
from pathlib import Path

from ..base_command import Command
from ..errors import ReleaseError
from ..files import Progress, file_sha256, write_atomically
from ..findings import ERROR, Finding, errors_in, folder_name_findings, report, summary
from ..folder import FolderScan
from ..manifest import BYTE_ORDER_MARK, MAX_VERSION, expires_line


class Generate(Command):
    name = "generate"
    summary = "write the manifest of a client folder"
    description = ("Writes the manifest of a client folder: a '# TEXT' line per --comment, the #version= line, the "
                   "#expires= line, then 'path|size sha256=<hex>' per file, paths relative with '/', sorted by code "
                   "point, UTF-8 without a byte-order mark, LF line ends. manifest.txt, manifest.txt.sig and *.part "
                   "files are left out; symbolic links are reported and never followed. Every name is judged first, "
                   "in one pass: errors (a player's run would fail, or a file never install) stop it before anything "
                   "is hashed, warnings do not. The manifest goes to standard output, or to FILE with -o (written "
                   "whole or not at all). Progress goes to standard error when hashing takes over a second.")

    def add_arguments(self, parser):
        parser.add_argument("folder", metavar="DIR", help="the complete client, as it lies in the install folder")
        parser.add_argument("-o", "--output", metavar="FILE", help="write the manifest to FILE instead of standard output")
        parser.add_argument("--no-hash", action="store_true",
                            help="write the old 'path|size' form without hashes (cannot be signed)")
        parser.add_argument("--expires", type=float, metavar="DAYS",
                            help="add '#expires=' DAYS from now (UTC); launchers refuse the manifest after it")
        parser.add_argument("--version", type=int, metavar="N",
                            help="the release's number in '#version=' (default: the time in seconds since 1970); "
                              "keyed launchers refuse a lower one than they accepted before")
        parser.add_argument("--comment", action="append", default=[], metavar="TEXT",
                            help="add a '# TEXT' line at the top, e.g. the client's version (may be repeated)")
        parser.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")

    def run(self, args):
        return generate(args)


def generate(args):
    folder = Path(args.folder)
    if not folder.is_dir():
        raise ReleaseError(f"{folder} is not a folder")
    if any("\n" in text or "\r" in text for text in args.comment):
        raise ReleaseError("a comment must be one line")
    if args.version is not None and not 0 <= args.version <= MAX_VERSION:
        raise ReleaseError(f"--version takes a whole number from 0 to {MAX_VERSION}")
    output = Path(args.output).resolve() if args.output else None
    scan = FolderScan(folder, leave_out=[output] if output else [])
    files = scan.files
    if not files and not scan.findings:
        raise ReleaseError(f"{folder} holds no file")
    # Every name is judged before anything is hashed: a folder with six bad names costs one run.
    findings = scan.findings + folder_name_findings([relative for relative, _, _ in files])
    total = sum(size for _, _, size in files)
    if errors_in(findings):
        report(findings, sys.stderr)
        raise ReleaseError(f"{summary(findings, files, total)}: no manifest written")

    lines = [f"# {text}" for text in args.comment]
    # A decimal the launcher compares with the newest one it has accepted: the generation time
    # unless the publisher numbers releases.
    lines.append(f"#version={int(time.time()) if args.version is None else args.version}")
    if args.expires is not None:
        lines.append(expires_line(args.expires))
    progress = Progress(len(files), total, not args.quiet and not args.no_hash)
    done = [0, 0]

    def step(count):
        done[1] += count
        progress.update(done[0], done[1])

    for relative, local, _ in files:
        try:
            size = local.stat().st_size
            lines.append(f"{relative}|{size}" if args.no_hash else f"{relative}|{size} sha256={file_sha256(local, step)}")
        except OSError as error:
            findings.append(Finding(ERROR, relative, f"cannot be read ({error.strerror}); make it readable"))
        done[0] += 1
    progress.update(done[0], done[1], final=True)
    report(findings, sys.stderr)
    if errors_in(findings):
        raise ReleaseError(f"{summary(findings, files, total)}: no manifest written")
    text = ("\n".join(lines) + "\n").encode("utf-8")
    assert not text.startswith(BYTE_ORDER_MARK)  # the first line is always a comment or the version
    if output is None:
        sys.stdout.buffer.write(text)
    else:
        write_atomically(output, text)
    print(summary(findings, files, total), file=sys.stderr)
    return 0

