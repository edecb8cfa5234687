"""verify: which keys signed a manifest, its version and expiry, and a folder against it."""

import sys
from pathlib import Path

from ..base_command import Command
from ..delta import index_problems
from ..errors import ReleaseError
from ..files import read_bytes
from ..folder import file_problem
from ..findings import ERROR
from ..keys import (SIGNATURE_SUFFIX, fingerprint, given_public_keys, read_signature, signature_matches,
                    split_signatures)
from ..manifest import content_problems, days_left, parse_manifest, read_expiry, read_version, refuse_byte_order_mark
from ..release_launcher import description, launcher_findings, read_launcher

# --warn-days' exit status: neither 1 (a problem) nor 2 (a usage error), so monitoring tells them apart.
EXPIRES_SOON = 3


class Verify(Command):
    name = "verify"
    summary = "verify a signed manifest (and a folder against it)"
    description = ("Says which of the given public keys signed MANIFEST (MANIFEST.sig holds 1 to 8 signatures), "
                   "its version, its expiry and the days left, checks that it has not expired and hashes every "
                   "entry, and with DIR that every listed file is there with its size and SHA-256. A listed "
                   "Orvex-Launcher.exe (in DIR, or beside MANIFEST) is read: its server, keys and version are "
                   "printed, and it must be a 64-bit Windows GUI program built with a key that signed MANIFEST. "
                   "Exits 1 with one message per problem on standard error (a broken signature among them), or "
                   f"{EXPIRES_SOON} with --warn-days N when all is well but it expires within N days; a problem "
                   "wins over an expiry soon.")

    def add_arguments(self, parser):
        parser.add_argument("--public-key", required=True, action="append", metavar="HEX",
                            help="128 hex digits, as 'pubkey' prints (repeat, or separate by commas, for several)")
        parser.add_argument("--signature", metavar="FILE", help="read the signature from FILE instead of MANIFEST.sig")
        parser.add_argument("--warn-days", type=float, metavar="N",
                            help=f"exit {EXPIRES_SOON} when the manifest expires within N days (for monitoring; "
                                 "a problem exits 1 even then)")
        parser.add_argument("manifest", metavar="MANIFEST")
        parser.add_argument("folder", metavar="DIR", nargs="?", help="the client folder the manifest describes")

    def run(self, args):
        return verify(args)


def verify(args):
    keys = given_public_keys(args.public_key)
    data = read_bytes(args.manifest)
    refuse_byte_order_mark(data, args.manifest)
    signature_path = args.signature or args.manifest + SIGNATURE_SUFFIX
    signatures, problem = split_signatures(read_bytes(signature_path))
    problems = [problem]
    signed_by = []
    for number, signature in enumerate(signatures or [], 1):
        matched = [public for public, key in keys if signature_matches(data, signature, key)]
        if matched:
            signed_by.append(matched[0])
            print(f"signature {number}: key {fingerprint(matched[0])}")
        else:
            print(f"signature {number}: by none of the given keys")
    if signatures and not signed_by:
        problems.append("the signature does not match this manifest and key" if len(signatures) == 1 and len(keys) == 1
                        else "no signature matches this manifest and any given key")
    problems += list(content_problems(data))
    version = read_version(data)
    print(f"version: {version}" if version is not None else "version: none (launchers count it as 0)")
    expiry = read_expiry(data)
    warn = False
    if expiry is None:
        print("expires: never (no #expires line)")
    else:
        left = days_left(expiry)
        print(f"expires: {expiry:%Y-%m-%dT%H:%M:%SZ}, {left:.1f} days left" if left > 0
              else f"expires: {expiry:%Y-%m-%dT%H:%M:%SZ}, expired {-left:.1f} days ago")
        warn = args.warn_days is not None and 0 < left <= args.warn_days
    entries = parse_manifest(data)
    problems += index_problems(Path(args.manifest).parent, entries)
    if args.folder is not None:
        folder = Path(args.folder)
        if not folder.is_dir():
            raise ReleaseError(f"{folder} is not a folder")
        for listed, size, sha256 in entries:
            problems.append(file_problem(folder, listed, size, sha256))
    path, launcher = read_launcher(folder if args.folder is not None else Path(args.manifest).parent, entries)
    if launcher is not None:
        for line in description(path, launcher):
            print(line)
        for finding in launcher_findings(path, launcher, data, read_signature(signature_path)):
            if finding.level == ERROR:
                problems.append(f"{finding.subject}: {finding.text}")
            else:
                print(f"orvex-manifest: verify: {finding}", file=sys.stderr)
    problems = [problem for problem in problems if problem]
    for problem in problems:
        print(f"orvex-manifest: verify: {problem}", file=sys.stderr)
    if problems:
        print(f"orvex-manifest: verify: FAILED: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    what = f"{len(entries)} files match" if args.folder is not None else f"{len(entries)} entries"
    print(f"OK: signature valid, {what}")
    if warn:
        print(f"orvex-manifest: verify: the manifest expires within {args.warn_days:g} days: renew, sign and publish it "
              "before then, or the game stops starting for every player", file=sys.stderr)
        return EXPIRES_SOON
    return 0

