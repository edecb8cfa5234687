"""Release keys and manifest signatures: ECDSA P-256 over SHA-256, 64 bytes r||s per signature."""
import getpass
import hashlib
import re
from pathlib import Path

from .errors import ReleaseError
from .interpreter import missing_package

SIGNATURE_SUFFIX = ".sig"
SIGNATURE_SIZE = 64
MOST_SIGNATURES = 8


def crypto():
    try:
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec, utils
        from cryptography.exceptions import InvalidSignature
    except ImportError:
        raise ReleaseError(missing_package("the Python package cryptography is needed", "cryptography",
                                           "python3-cryptography")) from None
    return hashes, serialization, ec, utils, InvalidSignature


def load_private_key(path):
    _, serialization, ec, _, _ = crypto()
    try:
        data = Path(path).read_bytes()
    except OSError as error:
        raise ReleaseError(f"{path}: {error.strerror}") from None
    try:
        try:
            key = serialization.load_pem_private_key(data, password=None)
        except TypeError:  # an encrypted key
            key = serialization.load_pem_private_key(data, getpass.getpass(f"pass phrase for {path}: ").encode())
    except ValueError as error:
        raise ReleaseError(f"{path}: not a readable PEM private key ({error})") from None
    if not isinstance(key, ec.EllipticCurvePrivateKey) or key.curve.name != "secp256r1":
        raise ReleaseError(f"{path}: not an EC key on prime256v1 (P-256)")
    return key


def public_key_hex(key):
    numbers = key.public_key().public_numbers()
    return (numbers.x.to_bytes(32, "big") + numbers.y.to_bytes(32, "big")).hex()


def fingerprint(public_hex: str):
    """A short name of a public key, as ./dev build, ./dev release, keygen and verify show it: the
    first 16 hex digits of the SHA-256 of its 64 bytes."""
    return hashlib.sha256(bytes.fromhex(public_hex)).hexdigest()[:16]


def public_key_from_hex(text):
    _, _, ec, _, _ = crypto()
    text = "".join(text.split())
    if not re.fullmatch(r"[0-9A-Fa-f]{128}", text):
        raise ReleaseError("the public key must be 128 hex digits (X then Y, as 'pubkey' prints)")
    try:
        return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b"\x04" + bytes.fromhex(text))
    except ValueError:
        raise ReleaseError("the public key is not a point on P-256") from None


def split_signatures(signature: bytes):
    """The signatures of a .sig file, or the reason it is malformed."""
    if not signature or len(signature) % SIGNATURE_SIZE or len(signature) > SIGNATURE_SIZE * MOST_SIGNATURES:
        return None, (f"the signature file has {len(signature)} bytes, not 64 (r then s) per signature, "
                      f"1 to {MOST_SIGNATURES} of them")
    return [signature[at:at + SIGNATURE_SIZE] for at in range(0, len(signature), SIGNATURE_SIZE)], None


def signature_matches(data: bytes, signature: bytes, public_key):
    hashes, _, ec, utils, InvalidSignature = crypto()
    der = utils.encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    try:
        public_key.verify(der, data, ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return False
    return True


def given_public_keys(texts):
    keys = [item.strip() for text in texts for item in text.split(",") if item.strip()]
    return [("".join(text.split()).lower(), public_key_from_hex(text)) for text in keys]



def read_signature(path):
    """The bytes of a .sig file, or None when there is none."""
    try:
        return Path(path).read_bytes()
    except FileNotFoundError:
        return None
