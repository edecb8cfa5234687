"""keygen: a new release signing key."""

import os

from ..base_command import Command
from ..errors import ReleaseError
from ..keys import crypto, fingerprint, public_key_hex


class Keygen(Command):
    name = "keygen"
    summary = "make a new release signing key"
    description = ("Writes a new EC private key on prime256v1 (P-256) to KEY as PEM, mode 0600, and prints its "
                   "public key (128 hex digits), its fingerprint and the build argument that builds it into the "
                   "launcher. Never overwrites an existing file.")

    def add_arguments(self, parser):
        parser.add_argument("key", metavar="KEY")

    def run(self, args):
        return keygen(args)


def keygen(args):
    _, serialization, ec, _, _ = crypto()
    key = ec.generate_private_key(ec.SECP256R1())
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                            serialization.NoEncryption())
    try:
        handle = os.open(args.key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        raise ReleaseError(f"{args.key} exists already; a release key is never overwritten") from None
    except OSError as error:
        raise ReleaseError(f"{args.key}: {error.strerror}") from None
    with os.fdopen(handle, "wb") as stream:
        os.fchmod(stream.fileno(), 0o600)
        stream.write(pem)
    public = public_key_hex(key)
    print(f"public key: {public}\n"
          f"fingerprint: {fingerprint(public)}\n"
          f"build the launcher with it (several keys: comma-separated, e.g. this one and a cold backup key):\n"
          f"  ./dev release --url https://HOST/downloads/Orvex/ --keys {public}\n"
          f"  cmake ... -DORVEX_MANIFEST_PUBLIC_KEYS={public}")
    return 0

