"""pubkey: the public key of a signing key, as the launcher build takes it."""

from ..base_command import Command
from ..keys import load_private_key, public_key_hex


class Pubkey(Command):
    name = "pubkey"
    summary = "print the public key of a signing key"
    description = ("Prints the public key of KEY as the launcher build takes it: 128 hex digits, the point's X "
                   "then Y, 32 bytes each, big-endian. KEY is any PEM P-256 private key (keygen, "
                   "'openssl ecparam -name prime256v1 -genkey' or 'openssl genpkey -algorithm EC').")

    def add_arguments(self, parser):
        parser.add_argument("key", metavar="KEY")

    def run(self, args):
        return pubkey(args)


def pubkey(args):
    print(public_key_hex(load_private_key(args.key)))
    return 0

