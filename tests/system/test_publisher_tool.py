"""The publisher's tool, tools/orvex-manifest: it reads manifests as the launcher does (the shared case
table), a release it makes and signs verifies, every kind of tampering fails verification, keys
made by openssl work, several keys sign one manifest, renew touches only the expiry, check and
generate name every problem in one pass, and publish puts a release in place manifest last."""
import hashlib
import ctypes
import datetime
import json
import os
import random
import re
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

from harness.texts import EMPTY_LIST_ERROR
from harness.tool import TOOL
from orvex_manifest.errors import ReleaseError
from orvex_manifest.keys import fingerprint
from orvex_manifest.manifest import parse_manifest, read_expiry, read_version
from orvex_manifest.paths import same_local_file, unsafe_reason

ROOT = Path(__file__).resolve().parents[2]
CASES = json.loads((ROOT / "tests" / "cases" / "manifest.json").read_text(encoding="utf-8"))



def run(*args):
    return subprocess.run([sys.executable, str(TOOL), *map(str, args)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


def cases(section):
    return pytest.mark.parametrize("case", CASES[section], ids=[case["name"] for case in CASES[section]])


def case_path(path):
    return path["repeat"] * path["count"] if isinstance(path, dict) else path


@cases("parse")
def test_parse_cases(case):
    data = bytes.fromhex(case["hex"]) if "hex" in case else case["text"].encode("utf-8")
    assert [list(entry) for entry in parse_manifest(data)] == case["entries"]


@cases("safe_path")
def test_safe_path_cases(case):
    assert (unsafe_reason(case_path(case["path"])) is None) == case["safe"]


@cases("version")
def test_version_cases(case):
    try:
        version = read_version(case["text"].encode("utf-8"))
    except ReleaseError:
        read = None
    else:
        read = str(0 if version is None else version)
    assert read == case["version"]


@cases("same_local_file")
def test_same_local_file_cases(case):
    assert same_local_file(case["a"], case["b"]) == case["same"]


@cases("expires")
def test_expires_cases(case):
    now = datetime.datetime.strptime(case["now"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    try:
        moment = read_expiry(case["text"].encode("utf-8"))
    except ReleaseError:
        judged = "malformed"
    else:
        judged = "expired" if moment is not None and now > moment else "valid"
    assert judged == case["expiry"]


@pytest.mark.parametrize("command", ["generate", "keygen", "pubkey", "sign", "verify", "renew", "check", "publish",
                                     "delta"])
def test_every_subcommand_runs_as_it_is_and_explains_itself(command):
    # As a publisher runs it: from any folder, with nothing on PYTHONPATH.
    bare = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    shown = subprocess.run([str(TOOL), command, "--help"], stdout=subprocess.PIPE, timeout=60, cwd="/", env=bare)
    assert shown.returncode == 0
    assert shown.stdout.startswith(f"usage: orvex-manifest {command}".encode())


CLIENT = {"Orvex.exe": b"MZ" * 10, "ui/ui.pak": b"p" * 7, "maps/Город.map": b"m" * 64,
          "settings/client.config": b"", "ui/a-b.txt": b"ab"}


@pytest.fixture
def client(tmp_path):
    folder = tmp_path / "client"
    for path, data in CLIENT.items():
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_bytes(data)
    (folder / "ui/ui.pak.part").write_bytes(b"half")  # a launcher's leftover is not part of the client
    return folder


def sha(data):
    return hashlib.sha256(data).hexdigest()


def test_old_form_lists_every_file_with_its_size_in_code_point_order(client):
    made = run("generate", client, "--no-hash", "--comment", "Orvex 1.0", "--version", "7")
    assert made.returncode == 0, made.stderr
    assert made.stdout.decode("utf-8") == ("# Orvex 1.0\n#version=7\nOrvex.exe|20\nmaps/Город.map|64\n"
                                           "settings/client.config|0\nui/a-b.txt|2\nui/ui.pak|7\n")
    assert made.stderr.decode().splitlines()[-1] == "clean: 5 files, 0.0 MiB"


@pytest.mark.parametrize("version", ["-1", "18446744073709551616"])
def test_generate_refuses_a_version_launchers_cannot_read(client, version):
    made = run("generate", client, "--version", version)
    assert made.returncode != 0 and made.stdout == b""
    assert "--version takes a whole number from 0 to 18446744073709551615" in made.stderr.decode()


def make_key(path):
    """A key made by keygen; its public key as 128 hex digits (what pubkey prints)."""
    made = run("keygen", path)
    assert made.returncode == 0, made.stderr
    return run("pubkey", path).stdout.decode().strip()


@pytest.fixture
def release(client, tmp_path):
    """A signed release: (client folder, manifest path, key path, public key hex)."""
    manifest = client / "manifest.txt"
    made = run("generate", client, "-o", manifest, "--expires", "30", "--comment", "Orvex 1.4.2")
    assert made.returncode == 0, made.stderr
    key = tmp_path / "release-key.pem"
    public = make_key(key)
    signed = run("sign", "--key", key, manifest)
    assert signed.returncode == 0, signed.stderr
    return client, manifest, key, public


def test_generated_release_lists_hashes_verifies_and_checks_clean(release):
    client, manifest, key, public = release
    data = manifest.read_bytes()
    assert not data.startswith(b"\xef\xbb\xbf")
    lines = data.decode("utf-8").splitlines()
    assert lines[0] == "# Orvex 1.4.2"
    # By default the release is numbered by the time it was made, in seconds since 1970.
    version = int(lines[1].removeprefix("#version="))
    assert abs(version - time.time()) < 120
    assert lines[2].startswith("#expires=20") and lines[2].endswith("Z") and len(lines[2]) == len("#expires=") + 20
    assert lines[3:] == [f"{path}|{len(CLIENT[path])} sha256={sha(CLIENT[path])}" for path in sorted(CLIENT)]
    assert len((client / "manifest.txt.sig").read_bytes()) == 64
    verified = run("verify", "--public-key", public, manifest, client)
    assert verified.returncode == 0, verified.stderr
    shown = verified.stdout.decode().splitlines()
    assert shown[0] == f"signature 1: key {fingerprint(public)}"
    assert f"version: {version}" in shown
    assert f"expires: {lines[2].removeprefix('#expires=')}, 30.0 days left" in shown
    assert shown[-1] == "OK: signature valid, 5 files match"
    checked = run("check", manifest, client)
    assert (checked.returncode, checked.stdout) == (0, b"clean: 5 files, 0.0 MiB\n")


def sign_independently(key_path, data):
    """Signs as the launcher expects, apart from the tool (which refuses to sign some of what the
    launcher must refuse): raw r||s over SHA-256."""
    key = serialization.load_pem_private_key(Path(key_path).read_bytes(), password=None)
    r, s = utils.decode_dss_signature(key.sign(data, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def tamper_file(client, manifest, key):
    (client / "ui/ui.pak").write_bytes(b"q" * 7)


def tamper_manifest(client, manifest, key):
    manifest.write_bytes(manifest.read_bytes().replace(b"Orvex.exe|20", b"Orvex.exe|21"))


def signature_of_another_manifest(client, manifest, key):
    other = manifest.read_bytes() + b"extra.bin|1 sha256=" + b"0" * 64 + b"\n"
    (client / "manifest.txt.sig").write_bytes(sign_independently(key, other))


def another_key(client, manifest, key):
    other = ec.generate_private_key(ec.SECP256R1())
    r, s = utils.decode_dss_signature(other.sign(manifest.read_bytes(), ec.ECDSA(hashes.SHA256())))
    (client / "manifest.txt.sig").write_bytes(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


def short_signature(client, manifest, key):
    sig = client / "manifest.txt.sig"
    sig.write_bytes(sig.read_bytes()[:63])


def resign(client, manifest, key, data):
    manifest.write_bytes(data)
    (client / "manifest.txt.sig").write_bytes(sign_independently(key, data))


def expired(client, manifest, key):
    resign(client, manifest, key, re.sub(rb"#expires=[0-9TZ:-]+", b"#expires=2020-01-01T00:00:00Z", manifest.read_bytes()))


def unhashed_entry(client, manifest, key):
    data = manifest.read_bytes()
    line = data.split(b"\n")[3]
    resign(client, manifest, key, data.replace(line, line.split(b" ")[0]))


SPOILS = [
    (tamper_file, "ui/ui.pak: listed with sha256 " + sha(b"p" * 7) + ", the file has " + sha(b"q" * 7)),
    (tamper_manifest, "the signature does not match this manifest and key"),
    (signature_of_another_manifest, "the signature does not match this manifest and key"),
    (another_key, "the signature does not match this manifest and key"),
    (short_signature, "the signature file has 63 bytes, not 64 (r then s) per signature, 1 to 8 of them"),
    (expired, "the manifest expired at 2020-01-01T00:00:00Z"),
    (unhashed_entry, "Orvex.exe: no sha256"),
]


@pytest.mark.parametrize("spoil, message", SPOILS, ids=[spoil.__name__ for spoil, _ in SPOILS])
def test_verify_refuses_a_spoiled_release(release, spoil, message):
    client, manifest, key, public = release
    spoil(client, manifest, key)
    verified = run("verify", "--public-key", public, manifest, client)
    assert verified.returncode == 1
    assert message in verified.stderr.decode("utf-8")


def test_sign_refuses_what_verify_would_refuse(client, tmp_path):
    key = tmp_path / "key.pem"
    assert run("keygen", key).returncode == 0
    manifest = tmp_path / "manifest.txt"
    manifest.write_bytes(run("generate", client, "--no-hash").stdout)
    signed = run("sign", "--key", key, manifest)
    assert signed.returncode == 1 and b"no sha256" in signed.stderr
    assert not (tmp_path / "manifest.txt.sig").exists()


def test_keygen_writes_a_private_key_and_never_overwrites_it(tmp_path):
    key = tmp_path / "key.pem"
    made = run("keygen", key)
    assert made.returncode == 0
    assert os.stat(key).st_mode & 0o777 == 0o600
    assert b"PRIVATE KEY" in key.read_bytes()
    public = run("pubkey", key).stdout.decode().strip()
    # What to paste into the build, spelled out.
    shown = made.stdout.decode().splitlines()
    assert shown[:2] == [f"public key: {public}", f"fingerprint: {fingerprint(public)}"]
    assert f"  cmake ... -DORVEX_MANIFEST_PUBLIC_KEYS={public}" in shown
    assert f"  ./dev release --url https://HOST/downloads/Orvex/ --keys {public}" in shown
    again = run("keygen", key)
    assert again.returncode == 1 and b"exists already" in again.stderr
    assert run("pubkey", key).stdout.decode().strip() == public


@pytest.mark.parametrize("make_key", [
    ["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-out"],
    ["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out"],
], ids=["ecparam", "genpkey"])
def test_openssl_keys_work_for_pubkey_sign_and_verify(client, tmp_path, make_key):
    key = tmp_path / "openssl-key.pem"
    subprocess.run(make_key + [str(key)], check=True, capture_output=True, timeout=60)
    public_der = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-outform", "DER"],
                                check=True, stdout=subprocess.PIPE, timeout=60).stdout
    public = run("pubkey", key).stdout.decode().strip()
    assert public == public_der[-64:].hex()  # the DER key ends with the uncompressed point 04 X Y

    manifest = client / "manifest.txt"
    assert run("generate", client, "-o", manifest).returncode == 0
    signed = run("sign", "--key", key, manifest)
    assert signed.returncode == 0, signed.stderr
    raw = (client / "manifest.txt.sig").read_bytes()
    (tmp_path / "sig.der").write_bytes(utils.encode_dss_signature(int.from_bytes(raw[:32], "big"),
                                                                  int.from_bytes(raw[32:], "big")))
    (tmp_path / "public.pem").write_bytes(subprocess.run(
        ["openssl", "pkey", "-in", str(key), "-pubout"], check=True, stdout=subprocess.PIPE, timeout=60).stdout)
    by_openssl = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(tmp_path / "public.pem"),
                                 "-signature", str(tmp_path / "sig.der"), str(manifest)], capture_output=True, timeout=60)
    assert by_openssl.returncode == 0, by_openssl.stdout + by_openssl.stderr
    verified = run("verify", "--public-key", public, manifest, client)
    assert verified.returncode == 0, verified.stderr


def test_sign_with_several_keys_and_verify_names_the_signers(release, tmp_path):
    client, manifest, key, public = release
    second = tmp_path / "second.pem"
    second_public = make_key(second)
    stranger_public = make_key(tmp_path / "stranger.pem")
    signed = run("sign", "--key", key, "--key", second, manifest)
    assert signed.returncode == 0, signed.stderr
    signatures = (client / "manifest.txt.sig").read_bytes()
    assert len(signatures) == 128
    data = manifest.read_bytes()
    for number, public_hex in enumerate([public, second_public]):
        point = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b"\x04" + bytes.fromhex(public_hex))
        r, s = signatures[number * 64:number * 64 + 32], signatures[number * 64 + 32:number * 64 + 64]
        point.verify(utils.encode_dss_signature(int.from_bytes(r, "big"), int.from_bytes(s, "big")), data,
                     ec.ECDSA(hashes.SHA256()))

    # A launcher that knows only the new key, one that knows both, one that knows neither.
    only_new = run("verify", "--public-key", second_public, manifest)
    assert only_new.returncode == 0, only_new.stderr
    assert only_new.stdout.decode().splitlines()[:2] == [
        "signature 1: by none of the given keys", f"signature 2: key {fingerprint(second_public)}"]
    both = run("verify", "--public-key", f"{public},{second_public}", manifest)
    assert both.stdout.decode().splitlines()[:2] == [
        f"signature 1: key {fingerprint(public)}", f"signature 2: key {fingerprint(second_public)}"]
    neither = run("verify", "--public-key", stranger_public, manifest)
    assert neither.returncode == 1
    assert b"no signature matches this manifest and any given key" in neither.stderr

    nine = [key] * 9
    too_many = run("sign", *[arg for path in nine for arg in ("--key", path)], manifest)
    assert too_many.returncode == 1 and b"at most 8 keys" in too_many.stderr
    assert run("sign", "--key", key, "--key", key, manifest).stderr.endswith(b"the same key is given twice\n")


@pytest.mark.parametrize("size", [0, 63, 65, 576])
def test_verify_refuses_a_signature_file_of_a_malformed_length(release, size):
    client, manifest, key, public = release
    one = (client / "manifest.txt.sig").read_bytes()
    (client / "manifest.txt.sig").write_bytes((one * 10)[:size])
    verified = run("verify", "--public-key", public, manifest)
    assert verified.returncode == 1
    assert f"the signature file has {size} bytes, not 64 (r then s) per signature, 1 to 8 of them" in verified.stderr.decode()


def test_verify_shows_the_expiry_and_warns_within_the_given_days(client, tmp_path):
    key = tmp_path / "key.pem"
    public = make_key(key)
    manifest = client / "manifest.txt"
    assert run("generate", client, "-o", manifest, "--expires", "10", "--version", "12").returncode == 0
    assert run("sign", "--key", key, manifest).returncode == 0
    calm = run("verify", "--public-key", public, "--warn-days", "9", manifest)
    assert calm.returncode == 0, calm.stderr
    assert "version: 12" in calm.stdout.decode().splitlines()
    assert re.search(r"^expires: 20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ, 10\.0 days left$", calm.stdout.decode(), re.M)
    alarmed = run("verify", "--public-key", public, "--warn-days", "11", manifest)
    assert alarmed.returncode == 3, alarmed.stderr
    assert b"expires within 11 days" in alarmed.stderr
    # A broken signature that also expires soon is the broken one: monitoring must not take it for a reminder.
    signature = Path(str(manifest) + ".sig")
    signature.write_bytes(bytes([signature.read_bytes()[0] ^ 1]) + signature.read_bytes()[1:])
    broken = run("verify", "--public-key", public, "--warn-days", "11", manifest)
    assert broken.returncode == 1
    assert b"the signature does not match this manifest and key" in broken.stderr
    assert b"expires within" not in broken.stderr
    shown = run("verify", "--help").stdout.decode()
    assert "exit 3 when the manifest expires within N days" in " ".join(shown.split())


def test_sign_warns_without_an_expiry(client, tmp_path):
    key = tmp_path / "key.pem"
    make_key(key)
    manifest = client / "manifest.txt"
    assert run("generate", client, "-o", manifest).returncode == 0
    signed = run("sign", "--key", key, manifest)
    assert signed.returncode == 0
    assert b"warning: " + bytes(manifest) + b" has no #expires line" in signed.stderr
    dated = tmp_path / "dated.txt"
    dated.write_bytes(b"#expires=2099-01-01T00:00:00Z\n" + manifest.read_bytes())
    assert b"warning" not in run("sign", "--key", key, dated).stderr


def test_a_byte_order_mark_is_refused_by_sign_check_and_verify(release):
    client, manifest, key, public = release
    manifest.write_bytes(b"\xef\xbb\xbf" + manifest.read_bytes())
    why = "begins with a UTF-8 byte-order mark: the launcher reads the mark as part of the first line"
    signed = run("sign", "--key", key, manifest)
    assert signed.returncode == 1 and why in signed.stderr.decode()
    checked = run("check", manifest, client)
    assert checked.returncode == 1 and f"error: the manifest: {why}" in checked.stdout.decode()
    verified = run("verify", "--public-key", public, manifest)
    assert verified.returncode == 1 and why in verified.stderr.decode()


def test_generate_never_begins_with_a_byte_order_mark(tmp_path):
    folder = tmp_path / "client"
    folder.mkdir()
    (folder / "\ufeffa.txt").write_bytes(b"a")
    made = run("generate", folder)
    assert made.returncode == 0, made.stderr
    assert made.stdout.startswith(b"#version=")


RENEW_CASES = {
    # (manifest, what is expected in place of its #expires line or where one goes)
    "lf": b"# Orvex 2\n#version=5\n#expires=2020-01-01T00:00:00Z\na|1 sha256=" + b"a" * 64 + b"\n",
    "crlf-and-trailing-spaces": b"# Orvex 2\r\n#expires=2020-01-01T00:00:00Z  \r\nb |2  \r\nc|3",
    "none-yet": b"# Orvex 2\n# more\nx|1\n#a late comment\n",
    "crlf-none-yet": b"# Orvex 2\r\n#version=5\r\nx|1 sha256=" + b"a" * 64 + b"\r\n",
}


@pytest.mark.parametrize("name", RENEW_CASES)
def test_renew_rewrites_only_the_expiry_line(tmp_path, name):
    before = RENEW_CASES[name]
    manifest = tmp_path / "manifest.txt"
    manifest.write_bytes(before)
    renewed = run("renew", "--expires", "90", manifest)
    assert renewed.returncode == 0, renewed.stderr
    after = manifest.read_bytes()
    new_line = re.search(rb"#expires=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)", after)
    moment = datetime.datetime.strptime(new_line.group(1).decode(), "%Y-%m-%dT%H:%M:%SZ")
    assert abs((moment - datetime.datetime.utcnow()).total_seconds() - 90 * 86400) < 120
    if name == "none-yet":
        assert after == b"# Orvex 2\n# more\n" + new_line.group(0) + b"\nx|1\n#a late comment\n"
    elif name == "crlf-none-yet":  # the added line ends as the file's lines do
        assert after == b"# Orvex 2\r\n#version=5\r\n" + new_line.group(0) + b"\r\nx|1 sha256=" + b"a" * 64 + b"\r\n"
    else:
        assert after == re.sub(rb"#expires=[0-9TZ:-]+", new_line.group(0), before)
    assert b"sign it again" in renewed.stderr


def test_renewed_release_signs_and_verifies(release):
    client, manifest, key, public = release
    assert run("renew", "--expires", "60", manifest).returncode == 0
    assert run("verify", "--public-key", public, manifest).returncode == 1  # the old signature is spent
    assert run("sign", "--key", key, manifest).returncode == 0
    verified = run("verify", "--public-key", public, manifest, client)
    assert verified.returncode == 0, verified.stderr
    assert ", 60.0 days left" in verified.stdout.decode()


def findings_of(output: bytes):
    """(level, subject, text) of each finding line."""
    found = []
    for line in output.decode("utf-8").splitlines():
        match = re.fullmatch(r"(error|warning): (.*?): (.*)", line)
        if match:
            found.append(match.groups())
    return found


MISSING = "listed but missing from the folder, so every player's run fails at this file; regenerate the manifest or fix the file"
DEFAULT_FOLDER = "under the default install folder C:\\Users\\<20-char user name>\\AppData\\Local\\Programs\\Orvex\\"
LONG_195 = "d/" + "a" * 189 + ".bin"   # its part file is exactly 259 characters there
LONG_196 = "d/" + "a" * 190 + ".bin"
LONG_FOR_ALL = "d/" + "a" * 209 + ".bin"  # 260 even under C:\Users\u\...
SKIPPED = "so players never get it; rename it"
REFUSED = "so every player's run fails at this file; rename it"
OWN_NAME = ("the launcher keeps its own files under this name (its install record, its temporary files, or the copy of "
            "itself it sets aside while it updates itself) and skips the entry, so players never get it; rename it")


class Alone(bytes):
    """A whole manifest, not a line added to the client's listing."""


# (manifest line(s) added to a correct listing of the client, the subject, its findings as (level, text))
CHECK_CASES = [
    (b"Orvex.exe|21", "Orvex.exe", [("error", "listed with 21 bytes, the file has 20, so every player's run fails at "
                                              "this file; regenerate the manifest or fix the file")]),
    (b"ghost.bin|5", "ghost.bin", [("error", MISSING)]),
    (b"ui/ui.pak|7 sha256=" + b"0" * 64, "ui/ui.pak",
     [("error", "listed with sha256 " + "0" * 64 + ", the file has " + sha(b"p" * 7) +
       ", so every player's run fails at this file; regenerate the manifest or fix the file")]),
    (Alone(b"# only a comment\n\nno bar here"), "the manifest",
     [("error", f"no usable line, so the launcher fails with \"{EMPTY_LIST_ERROR}\"; regenerate it")]),
    (b"#expires=2020-01-01T00:00:00Z", "the manifest",
     [("error", "expired at 2020-01-01T00:00:00Z, launchers refuse it; renew --expires DAYS, sign and publish")]),
    (b"#expires=2030-01-01\n#expires=2031-01-01T00:00:00Z", "the manifest",
     [("error", "more than one #expires= line, so keyed launchers refuse it; regenerate it or fix the line")]),
    (b"#version=1.2", "the manifest",
     [("error", "#version=1.2: not of the form #version=<decimal number>, so keyed launchers refuse it; "
                "regenerate it or fix the line")]),
    # One above the largest number launchers read (2**64 - 1).
    (b"#version=18446744073709551616", "the manifest",
     [("error", "#version=18446744073709551616: larger than 18446744073709551615, the largest number launchers "
                "read, so keyed launchers refuse it; regenerate it or fix the line")]),
    # 21 digits that make 1: launchers read at most 20 digits, leading zeros included.
    (b"#version=000000000000000000001", "the manifest",
     [("error", "#version=000000000000000000001: more than 20 digits, which launchers do not read, so keyed launchers "
                "refuse it; regenerate it or fix the line")]),
    (b"", "maps/Город.map", [("warning", "in the folder but not listed: players never get it; regenerate the manifest "
                                         "if they need it")]),
    (b"bad\xff.bin|1", "bad\ufffd.bin", [("error", "not valid UTF-8: the launcher asks the server for another name, so "
                                                   "every player's run fails at this file; rename it"), ("error", MISSING)]),
    (b"../x.dll|1", "../x.dll", [("error", f"the launcher skips it (the path has a '..' segment), {SKIPPED}")]),
    (b"a/.. /b|1", "a/.. /b", [("error", f"the launcher skips it (the path has a '..' segment), {SKIPPED}")]),
    (b"C:/x.dll|1", "C:/x.dll", [("error", f"the launcher skips it (the path contains ':'), {SKIPPED}")]),
    (b"a\x01b|1", "a\x01b", [("error", f"the launcher skips it (the path contains the control character U+0001), {SKIPPED}")]),
    (b"bin/Con.dll|1", "bin/Con.dll",
     [("error", f"the launcher skips it (the path has the segment 'Con.dll', a Windows device name), {SKIPPED}")]),
    ("COM¹ .txt|1".encode(), "COM¹ .txt",
     [("error", f"the launcher skips it (the path has the segment 'COM¹ .txt', a Windows device name), {SKIPPED}")]),
    (b"z" * 32768 + b"|1", "z" * 32768,
     [("error", f"the launcher skips it (the path is longer than 32767 characters), {SKIPPED}")]),
    (b"why?.txt|1", "why?.txt", [("error", f"Windows refuses '?' in a file name, {REFUSED}"), ("error", MISSING)]),
    (b"tools/a|b*.bin|1", "tools/a|b*.bin", [("error", f"Windows refuses '*' '|' in a file name, {REFUSED}"),
                                             ("error", MISSING)]),
    (b"<q>.txt|1", "<q>.txt", [("error", f"Windows refuses '<' '>' in a file name, {REFUSED}"), ("error", MISSING)]),
    (b"orvex-launcher.State|1", "orvex-launcher.State", [("error", OWN_NAME), ("error", MISSING)]),
    (b"Orvex-Launcher.exe.old.|1", "Orvex-Launcher.exe.old.", [("error", OWN_NAME), ("error", MISSING)]),
    # The launcher's temporary files take this ending in any folder.
    (b"data/pack.bin.part.Orvex-Tmp|1", "data/pack.bin.part.Orvex-Tmp", [("error", OWN_NAME), ("error", MISSING)]),
    # Only the install folder's own top level is the launcher's.
    (b"saves/Orvex-Launcher.state|1", "saves/Orvex-Launcher.state", [("error", MISSING)]),
    (b'"q".txt|1', '"q".txt', [("error", f"Windows refuses '\"' in a file name, {REFUSED}"), ("error", MISSING)]),
    # Escaped in the file's URL by the launcher, and a fine name on Windows: nothing to say but that it is missing.
    (b"a%20b.txt|1", "a%20b.txt", [("error", MISSING)]),
    (b"notes#1.txt|1", "notes#1.txt", [("error", MISSING)]),
    (b"docs./a.txt|1", "docs./a.txt", [("warning", "the segment 'docs.' ends in a dot or space, which Windows drops: "
                                                   "players get 'docs'; rename it"), ("error", MISSING)]),
    (b"a.txt |1", "a.txt ", [("warning", "the segment 'a.txt ' ends in a dot or space, which Windows drops: players "
                                         "get 'a.txt'; rename it"), ("error", MISSING)]),
    (b"ui\\x.txt|1", "ui\\x.txt", [("warning", "'\\' separates folders on Windows: players get 'ui/x.txt'; rename it"),
                                   ("error", MISSING)]),
    (b"orvex.EXE|20", "orvex.EXE", [("error", "names the same Windows file as Orvex.exe (case, trailing dots and spaces "
                                              "ignored): the launcher installs only the first listed, never this one; "
                                              "rename one of them")]),
    (b"x.bin|+5", "x.bin", [("warning", "the size field '+5' is not a plain decimal size (the launcher reads 5, no hash); "
                                        "regenerate the manifest"), ("error", MISSING)]),
    (b"x.bin|5 sha256=abc", "x.bin", [("warning", "the size field '5 sha256=abc' is not a plain decimal size (the "
                                                  "launcher reads 5, no hash); regenerate the manifest"), ("error", MISSING)]),
    (LONG_195.encode() + b"|1", LONG_195, [("error", MISSING)]),
    (LONG_196.encode() + b"|1", LONG_196,
     [("warning", f"its part file takes 260 characters {DEFAULT_FOLDER}, over 259: the run fails there for players whose "
                  "user name has more than 19 characters; shorten the path by 1 characters"), ("error", MISSING)]),
    (LONG_FOR_ALL.encode() + b"|1", LONG_FOR_ALL,
     [("error", "its part file takes 260 characters under the default install folder even for a one-letter user name, "
                "over 259: the run fails there for every player who keeps that folder; shorten the path by 1 characters"),
      ("error", MISSING)]),
]


@pytest.mark.parametrize("extra, subject, findings", CHECK_CASES, ids=[case[1][:24] for case in CHECK_CASES])
def test_check_names_what_the_launcher_or_windows_trips_over(client, tmp_path, extra, subject, findings):
    """Each case lists the client correctly apart from its subject, then adds its own line."""
    listed = [f"{path}|{len(data)}\n".encode("utf-8") for path, data in CLIENT.items() if path != subject]
    manifest = tmp_path / "manifest.txt"
    manifest.write_bytes(extra if isinstance(extra, Alone) else b"".join(listed) + extra + b"\n")
    checked = run("check", manifest, client)
    found = findings_of(checked.stdout)
    assert [(level, text) for level, about, text in found if about == subject] == findings
    assert checked.returncode == (1 if any(level == "error" for level, _, _ in found) else 0)
    errors = sum(level == "error" for level, _, _ in found)
    last = checked.stdout.decode("utf-8").splitlines()[-1]
    listed = len(parse_manifest(manifest.read_bytes()))
    assert last == (f"{errors} error(s), {len(found) - errors} warning(s)" if errors else
                    f"no errors, {len(found)} warning(s): {listed} files, 0.0 MiB")


def test_check_reports_a_skipped_name_once_and_a_top_level_hash_name_as_never_installed(client, tmp_path):
    """Also: a '.part' file the manifest lists is the client's own, no launcher's leftover."""
    (client / "CON.txt").write_bytes(b"c")
    (client / "patch.part").write_bytes(b"pp")
    (client / "#readme.txt").write_bytes(b"r")
    (client / "docs").mkdir()
    (client / "docs" / "#1.txt").write_bytes(b"1")
    listed = [f"{path}|{len(data)}\n" for path, data in CLIENT.items()] + ["CON.txt|1\n", "docs/#1.txt|1\n",
                                                                         "patch.part|2\n"]
    manifest = tmp_path / "manifest.txt"
    manifest.write_text("".join(listed) + "#readme.txt|1\n", encoding="utf-8")
    checked = run("check", manifest, client)
    assert checked.returncode == 1
    assert findings_of(checked.stdout) == [
        ("error", "CON.txt", f"the launcher skips it (the path has the segment 'CON.txt', a Windows device name), {SKIPPED}"),
        ("error", "#readme.txt", "a manifest line that begins with '#' is a comment, so the launcher never installs "
                                 "this file; rename it"),
    ]


def test_check_counts_the_listed_bytes_when_clean(client, tmp_path):
    (client / "data.bin").write_bytes(b"d" * (3 * 1024 * 1024))
    manifest = tmp_path / "manifest.txt"
    assert run("generate", client, "-o", manifest).returncode == 0
    checked = run("check", manifest, client)
    assert (checked.returncode, checked.stdout) == (0, b"clean: 6 files, 3.0 MiB\n")


def test_generate_names_every_problem_in_one_pass_and_writes_nothing(client, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"a file of the publisher's, not of the client")
    bad = {"why?.txt": b"q", "#notes.txt": b"n", "bin/aux.dll": b"x", "ORVEX.exe": b"o", "star*.txt": b"s"}
    # Sorted by code point, ORVEX.exe comes first: the client's own Orvex.exe is then the duplicate.
    fine = {"a%20b.txt": b"p", "sub/#1.txt": b"h", "docs./a.txt": b"d", "solo.part": b"s"}
    for path, data in {**bad, **fine}.items():
        (client / path).parent.mkdir(parents=True, exist_ok=True)
        (client / path).write_bytes(data)
    (client / "link.txt").symlink_to(outside)
    (client / "linked-folder").symlink_to(tmp_path, target_is_directory=True)
    os.mkfifo(client / "pipe")
    Path(os.fsdecode(bytes(client) + b"/bad\xff.bin")).write_bytes(b"b")  # a Latin-1 name from an old archive
    output = tmp_path / "manifest.txt"
    made = run("generate", client, "-o", output)
    assert made.returncode == 1
    assert not output.exists()
    found = findings_of(made.stderr)
    assert sorted((level, subject) for level, subject, _ in found) == sorted(
        [("error", path) for path in [*bad, "link.txt", "linked-folder", "pipe", "bad\ufffd.bin"] if path != "ORVEX.exe"] +
        [("error", "Orvex.exe")] +
        [("warning", "docs./a.txt"), ("warning", "solo.part")])
    by_subject = {subject: text for _, subject, text in found}
    assert by_subject["link.txt"] == (f"a symbolic link (to {outside}), not followed, so players never get it; put the "
                                      "file itself there (cp -L) or remove the link")
    assert by_subject["Orvex.exe"].startswith("names the same Windows file as ORVEX.exe")
    assert by_subject["pipe"] == "not a regular file, so players never get it; remove it"
    assert by_subject["bad\ufffd.bin"] == "the name is not valid UTF-8, which a manifest cannot carry; rename it"
    assert made.stderr.decode().splitlines()[-1] == "orvex-manifest: generate: 9 error(s), 2 warning(s): no manifest written"

    # With the errors mended, the warnings stand and the manifest lists neither the link nor its target.
    for path in bad:
        (client / path).unlink()
    for path in ("link.txt", "linked-folder", "pipe", os.fsdecode(b"bad\xff.bin")):
        (client / path).unlink()
    made = run("generate", client, "-o", output)
    assert made.returncode == 0, made.stderr
    listed = [entry[0] for entry in parse_manifest(output.read_bytes())]
    assert listed == sorted([*CLIENT, "a%20b.txt", "sub/#1.txt", "docs./a.txt"])
    # bin/ held only bin/aux.dll: a folder players would never get.
    assert ("warning", "bin/", "an empty folder: a manifest lists files only, so players never get it; put a file in "
                               "it if the client needs it, or remove it") in findings_of(made.stderr)
    assert made.stderr.decode().splitlines()[-1] == "no errors, 3 warning(s): 8 files, 0.0 MiB"


# ---- publish -------------------------------------------------------------------------------------

IN_CREATE, IN_MOVED_TO, IN_CLOSE_WRITE, IN_ISDIR, IN_NONBLOCK = 0x100, 0x80, 0x8, 0x40000000, 0o4000
IN_MODIFY = 0x2


class Watcher:
    """Records, through inotify, in the order the kernel saw them, the names that appear in a folder
    tree (created, or renamed into place) and the writes to them; it watches every folder as it
    appears. Read with events() once the writer is done: no event is lost while it waits in the
    kernel's queue. A folder made during the run is watched once its creation is read, and what it
    holds by then is recorded as found, never as renamed into place."""

    def __init__(self, root: Path):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK)
        assert self.fd >= 0, ctypes.get_errno()
        self.root, self.folders, self.seen = root, {}, []
        self._watch_new(root)

    def _watch(self, folder: Path):
        number = self.libc.inotify_add_watch(self.fd, str(folder).encode(), IN_CREATE | IN_MOVED_TO | IN_MODIFY)
        assert number >= 0, ctypes.get_errno()
        self.folders[number] = folder

    def _watch_new(self, folder: Path):
        self._watch(folder)
        for entry in sorted(folder.iterdir()):
            if entry.is_dir():
                self._watch_new(entry)
            else:
                self.seen.append(("found", entry.relative_to(self.root).as_posix()))

    def poll(self):
        while True:
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return
            at = 0
            while at < len(data):
                number, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                path = self.folders[number] / name
                if mask & IN_ISDIR:
                    self._watch_new(path)
                    continue
                kind = "moved" if mask & IN_MOVED_TO else "created" if mask & IN_CREATE else "written"
                self.seen.append((kind, path.relative_to(self.root).as_posix()))

    def close(self):
        os.close(self.fd)


def run_watched(watcher, *args):
    """Runs the tool while the watcher reads its events, so that folders it makes are watched."""
    process = subprocess.Popen([sys.executable, str(TOOL), *map(str, args)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    while process.poll() is None:
        watcher.poll()
        time.sleep(0.001)
    watcher.poll()
    out, err = process.communicate()
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def appearance_order(seen):
    """The names that appeared under their own name, in order, and every name written in place."""
    final = [path for kind, path in seen if kind == "moved" and ".orvex-publishing" not in path]
    in_place = {path for kind, path in seen if ".orvex-publishing" not in path and kind != "moved"}
    return final, in_place


def make_release(folder, files, key, version):
    for path, data in files.items():
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_bytes(data)
    assert run("generate", folder, "-o", folder / "manifest.txt", "--expires", "30", "--version", version).returncode == 0
    assert run("sign", "--key", key, folder / "manifest.txt").returncode == 0


RELEASE_1 = {"Orvex.exe": b"MZ one", "ui/ui.pak": b"u" * 4096, "data/packs/old.bin": b"o" * 2 * 1024 * 1024,
             "maps/Город.map": b"m" * 300}
RELEASE_2 = {"Orvex.exe": b"MZ two", "ui/ui.pak": b"u" * 4096, "data/packs/new.bin": b"n" * 3 * 1024 * 1024,
             "maps/Город.map": b"M" * 300, "settings/client.config": b"volume=5\n"}


def test_publish_puts_every_file_in_place_before_the_signature_and_the_manifest_last(tmp_path):
    key = tmp_path / "key.pem"
    make_key(key)
    docroot = tmp_path / "www"
    # The server's folders are there already, so that the watcher sees every file event in them
    # from the start (one made by publish is watched only once its creation has been read, which
    # may be after its file was renamed there); the other tests have publish make the folders.
    for folder in ("data/packs", "ui", "maps", "settings"):
        (docroot / folder).mkdir(parents=True)
    watcher = Watcher(docroot)
    try:
        for number, files in enumerate([RELEASE_1, RELEASE_2], 1):
            release = tmp_path / f"release{number}"
            make_release(release, files, key, str(number))
            watcher.seen.clear()
            published = run_watched(watcher, "publish", release, docroot)
            assert published.returncode == 0, published.stderr
            final, in_place = appearance_order(watcher.seen)
            # Each changed file appears whole under its name (renamed there, never written there),
            # all of them before the signature, the manifest last.
            changed = sorted(path for path, data in files.items() if number == 1 or RELEASE_1.get(path) != data)
            assert sorted(final[:-2]) == changed
            assert final[-2:] == ["manifest.txt.sig", "manifest.txt"]
            assert in_place == set()
            for path, data in files.items():
                assert (docroot / path).read_bytes() == data
            assert (docroot / "manifest.txt").read_bytes() == (release / "manifest.txt").read_bytes()
    finally:
        watcher.close()
    assert published.stdout.decode().splitlines() == [
        "published 5 files (4 written, 1 unchanged), then manifest.txt.sig, then manifest.txt",
        *[f"purge: {path} (its bytes changed under the same name: purge it from every cache in front)"
          for path in ["Orvex.exe", "maps/Город.map", "manifest.txt.sig", "manifest.txt"]],
        "stale: data/packs/old.bin (no release lists it any longer)",
        "1 stale file(s): --delete-stale removes them"]
    assert not [path for path in docroot.rglob("*") if ".orvex-publishing" in path.name]


def test_publish_puts_the_deltas_before_their_index_and_the_index_before_the_pair(tmp_path):
    key = tmp_path / "key.pem"
    make_key(key)
    docroot = tmp_path / "www"
    for folder in ("data", "ui", "deltas"):
        (docroot / folder).mkdir(parents=True)
    big = random.Random(24).randbytes(1 << 20)
    first = {"Orvex.exe": b"MZ one", "ui/ui.pak": b"u" * 4096, "data/big.bin": big}
    second = {"Orvex.exe": b"MZ two", "ui/ui.pak": b"u" * 4096, "data/big.bin": big[:5000] + b"new" + big[5003:]}
    make_release(tmp_path / "release1", first, key, "1")
    assert run("publish", tmp_path / "release1", docroot).returncode == 0
    release = tmp_path / "release2"
    make_release(release, second, key, "2")
    made = run("delta", tmp_path / "release1", release, release)
    assert made.returncode == 0, made.stderr
    deltas = sorted(f"deltas/{path.name}" for path in (release / "deltas").iterdir())
    assert [Path(delta).suffix for delta in deltas] == [".delta", ".delta2"]  # one pair, both versions
    watcher = Watcher(docroot)
    try:
        watcher.seen.clear()  # what the first release left there
        published = run_watched(watcher, "publish", release, docroot)
        assert published.returncode == 0, published.stderr
        final, in_place = appearance_order(watcher.seen)
    finally:
        watcher.close()
    # Every file and delta, then the index that names the deltas, then the signature, the manifest last.
    assert sorted(final[:-3]) == sorted(["Orvex.exe", "data/big.bin", *deltas])
    assert final[-3:] == ["deltas.txt", "manifest.txt.sig", "manifest.txt"]
    assert in_place == set()


def changed_after_generate(release):
    (release / "maps/Город.map").write_bytes(b"X" * 300)


def removed_after_generate(release):
    (release / "data/packs/new.bin").unlink()


def expired_release(release):
    manifest = release / "manifest.txt"
    manifest.write_bytes(re.sub(rb"#expires=[0-9TZ:-]+", b"#expires=2020-01-01T00:00:00Z", manifest.read_bytes()))


@pytest.mark.parametrize("spoil, message", [
    (changed_after_generate, "maps/Город.map: listed with sha256"),
    (removed_after_generate, "data/packs/new.bin: listed but missing from"),
    (expired_release, "the manifest expired at 2020-01-01T00:00:00Z: renew --expires DAYS and sign it first"),
], ids=["changed", "removed", "expired"])
def test_publish_of_a_release_that_does_not_match_its_manifest_changes_nothing(tmp_path, spoil, message):
    key = tmp_path / "key.pem"
    make_key(key)
    docroot = tmp_path / "www"
    docroot.mkdir()
    release = tmp_path / "release"
    make_release(release, RELEASE_1, key, "1")
    assert run("publish", release, docroot).returncode == 0
    before = {path: path.read_bytes() if path.is_file() else None for path in docroot.rglob("*")}

    second = tmp_path / "release2"
    make_release(second, RELEASE_2, key, "2")
    spoil(second)
    published = run("publish", second, docroot)
    assert published.returncode == 1
    assert message in published.stderr.decode()
    assert {path: path.read_bytes() if path.is_file() else None for path in docroot.rglob("*")} == before


def test_publish_deletes_stale_files_only_when_asked(tmp_path):
    key = tmp_path / "key.pem"
    make_key(key)
    docroot = tmp_path / "www"
    docroot.mkdir()
    for number, files in enumerate([RELEASE_1, RELEASE_2], 1):
        release = tmp_path / f"release{number}"
        make_release(release, files, key, str(number))
        assert run("publish", release, docroot).returncode == 0
    deleted = run("publish", tmp_path / "release2", docroot, "--delete-stale")
    assert deleted.returncode == 0, deleted.stderr
    assert deleted.stdout.decode().splitlines() == [
        "published 5 files (0 written, 5 unchanged), then manifest.txt.sig, then manifest.txt",
        "deleted stale: data/packs/old.bin"]
    served = sorted(path.relative_to(docroot).as_posix() for path in docroot.rglob("*"))
    assert served == sorted({*RELEASE_2, "manifest.txt", "manifest.txt.sig", "data", "data/packs", "ui", "maps",
                             "settings"})
