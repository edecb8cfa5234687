"""./dev release, the launcher a publisher ships: it refuses a server on this machine unless told,
builds exactly the URL, keys and version it is given (nothing left from an earlier configure), and
says so by reading them back from the executable, whose SHA-256 it prints; the keyed release build
then refuses an unsigned release and installs a signed one under Wine, logging its version.

The two builds share one build folder of the test run's own (build/release-test), so the second
is a reconfigure and a relink, and it must not keep the first one's keys."""
import hashlib
import os
import re
import shutil
import subprocess

import pytest

import harness
from harness import assert_installed, pattern_bytes

RELEASE_DIR = harness.BUILD / "release-test"
KEYS = harness.BUILD / "test-keys"
FILES = {"Orvex.exe": pattern_bytes(2000), "ui/index.html": b"<h1>Orvex</h1>", "maps/Город.map": b"map" * 50}


def dev_release(*args, **env):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("ORVEX_BASE_URL", "ORVEX_MANIFEST_PUBLIC_KEYS", "ORVEX_VERSION")}
    environment.update(env, ORVEX_RELEASE_BUILD_DIR=str(RELEASE_DIR))
    return subprocess.run([str(harness.ROOT / "dev"), "release", *args], env=environment, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=900)


@pytest.mark.parametrize("url", ["https://localhost:8443/downloads/Orvex/", "https://127.0.0.5/downloads/Orvex/",
                                 "https://[::1]/downloads/Orvex/", "https://LOCALHOST./downloads/Orvex/",
                                 "https://cdn.localhost/downloads/Orvex/"])
def test_release_refuses_a_loopback_server(url):
    refused = dev_release(ORVEX_BASE_URL=url)
    assert refused.returncode == 1
    assert f"./dev release: {url} is this machine (loopback): players could never reach it." in refused.stderr.decode()
    assert not (RELEASE_DIR / "CMakeCache.txt").exists() or b"server:" not in refused.stdout


def test_release_without_a_server_says_how_to_give_one():
    refused = dev_release()
    assert refused.returncode == 1
    assert b"no server: give --url https://HOST/.../downloads/Orvex/ or set ORVEX_BASE_URL" in refused.stderr


def tool(*args):
    return subprocess.run(["python3", str(harness.ROOT / "tools" / "orvex-manifest"), *map(str, args)], check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def publish(dist, signed):
    for path, data in FILES.items():
        dist.put(path, data)
    release = dist.root  # the served folder is the release folder here
    tool("generate", release, "-o", release / "manifest.txt", "--expires", "5")
    (release / "manifest.txt.sig").unlink(missing_ok=True)
    if signed:
        tool("sign", "--key", KEYS / "key1.pem", release / "manifest.txt")


def summary(output):
    return output.decode().splitlines()[-4:]


def test_release_holds_the_given_url_keys_and_version_and_nothing_stale(wine_clean, dist, tmp_path):
    key1 = (KEYS / "key1.pub.hex").read_text().strip()
    url = dist.base_url
    built = dev_release("--allow-loopback", "--keys", key1, "--version", "2.5.1", ORVEX_BASE_URL=url)
    assert built.returncode == 0, built.stderr.decode()[-3000:]
    exe = RELEASE_DIR / "Orvex-Launcher.exe"
    fingerprint = hashlib.sha256(bytes.fromhex(key1)).hexdigest()[:16]
    assert summary(built.stdout) == [f"server: {url}, keys: 1 ({fingerprint})", "version: 2.5.1", f"launcher: {exe}",
                                     f"sha256: {hashlib.sha256(exe.read_bytes()).hexdigest()}"]
    # The shipped file is stripped: no symbol table, no debug sections.
    headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", "-f", str(exe)], check=True, stdout=subprocess.PIPE,
                             timeout=60).stdout.decode()
    assert ".debug" not in headers and not re.search(r"\.symtab|HAS_SYMS", headers)

    # The keyed release launcher refuses what its key did not sign, and installs what it did.
    # The log lies in the user's TEMP, which this Wine puts in the profile's "Temp" (older ones in
    # AppData\Local\Temp).
    logs = [wine_clean.user_dir() / folder / "Orvex-Launcher.log" for folder in ("Temp", "AppData/Local/Temp")]
    for log in logs:
        log.unlink(missing_ok=True)
    target = tmp_path / "Orvex"
    publish(dist, signed=False)
    refused = wine_clean.start(exe, args=["--dir", harness.windows_path(target), "--noexec"])
    assert wine_clean.message_box(60) == "Не удалось получить список файлов (manifest.txt)."
    refused.stop()
    assert not target.exists()
    publish(dist, signed=True)
    assert wine_clean.start(exe, args=["--dir", harness.windows_path(target), "--noexec"]).wait(60) == 0
    assert_installed(target, FILES)
    log, = [log for log in logs if log.exists()]
    lines = [re.sub(r"^\[\d\d:\d\d:\d\d\] ", "", line) for line in
             log.read_text(encoding="utf-8-sig").splitlines()]
    assert [line for line in lines if line.startswith("launcher ")] == ["launcher 2.5.1 started"] * 2
    assert "manifest signature missing" in lines

    # Built again without keys or version into the same folder: neither the first build's keys nor
    # its version survive.
    rebuilt = dev_release("--url", url, "--allow-loopback")
    assert rebuilt.returncode == 0, rebuilt.stderr.decode()[-3000:]
    assert summary(rebuilt.stdout)[:2] == [f"server: {url}, keys: 0 (no signature is asked for)", "version: 1.0.0"]
    assert b"warning: no public keys" in rebuilt.stderr


def test_the_same_source_built_twice_in_two_folders_gives_one_launcher(tmp_path):
    """Two checkouts of the working tree at paths of different lengths, built side by side as if at
    two different times (SOURCE_DATE_EPOCH, which ld and GCC take for "now"): the launchers are
    byte for byte the same, and neither holds the folder it was built in."""
    listed = subprocess.run(["git", "-C", str(harness.ROOT), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], check=True, stdout=subprocess.PIPE, timeout=60).stdout
    checkouts = [tmp_path / "one", tmp_path / "a-second" / "deeper" / "checkout"]
    for checkout in checkouts:
        for name in filter(None, listed.decode().split("\0")):
            source = harness.ROOT / name
            if source.is_file():
                (checkout / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(source, checkout / name)
    key1 = (KEYS / "key1.pub.hex").read_text().strip()
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("ORVEX_BASE_URL", "ORVEX_MANIFEST_PUBLIC_KEYS", "ORVEX_VERSION",
                                  "ORVEX_RELEASE_BUILD_DIR")}
    builds = [subprocess.Popen([str(checkout / "dev"), "release", "--url", "https://cdn.example.com/downloads/Orvex/",
                                "--keys", key1, "--version", "1.4.2"],
                               env=dict(environment, SOURCE_DATE_EPOCH=epoch), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
              for checkout, epoch in zip(checkouts, ["1000000000", "1900000000"])]
    outputs = [build.communicate(timeout=900) for build in builds]
    for build, (out, err) in zip(builds, outputs):
        assert build.returncode == 0, err.decode()[-3000:]
    images = [(checkout / "build" / "release" / "Orvex-Launcher.exe").read_bytes() for checkout in checkouts]
    digest = hashlib.sha256(images[0]).hexdigest()
    assert [summary(out)[3] for out, _ in outputs] == [f"sha256: {digest}"] * 2
    assert images[0] == images[1]
    for checkout in checkouts:
        for folder in (str(checkout), str(checkout / "build")):
            assert folder.encode() not in images[0] and folder.encode("utf-16-le") not in images[0]
