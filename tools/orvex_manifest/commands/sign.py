"""sign: the signature file of a manifest."""

import sys
from pathlib import Path

from ..base_command import Command
from ..errors import ReleaseError
from ..files import read_bytes, write_atomically
from ..keys import MOST_SIGNATURES, SIGNATURE_SUFFIX, crypto, fingerprint, load_private_key, public_key_hex
from ..manifest import content_problems, read_expiry, refuse_byte_order_mark


class Sign(Command):
    name = "sign"
    summary = "sign a manifest"
    description = ("Signs the exact bytes of MANIFEST with ECDSA P-256 over SHA-256, once per --key (up to 8), and "
                   "writes MANIFEST.sig: 64 bytes per signature, r then s, big-endian. Refuses a manifest with an "
                   "unhashed entry, a byte-order mark or one that has expired; warns when it has no #expires line. "
                   "Then publish: the files, then manifest.txt.sig, then manifest.txt.")

    def add_arguments(self, parser):
        parser.add_argument("--key", required=True, action="append", metavar="KEY",
                            help="PEM P-256 private key (repeat for several signatures, e.g. old and new key while rotating)")
        parser.add_argument("--signature", metavar="FILE", help="write the signature here instead of MANIFEST.sig")
        parser.add_argument("manifest", metavar="MANIFEST")

    def run(self, args):
        return sign(args)


def sign(args):
    hashes, _, ec, utils, _ = crypto()
    data = read_bytes(args.manifest)
    refuse_byte_order_mark(data, args.manifest)
    problems = list(content_problems(data))
    if problems:
        raise ReleaseError("not signed: " + "; ".join(problems))
    if len(args.key) > MOST_SIGNATURES:
        raise ReleaseError(f"at most {MOST_SIGNATURES} keys: the launcher reads no more signatures than that")
    keys = [load_private_key(path) for path in args.key]
    publics = [public_key_hex(key) for key in keys]
    if len(set(publics)) != len(publics):
        raise ReleaseError("the same key is given twice")
    if read_expiry(data) is None:
        print(f"orvex-manifest: sign: warning: {args.manifest} has no #expires line: this release stays valid for ever, "
              "so a server that keeps serving it can hold players on it; renew --expires DAYS adds one",
              file=sys.stderr)
    signature = b""
    for key in keys:
        r, s = utils.decode_dss_signature(key.sign(data, ec.ECDSA(hashes.SHA256())))
        signature += r.to_bytes(32, "big") + s.to_bytes(32, "big")
    target = Path(args.signature or args.manifest + SIGNATURE_SUFFIX)
    write_atomically(target, signature)
    for public in publics:
        print(f"signed {args.manifest} into {target} with key {fingerprint(public)} ({public})", file=sys.stderr)
    return 0

