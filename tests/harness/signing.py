"""Signed releases as the publisher makes them, with the test keys of build/test-keys (keys 1 and 2
are built into the keyed test launchers, key 3 into none): hashed manifests and signature files of
one or more signatures, each the 64 bytes r then s the launcher reads."""
import hashlib
import subprocess

from .paths import BUILD

KEYS = BUILD / "test-keys"
FUTURE = "#expires=2099-12-31T23:59:59Z\n"


def raw_signature(der):
    """openssl's DER ECDSA signature as the 64 bytes r then s the launcher reads."""
    assert der[0] == 0x30
    at = 2 if der[1] < 0x80 else 2 + (der[1] & 0x7F)
    raw = b""
    for _ in range(2):
        assert der[at] == 0x02
        length = der[at + 1]
        raw += der[at + 2:at + 2 + length].lstrip(b"\0").rjust(32, b"\0")
        at += 2 + length
    return raw


def der_signature(data, key="key1"):
    return subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(KEYS / f"{key}.pem")], input=data,
                          stdout=subprocess.PIPE, check=True, timeout=30).stdout


def sign(data, key="key1"):
    return raw_signature(der_signature(data, key))


def hashed_manifest(files, header=FUTURE):
    return (header + "".join(f"{path}|{len(data)} sha256={hashlib.sha256(data).hexdigest()}\n"
                             for path, data in files.items())).encode("utf-8")


def publish_signed(dist, files, key="key1", header=FUTURE):
    """Serves files with their hashed manifest and its signature file: one signature by key, or
    one by each key of a list, in its order."""
    for path, data in files.items():
        dist.put(path, data)
    manifest = hashed_manifest(files, header)
    dist.write_manifest(manifest)
    keys = [key] if isinstance(key, str) else key
    dist.put("manifest.txt.sig", b"".join(sign(manifest, k) for k in keys))
    return manifest
