"""check: a manifest against its folder, and every troublesome name, in one pass."""

import re
import sys
from pathlib import Path

from ..base_command import Command
from ..errors import ReleaseError
from ..files import read_bytes
from ..findings import (DEFAULT_INSTALL_SHOWN, ERROR, WARNING, Finding, client_shape_findings, duplicate_finding,
                        errors_in, name_findings, report, summary)
from ..folder import LEFT_OUT_PART, FolderScan, file_problem
from ..manifest import BYTE_ORDER_MARK, days_left, parse_line, parse_manifest, read_expiry, read_version, split_line
from ..keys import SIGNATURE_SUFFIX, read_signature
from ..paths import local_file_key, unsafe_reason
from ..release_launcher import description, launcher_findings, read_launcher


class Check(Command):
    name = "check"
    summary = "check a manifest against its folder and for troublesome names"
    description = ("Prints every finding in one pass, each labelled error (a player's run fails at it, or a file "
                   "never installs) or warning, with what to do, then 'clean: N files, M MiB' or the counts; exits 1 "
                   "on any error. Errors: files missing, of another size or hash; paths the launcher skips "
                   "(separator first, ':', '..', control characters, Windows device names, over 32767 characters); "
                   "characters Windows refuses ('?', '*', '<', '>', '\"', '|'); names one Windows file when case, "
                   "trailing dots and spaces are ignored; a top-level name beginning with '#' (a comment line); "
                   "symbolic links; a byte-order mark; an expired or unreadable #expires or #version; part files "
                   "too long under the default install folder for every user name; no Orvex.exe listed; a listed "
                   "Orvex-Launcher.exe that is no 64-bit Windows GUI program, or whose keys (printed with its "
                   "server and version) did not sign the manifest. Warnings: trailing dots or spaces, sizes that "
                   "are not plain decimal, files not listed, part files too long for long user names under "
                   f"{DEFAULT_INSTALL_SHOWN}, neither ui/ui.pak nor ui/index.html listed, empty folders, names of "
                   "the shape of Windows short names (a '~' in a name part of at most 8 characters), client files "
                   "named deltas.txt or under deltas/ (the launcher's deltas).")

    def add_arguments(self, parser):
        parser.add_argument("manifest", metavar="MANIFEST")
        parser.add_argument("folder", metavar="DIR")

    def run(self, args):
        return check(args)


def check_findings(data: bytes, folder: Path):
    """Every finding of a manifest and its folder, in one pass."""
    if data.startswith(BYTE_ORDER_MARK):
        yield Finding(ERROR, "the manifest", "begins with a UTF-8 byte-order mark: the launcher reads the mark as part "
                                             "of the first line, so that line is no comment and an '#expires=' there "
                                             "counts for nothing; save it without the mark (generate never writes one)")
    if not parse_manifest(data):
        yield Finding(ERROR, "the manifest", "no usable line, so the launcher fails with \"Пустой список файлов.\"; "
                                             "regenerate it")
    for reader, what in ((read_expiry, "expiry"), (read_version, "version")):
        try:
            value = reader(data)
        except ReleaseError as error:
            yield Finding(ERROR, "the manifest", f"{error}, so keyed launchers refuse it; regenerate it or fix the line")
            continue
        if what == "expiry" and value is not None and days_left(value) <= 0:
            yield Finding(ERROR, "the manifest", f"expired at {value:%Y-%m-%dT%H:%M:%SZ}, launchers refuse it; "
                                                 "renew --expires DAYS, sign and publish")
    scan = FolderScan(folder)
    listed, seen = set(), {}
    for raw in data.split(b"\n"):
        parts = split_line(raw)
        if parts is None:
            continue
        path, size, sha256 = parse_line(raw)
        try:
            parts[0].decode("utf-8")
        except UnicodeDecodeError:
            listed.add(parts[0].decode("utf-8", "surrogateescape").replace("\\", "/"))
            yield Finding(ERROR, path, "not valid UTF-8: the launcher asks the server for another name, so every "
                                       "player's run fails at this file; rename it")
        listed.add(path.replace("\\", "/"))
        size_text = parts[1]
        if not re.fullmatch(rb"[0-9]+( sha256=[0-9A-Fa-f]{64})?", size_text) or size_text.split(b" ")[0] != str(size).encode():
            hashed = "" if sha256 else ", no hash"
            yield Finding(WARNING, path, f"the size field '{size_text.decode('utf-8', 'replace')}' is not a plain decimal "
                                         f"size (the launcher reads {size}{hashed}); regenerate the manifest")
        yield from name_findings(path)
        if unsafe_reason(path):
            continue  # never used by the launcher: its file is neither compared nor counted
        key = local_file_key(path)
        if key in seen:
            yield duplicate_finding(path, seen[key])
            continue
        seen[key] = path
        problem = file_problem(folder, path, size, sha256)
        if problem:
            yield Finding(ERROR, path, problem[len(path) + 2:] + ", so every player's run fails at this file; "
                                       "regenerate the manifest or fix the file")
    # A '.part' file that the manifest lists is no leftover: the listing says it is the client's.
    yield from (finding for finding in scan.findings if not (finding.text == LEFT_OUT_PART and finding.subject in listed))
    for relative, _, _ in scan.files:
        if relative in listed:
            continue
        if relative.startswith("#"):
            yield Finding(ERROR, relative, "a manifest line that begins with '#' is a comment, so the launcher never "
                                           "installs this file; rename it")
        else:
            yield Finding(WARNING, relative, "in the folder but not listed: players never get it; regenerate the "
                                             "manifest if they need it")


def check(args):
    folder = Path(args.folder)
    if not folder.is_dir():
        raise ReleaseError(f"{folder} is not a folder")
    data = read_bytes(args.manifest)
    found = list(check_findings(data, folder))
    entries = [entry for entry in parse_manifest(data) if unsafe_reason(entry[0]) is None]
    found += client_shape_findings([path for path, _, _ in entries])
    path, launcher = read_launcher(folder, entries)
    if launcher is not None:
        for line in description(path, launcher):
            print(line)
        found += launcher_findings(path, launcher, data, read_signature(args.manifest + SIGNATURE_SUFFIX))
    report(found, sys.stdout)
    print(summary(found, entries, sum(max(size, 0) for _, size, _ in entries)))
    return 1 if errors_in(found) else 0

