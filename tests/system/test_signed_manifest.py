"""Signed manifests, with the launcher and the engine probe that have test keys built in (keys 1
and 2 of build/test-keys; key 3 is unknown to them), against nginx: a release signed by either
built-in key installs, and every manifest the keys do not vouch for is refused before a file is
fetched, exactly as a manifest that could not be fetched."""
import hashlib

import pytest

import harness
from harness import INSTALL_BUTTON, Probe, assert_installed, files_under, log_lines, pattern_bytes, sample_distribution
from harness.signing import FUTURE, der_signature, hashed_manifest, publish_signed, sign
from harness.texts import MANIFEST_ERROR

KEYED_PROBE = harness.SUPPORT / "engine_probe_keyed.exe"
KEYED_LAUNCHER = harness.SUPPORT / "Orvex-Launcher-keyed.exe"
RELEASE = {
    "Orvex.exe": pattern_bytes(3000),
    "bin/engine.dll": pattern_bytes(70000),
    "maps/Город.map": "карта".encode("utf-8") * 10,
    "empty.bin": b"",
}


class KeyedProbe(Probe):
    def _command(self, args):
        return ["wine", str(KEYED_PROBE), *map(str, args)]


@pytest.fixture(scope="session")
def keyed_probe(wine):
    return KeyedProbe(wine.env)


def run_keyed(probe, dist, work_dir):
    install_dir = work_dir / "game"
    logs = work_dir / "logs"
    logs.mkdir(exist_ok=True)
    result = probe.run(dist.base_url, install_dir, logs)
    return result, install_dir, log_lines(logs)


@pytest.mark.parametrize("key", ["key1", "key2"], ids=["first-key", "rotated-second-key"])
def test_release_signed_by_either_built_in_key_installs(keyed_probe, dist, work_dir, key):
    publish_signed(dist, RELEASE, key=key)
    result, install_dir, log = run_keyed(keyed_probe, dist, work_dir)

    assert (result["result"], result["errorText"]) == ("Succeeded", "")
    assert files_under(install_dir) == RELEASE
    total = sum(len(data) for data in RELEASE.values())
    assert log[1:] == [f"manifest files=4 pending=4 total={total}",
                       *[f"[{i}/4] {path} ({len(data)})" for i, (path, data) in enumerate(RELEASE.items(), 1)],
                       "worker done"]
    assert dist.fetched_paths()[:3] == ["manifest.txt", "manifest.txt.sig", "Orvex.exe"]


# (the keys whose signatures the signature file holds, in order): key 3 is unknown to the launcher.
SEVERAL_SIGNATURES = {
    "old-and-new-key": ["key1", "key2"],
    "unknown-key-first": ["key3", "key2"],
    "eight-the-known-one-last": ["key3"] * 7 + ["key1"],
}


@pytest.mark.parametrize("keys", SEVERAL_SIGNATURES.values(), ids=list(SEVERAL_SIGNATURES))
def test_release_with_several_signatures_installs_when_one_is_by_a_built_in_key(keyed_probe, dist, work_dir, keys):
    publish_signed(dist, RELEASE, key=keys)
    result, install_dir, log = run_keyed(keyed_probe, dist, work_dir)
    assert (result["result"], result["errorText"]) == ("Succeeded", "")
    assert files_under(install_dir) == RELEASE
    assert log[-1] == "worker done"


def tamper_size(dist, manifest):
    dist.write_manifest(manifest.replace(b"Orvex.exe|3000", b"Orvex.exe|3001"))


def flip_a_bit(dist, manifest):
    signature = sign(manifest)
    dist.put("manifest.txt.sig", bytes([signature[0] ^ 1]) + signature[1:])


def sign_another_manifest(dist, manifest):
    dist.put("manifest.txt.sig", sign(manifest + b"extra.bin|1 sha256=" + b"0" * 64 + b"\n"))


# (setup after a good signed release is published, the log line that names the refusal)
REFUSALS = {
    "tampered-manifest": (tamper_size, "manifest signature invalid"),
    "signature-of-another-manifest": (sign_another_manifest, "manifest signature invalid"),
    "unknown-key": (lambda dist, m: dist.put("manifest.txt.sig", sign(m, "key3")), "manifest signature invalid"),
    "flipped-bit": (flip_a_bit, "manifest signature invalid"),
    "missing-signature": (lambda dist, m: (dist.root / "manifest.txt.sig").unlink(), "manifest signature missing"),
    "short-signature": (lambda dist, m: dist.put("manifest.txt.sig", sign(m)[:63]), "manifest signature malformed"),
    "empty-signature": (lambda dist, m: dist.put("manifest.txt.sig", b""), "manifest signature malformed"),
    "a-byte-past-one": (lambda dist, m: dist.put("manifest.txt.sig", sign(m) + b"\0"), "manifest signature malformed"),
    # Nine signatures are one more than a signature file may hold, however good each one is.
    "nine-signatures": (lambda dist, m: dist.put("manifest.txt.sig", sign(m) * 9), "manifest signature malformed"),
    "oversized-signature": (lambda dist, m: dist.put("manifest.txt.sig", sign(m) * 32), "manifest signature malformed"),
    # A publisher's likeliest slip: openssl's own DER form instead of r and s.
    "der-signature": (lambda dist, m: dist.put("manifest.txt.sig", der_signature(m)), "manifest signature malformed"),
}


@pytest.mark.parametrize("case", REFUSALS, ids=list(REFUSALS))
def test_manifest_without_a_valid_signature_is_refused_before_any_file(keyed_probe, dist, work_dir, case):
    setup, reason = REFUSALS[case]
    manifest = publish_signed(dist, RELEASE)
    setup(dist, manifest)
    result, install_dir, log = run_keyed(keyed_probe, dist, work_dir)

    assert (result["result"], result["errorText"]) == ("Failed", MANIFEST_ERROR)
    assert log[1:] == [reason]
    assert not install_dir.exists()
    assert [p for p in dist.fetched_paths() if p not in ("manifest.txt", "manifest.txt.sig")] == []


@pytest.mark.parametrize("header, files, reason", [
    ("#expires=2001-01-01T00:00:00Z\n", RELEASE, "manifest expired"),
    ("#expires=2099-02-30T00:00:00Z\n", RELEASE, "manifest expires malformed"),
    ("#expires=tomorrow\n", RELEASE, "manifest expires malformed"),
    (FUTURE + "#expires=2098-01-01T00:00:00Z\n", RELEASE, "manifest expires malformed"),
    # A byte-order mark makes the first line no comment, so an expiry there would count for nothing.
    ("\ufeff#expires=2001-01-01T00:00:00Z\n", RELEASE, "manifest expires malformed"),
    ("\ufeff# Orvex 1.4.2\n" + FUTURE, RELEASE, "manifest expires malformed"),
], ids=["expired", "no-such-date", "not-a-time", "two-expires-lines", "expiry-behind-a-byte-order-mark",
        "comment-behind-a-byte-order-mark"])
def test_signed_manifest_past_or_without_a_readable_expiry_is_refused(keyed_probe, dist, work_dir, header, files,
                                                                       reason):
    publish_signed(dist, files, header=header)
    result, install_dir, log = run_keyed(keyed_probe, dist, work_dir)
    assert (result["result"], result["errorText"]) == ("Failed", MANIFEST_ERROR)
    assert log[1:] == [reason]
    assert not install_dir.exists()
    assert dist.fetched_paths() == ["manifest.txt", "manifest.txt.sig"]


def test_signed_manifest_with_an_unhashed_entry_is_refused(keyed_probe, dist, work_dir):
    for path, data in RELEASE.items():
        dist.put(path, data)
    # Signed, but one line carries only its size: the signature would not cover that file's bytes.
    manifest = hashed_manifest(RELEASE).replace(
        b"bin/engine.dll|70000 sha256=" + hashlib.sha256(RELEASE["bin/engine.dll"]).hexdigest().encode(),
        b"bin/engine.dll|70000")
    dist.write_manifest(manifest)
    dist.put("manifest.txt.sig", sign(manifest))
    result, install_dir, log = run_keyed(keyed_probe, dist, work_dir)
    assert (result["result"], result["errorText"]) == ("Failed", MANIFEST_ERROR)
    assert log[1:] == ["manifest entry without hash bin/engine.dll"]
    assert not install_dir.exists()


def test_keyed_launcher_shows_a_refused_release_and_installs_it_once_signed(wine_clean, dist, tmp_path, clients):
    files = sample_distribution()
    manifest = publish_signed(dist, files)
    dist.write_manifest(manifest + b"# one more line\n")  # no longer the bytes that were signed
    target = tmp_path / "Orvex"
    clients.watch(harness.windows_path(target))
    launcher = wine_clean.start(exe=KEYED_LAUNCHER, args=["--dir", harness.windows_path(target)])
    assert wine_clean.message_box(60) == MANIFEST_ERROR
    launcher.wait_info(lambda i: i["children"][0]["enabled"], what="the field enabled again")
    assert not target.exists()

    publish_signed(dist, files)
    launcher.click(*INSTALL_BUTTON)
    assert launcher.wait(60) == 0
    assert_installed(target, files)
    assert (target / "Orvex-Launcher.exe").read_bytes() == KEYED_LAUNCHER.read_bytes()
    assert len(clients.wait_starts(target, 1)) == 1
