"""The publisher's tool, tools/orvex-manifest: it reads manifests as the launcher does (the shared case
table), a release it makes and signs verifies, every kind of tampering fails verification, keys
made by openssl work, and check names what the launcher or Windows will trip over."""
import datetime
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

from harness.texts import EMPTY_LIST_ERROR

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "orvex-manifest"
CASES = json.loads((ROOT / "tests" / "cases" / "manifest.json").read_text(encoding="utf-8"))


def load_tool():
    loader = importlib.machinery.SourceFileLoader("orvex_manifest", str(TOOL))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


rules = load_tool()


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
    assert [list(entry) for entry in rules.parse_manifest(data)] == case["entries"]


@cases("safe_path")
def test_safe_path_cases(case):
    assert (rules.unsafe_reason(case_path(case["path"])) is None) == case["safe"]


@cases("same_local_file")
def test_same_local_file_cases(case):
    assert rules.same_local_file(case["a"], case["b"]) == case["same"]


@cases("expires")
def test_expires_cases(case):
    now = datetime.datetime.strptime(case["now"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    try:
        moment = rules.read_expiry(case["text"].encode("utf-8"))
    except rules.ReleaseError:
        judged = "malformed"
    else:
        judged = "expired" if moment is not None and now > moment else "valid"
    assert judged == case["expiry"]


@pytest.mark.parametrize("command", ["generate", "keygen", "pubkey", "sign", "verify", "check"])
def test_every_subcommand_runs_as_it_is_and_explains_itself(command):
    shown = subprocess.run([str(TOOL), command, "--help"], stdout=subprocess.PIPE, timeout=60)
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
    made = run("generate", client, "--no-hash", "--comment", "Orvex 1.0")
    assert made.returncode == 0, made.stderr
    assert made.stdout.decode("utf-8") == ("# Orvex 1.0\nOrvex.exe|20\nmaps/Город.map|64\n"
                                           "settings/client.config|0\nui/a-b.txt|2\nui/ui.pak|7\n")


@pytest.fixture
def release(client, tmp_path):
    """A signed release: (client folder, manifest path, key path, public key hex)."""
    manifest = client / "manifest.txt"
    made = run("generate", client, "-o", manifest, "--expires", "30", "--comment", "Orvex 1.4.2")
    assert made.returncode == 0, made.stderr
    key = tmp_path / "release-key.pem"
    made_key = run("keygen", key)
    assert made_key.returncode == 0, made_key.stderr
    signed = run("sign", "--key", key, manifest)
    assert signed.returncode == 0, signed.stderr
    return client, manifest, key, made_key.stdout.decode().strip()


def test_generated_release_lists_hashes_verifies_and_checks_clean(release):
    client, manifest, key, public = release
    lines = manifest.read_text(encoding="utf-8").splitlines()
    assert lines[0] == "# Orvex 1.4.2"
    assert lines[1].startswith("#expires=20") and lines[1].endswith("Z") and len(lines[1]) == len("#expires=") + 20
    assert lines[2:] == [f"{path}|{len(CLIENT[path])} sha256={sha(CLIENT[path])}" for path in sorted(CLIENT)]
    assert len((client / "manifest.txt.sig").read_bytes()) == 64
    assert run("pubkey", key).stdout.decode().strip() == public
    verified = run("verify", "--public-key", public, manifest, client)
    assert verified.returncode == 0, verified.stderr
    checked = run("check", manifest, client)
    assert (checked.returncode, checked.stdout) == (0, b"")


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
    resign(client, manifest, key, b"#expires=2020-01-01T00:00:00Z\n" + manifest.read_bytes().split(b"\n", 2)[2])


def unhashed_entry(client, manifest, key):
    data = manifest.read_bytes()
    line = data.split(b"\n")[2]
    resign(client, manifest, key, data.replace(line, line.split(b" ")[0]))


SPOILS = [
    (tamper_file, "ui/ui.pak: listed with sha256 " + sha(b"p" * 7) + ", the file has " + sha(b"q" * 7)),
    (tamper_manifest, "the signature does not match this manifest and key"),
    (signature_of_another_manifest, "the signature does not match this manifest and key"),
    (another_key, "the signature does not match this manifest and key"),
    (short_signature, "the signature has 63 bytes, not 64"),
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
    again = run("keygen", key)
    assert again.returncode == 1 and b"exists already" in again.stderr
    assert run("pubkey", key).stdout == made.stdout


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


def test_generate_refuses_a_file_the_launcher_would_skip(client):
    (client / "bin").mkdir()
    (client / "bin" / "aux.dll").write_bytes(b"x")
    made = run("generate", client)
    assert made.returncode == 1
    assert "bin/aux.dll: the launcher would skip it" in made.stderr.decode("utf-8")


MISSING = "listed but missing from the folder"
PREFIX_NOTE = "under the default install folder C:\\Users\\<20-char user name>\\AppData\\Local\\Programs\\Orvex\\"
LONG_195 = "d/" + "a" * 189 + ".bin"   # its part file is exactly 259 characters there
LONG_196 = "d/" + "a" * 190 + ".bin"


class Alone(bytes):
    """A whole manifest, not a line added to the client's listing."""


CHECK_CASES = [
    (b"Orvex.exe|21", "Orvex.exe", ["listed with 21 bytes, the file has 20"]),
    (b"ghost.bin|5", "ghost.bin", [MISSING]),
    (b"ui/ui.pak|7 sha256=" + b"0" * 64, "ui/ui.pak", ["listed with sha256 " + "0" * 64 + ", the file has " + sha(b"p" * 7)]),
    (Alone(b"# only a comment\n\nno bar here"), "the manifest", [f"no usable line, so the launcher fails with \"{EMPTY_LIST_ERROR}\""]),
    (b"#expires=2020-01-01T00:00:00Z", "the manifest", ["expired at 2020-01-01T00:00:00Z, launchers refuse it"]),
    (b"#expires=2030-01-01\n#expires=2031-01-01T00:00:00Z", "the manifest", ["more than one #expires= line"]),
    (b"", "maps/Город.map", ["in the folder but not listed"]),
    (b"bad\xff.bin|1", "bad\ufffd.bin", ["not valid UTF-8", MISSING]),
    (b"../x.dll|1", "../x.dll", ["skipped by the launcher (the path has a '..' segment)"]),
    (b"a/.. /b|1", "a/.. /b", ["skipped by the launcher (the path has a '..' segment)"]),
    (b"C:/x.dll|1", "C:/x.dll", ["skipped by the launcher (the path contains ':')"]),
    (b"a\x01b|1", "a\x01b", ["skipped by the launcher (the path contains the control character U+0001)"]),
    (b"a\x00b|1", "a\x00b", ["skipped by the launcher (the path contains the control character U+0000)"]),
    (b"bin/Con.dll|1", "bin/Con.dll", ["skipped by the launcher (the path has the segment 'Con.dll', a Windows device name)"]),
    ("COM¹ .txt|1".encode(), "COM¹ .txt", ["skipped by the launcher (the path has the segment 'COM¹ .txt', a Windows device name)"]),
    (b"lpt0|1", "lpt0", ["skipped by the launcher (the path has the segment 'lpt0', a Windows device name)"]),
    (b"docs./a.txt|1", "docs./a.txt", ["the segment 'docs.' ends in a dot or space, which Windows drops", MISSING]),
    (b"a.txt |1", "a.txt ", ["the segment 'a.txt ' ends in a dot or space, which Windows drops", MISSING]),
    (b"a%20b.txt|1", "a%20b.txt", ["'%' starts an escape in the file's URL", MISSING]),
    (b"why?.txt|1", "why?.txt", ["'?' starts the query of the file's URL and cannot stand in a Windows name", MISSING]),
    (b"notes#1.txt|1", "notes#1.txt", ["'#' starts the fragment of the file's URL, so the server is asked for less", MISSING]),
    (b"tools/a|b.bin|1", "tools/a|b.bin", ["'|' cannot stand in a Windows name", MISSING]),
    (b"orvex.EXE|20", "orvex.EXE", ["names the same Windows file as Orvex.exe (case, trailing dots and spaces ignored)", MISSING]),
    (b"UI\\ui.pak.|7", "UI\\ui.pak.", ["the segment 'ui.pak.' ends in a dot or space, which Windows drops",
                                       "names the same Windows file as ui/ui.pak (case, trailing dots and spaces ignored)", MISSING]),
    (b"x.bin|+5", "x.bin", ["the size field '+5' is not a plain decimal size (the launcher reads 5, no hash)", MISSING]),
    (b"x.bin|5 kB", "x.bin", ["the size field '5 kB' is not a plain decimal size (the launcher reads 5, no hash)", MISSING]),
    (b"x.bin|5 sha256=abc", "x.bin", ["the size field '5 sha256=abc' is not a plain decimal size (the launcher reads 5, no hash)", MISSING]),
    (b"x.bin|99999999999999999999", "x.bin", ["the size field '99999999999999999999' is not a plain decimal size "
                                              "(the launcher reads 9223372036854775807, no hash)", MISSING]),
    (LONG_195.encode() + b"|1", LONG_195, [MISSING]),
    (LONG_196.encode() + b"|1", LONG_196, ["its part file passes 259 characters (260) " + PREFIX_NOTE, MISSING]),
    (b"z" * 32768 + b"|1", "z" * 32768, ["skipped by the launcher (the path is longer than 32767 characters)"]),
]


@pytest.mark.parametrize("extra, subject, findings", CHECK_CASES, ids=[case[1][:24] for case in CHECK_CASES])
def test_check_names_what_the_launcher_or_windows_trips_over(client, tmp_path, extra, subject, findings):
    """Each case lists the client correctly apart from its subject, then adds its own line."""
    listed = [f"{path}|{len(data)}\n".encode("utf-8") for path, data in CLIENT.items() if path != subject]
    manifest = tmp_path / "manifest.txt"
    manifest.write_bytes(extra if isinstance(extra, Alone) else b"".join(listed) + extra + b"\n")
    checked = run("check", manifest, client)
    assert checked.returncode == 1
    lines = checked.stdout.decode("utf-8").splitlines()
    assert [line[len(subject) + 2:] for line in lines if line.startswith(subject + ": ")] == findings
