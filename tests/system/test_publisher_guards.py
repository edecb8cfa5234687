"""What the publisher's tool refuses or warns about before players meet it: publish never puts a
manifest pair in place that keyed launchers would refuse; check, verify and publish read the
launcher a release lists (the real test launchers of build/support, built with test keys 1 and 2)
and stop a release whose launcher would lock players out; check judges the client's shape; verify's
exit status tells an expiry soon from a broken signature; a missing package names the interpreter."""
import shutil
import subprocess
import sys

import pytest

from harness.paths import BUILD, LAUNCHER, ROOT, SUPPORT
from harness.tool import TOOL

KEYS = BUILD / "test-keys"
KEYED = SUPPORT / "Orvex-Launcher-keyed.exe"  # keys 1 and 2
NEXT = SUPPORT / "Orvex-Launcher-next.exe"    # keys 1 and 2, a higher version
CONSOLE_PROGRAM = SUPPORT / "hold_file.exe"   # a 64-bit Windows program, but a console one
CLIENT = {"Orvex.exe": b"MZ client", "ui/ui.pak": b"u" * 100, "maps/one.map": b"m" * 300}


def run(*args, interpreter=(sys.executable,)):
    return subprocess.run([*interpreter, str(TOOL), *map(str, args)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


def public(key):
    return run("pubkey", KEYS / f"{key}.pem").stdout.decode().strip()


def make_release(folder, launcher=KEYED, key="key1", files=CLIENT, sign=True):
    """A client folder with its manifest, signed with a test key, listing launcher (or none)."""
    for path, data in files.items():
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_bytes(data)
    if launcher is not None:
        shutil.copyfile(launcher, folder / "Orvex-Launcher.exe")
    made = run("generate", folder, "-o", folder / "manifest.txt", "--expires", "30")
    assert made.returncode == 0, made.stderr
    if sign:
        signed = run("sign", "--key", KEYS / f"{key}.pem", folder / "manifest.txt")
        assert signed.returncode == 0, signed.stderr
    return folder


def snapshot(docroot):
    return {path.relative_to(docroot).as_posix(): path.read_bytes() if path.is_file() else None
            for path in docroot.rglob("*")}


def described(launcher):
    """What ./dev release prints for the launcher: its server and keys, and its version."""
    shown = subprocess.run([sys.executable, str(ROOT / "scripts" / "release.py"), "--describe", str(launcher)],
                           stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode().splitlines()
    return shown[0], shown[1].removeprefix("version: ")


@pytest.fixture
def served(tmp_path):
    """A served folder holding a signed first release (with the keyed launcher)."""
    docroot = tmp_path / "www"
    docroot.mkdir()
    first = run("publish", make_release(tmp_path / "first"), docroot)
    assert first.returncode == 0, first.stderr
    return docroot


def renewed(release):
    assert run("renew", "--expires", "60", release / "manifest.txt").returncode == 0


# ---- publish: a pair that does not verify ------------------------------------------------------------

def without_launcher(release):
    (release / "Orvex-Launcher.exe").unlink()
    assert run("generate", release, "-o", release / "manifest.txt", "--expires", "30").returncode == 0
    assert run("sign", "--key", KEYS / "key1.pem", release / "manifest.txt").returncode == 0


def renewed_with_the_key_given(release, tmp_path):
    without_launcher(release)
    renewed(release)
    return ["--public-key", public("key1")], "does not verify"


def renewed_with_the_launcher_keys(release, tmp_path):
    renewed(release)
    return [], "none of them signed this manifest"


def renewed_without_any_key(release, tmp_path):
    without_launcher(release)
    renewed(release)
    return [], "is older than"


def signature_missing_beside_a_served_one(release, tmp_path):
    without_launcher(release)  # no launcher keys: only the served .sig asks for one
    elsewhere = tmp_path / "elsewhere.txt"
    shutil.copyfile(release / "manifest.txt", elsewhere)
    return ["--manifest", elsewhere], "is missing and a manifest.txt.sig is served"


def signature_missing_with_launcher_keys(release, tmp_path):
    (release / "manifest.txt.sig").unlink()
    return [], "the manifest has no signature"


def signed_with_a_key_the_launcher_lacks(release, tmp_path):
    assert run("sign", "--key", KEYS / "key3.pem", release / "manifest.txt").returncode == 0
    return ["--public-key", public("key3")], "none of them signed this manifest"


@pytest.mark.parametrize("mistake", [renewed_with_the_key_given, renewed_with_the_launcher_keys,
                                     renewed_without_any_key, signature_missing_beside_a_served_one,
                                     signature_missing_with_launcher_keys, signed_with_a_key_the_launcher_lacks],
                         ids=lambda mistake: mistake.__name__)
def test_publish_refuses_a_pair_keyed_launchers_would_refuse(served, tmp_path, mistake):
    release = make_release(tmp_path / "second", files={**CLIENT, "maps/two.map": b"t" * 10})
    arguments, reason = mistake(release, tmp_path)
    before = snapshot(served)
    published = run("publish", release, served, *arguments)
    assert published.returncode == 1, published.stdout
    assert "nothing published" in published.stderr.decode()
    assert reason in published.stderr.decode()
    assert snapshot(served) == before


def test_an_unsigned_release_is_published_only_when_said_and_the_served_signature_goes_last(served, tmp_path):
    release = make_release(tmp_path / "second", launcher=LAUNCHER, sign=False)  # a launcher built without keys
    refused = run("publish", release, served)
    assert refused.returncode == 1
    assert "give --unsigned if this release is meant to be unsigned" in refused.stderr.decode()
    published = run("publish", release, served, "--unsigned")
    assert published.returncode == 0, published.stderr
    assert published.stdout.decode().splitlines()[0].endswith(
        "then manifest.txt, then removed the served manifest.txt.sig")
    assert not (served / "manifest.txt.sig").exists()
    assert (served / "manifest.txt").read_bytes() == (release / "manifest.txt").read_bytes()


def test_publish_with_a_fresh_signature_and_no_key_says_it_did_not_verify(tmp_path):
    docroot = tmp_path / "www"
    docroot.mkdir()
    published = run("publish", make_release(tmp_path / "release", launcher=None), docroot)
    assert published.returncode == 0, published.stderr
    assert "was not verified: no key to check it against (give --public-key)" in published.stderr.decode()


# ---- the release's launcher ------------------------------------------------------------------------

def test_check_verify_and_publish_print_the_release_launcher_as_dev_release_does(tmp_path):
    release = make_release(tmp_path / "release")
    server, version = described(KEYED)
    lines = [f"release's launcher Orvex-Launcher.exe: {server}", f"release's launcher Orvex-Launcher.exe: version {version}"]
    checked = run("check", release / "manifest.txt", release)
    assert checked.returncode == 0, checked.stdout
    assert checked.stdout.decode().splitlines()[:2] == lines
    verified = run("verify", "--public-key", public("key1"), release / "manifest.txt", release)
    assert verified.returncode == 0, verified.stderr
    assert set(lines) <= set(verified.stdout.decode().splitlines())
    docroot = tmp_path / "www"
    docroot.mkdir()
    published = run("publish", release, docroot)
    assert published.returncode == 0, published.stderr
    assert published.stderr.decode().splitlines()[:2] == lines


def html_page(folder):
    (folder / "Orvex-Launcher.exe").write_bytes(b"<html><body>502 Bad Gateway</body></html>\n")
    return "not a 64-bit Windows GUI program (no MZ header)"


def console_program(folder):
    shutil.copyfile(CONSOLE_PROGRAM, folder / "Orvex-Launcher.exe")
    return "not a 64-bit Windows GUI program (a console program)"


def signed_by_another_key(folder):
    return "built with the key(s) "


@pytest.mark.parametrize("spoil", [html_page, console_program, signed_by_another_key], ids=lambda spoil: spoil.__name__)
def test_a_launcher_that_would_lock_players_out_is_an_error(tmp_path, spoil):
    release = tmp_path / "release"
    make_release(release, sign=False)
    reason = spoil(release)
    assert run("generate", release, "-o", release / "manifest.txt", "--expires", "30").returncode == 0
    assert run("sign", "--key", KEYS / "key3.pem", release / "manifest.txt").returncode == 0
    manifest = release / "manifest.txt"
    checked = run("check", manifest, release)
    assert checked.returncode == 1
    assert f"error: Orvex-Launcher.exe: {reason}" in checked.stdout.decode()
    verified = run("verify", "--public-key", public("key3"), manifest, release)
    assert verified.returncode == 1
    assert f"orvex-manifest: verify: Orvex-Launcher.exe: {reason}" in verified.stderr.decode()
    docroot = tmp_path / "www"
    docroot.mkdir()
    published = run("publish", release, docroot, "--public-key", public("key3"))
    assert published.returncode == 1
    assert reason in published.stderr.decode()
    assert snapshot(docroot) == {}


def another_server(launcher, folder):
    """The test launcher with another server's address in place of its own, as a launcher built for
    the real server reads to the tool."""
    image = launcher.read_bytes()
    server, _ = described(launcher)
    url = server.removeprefix("server: ").split(",")[0]
    host = url.removeprefix("https://").split("/")[0]
    other = url.replace(host, ("play." + "o" * len(host))[:len(host) - 4] + ".net")
    assert len(other) == len(url)
    (folder / "Orvex-Launcher.exe").write_bytes(image.replace(url.encode("utf-16-le"), other.encode("utf-16-le")))
    return other


def test_publish_warns_of_an_older_launcher_or_another_server(tmp_path):
    docroot = tmp_path / "www"
    docroot.mkdir()
    assert run("publish", make_release(tmp_path / "first", launcher=NEXT), docroot).returncode == 0
    _, served_version = described(NEXT)
    _, version = described(KEYED)
    older = run("publish", make_release(tmp_path / "second"), docroot)
    assert older.returncode == 0, older.stderr
    assert (f"orvex-manifest: publish: warning: Orvex-Launcher.exe: version {version} is lower than the served "
            f"launcher's {served_version}") in older.stderr.decode()

    elsewhere = make_release(tmp_path / "third", sign=False)
    other = another_server(KEYED, elsewhere)
    assert run("generate", elsewhere, "-o", elsewhere / "manifest.txt", "--expires", "30").returncode == 0
    assert run("sign", "--key", KEYS / "key1.pem", elsewhere / "manifest.txt").returncode == 0
    moved = run("publish", elsewhere, docroot)
    assert moved.returncode == 0, moved.stderr
    assert f"Orvex-Launcher.exe: points at {other}, the served launcher at " in moved.stderr.decode()


# ---- the client's shape ----------------------------------------------------------------------------

def test_check_names_what_the_client_lacks_or_should_not_hold(tmp_path):
    client = tmp_path / "client"
    files = {"maps/one.map": b"m", "deltas/readme.txt": b"r", "settings/CLIE~PVT.CON": b"s", "PROGRA~1/a.bin": b"a",
             "docs/long~name.txt": b"l", "deltas.txt": b"index", "deltas/" + "a" * 64 + "-" + "b" * 64 + ".delta": b"d"}
    for path, data in files.items():
        (client / path).parent.mkdir(parents=True, exist_ok=True)
        (client / path).write_bytes(data)
    (client / "saves" / "empty").mkdir(parents=True)
    assert run("generate", client, "-o", client / "manifest.txt").returncode == 0
    checked = run("check", client / "manifest.txt", client)
    assert checked.returncode == 1
    found = {(line.split(": ", 2)[0], line.split(": ", 2)[1]) for line in checked.stdout.decode().splitlines()
             if line.startswith(("error: ", "warning: "))}
    assert found == {("error", "Orvex.exe"), ("warning", "ui/ui.pak"), ("warning", "saves/empty/"),
                     ("warning", "deltas/readme.txt"), ("warning", "settings/CLIE~PVT.CON"), ("warning", "PROGRA~1/a.bin"),
                     ("warning", "deltas.txt"), ("warning", "deltas/" + "a" * 64 + "-" + "b" * 64 + ".delta")}
    text = checked.stdout.decode()
    assert "error: Orvex.exe: not listed: the launcher starts the game from Orvex.exe" in text
    assert "warning: settings/CLIE~PVT.CON: 'CLIE~PVT.CON' has the shape of a Windows short (8.3) name" in text
    assert "warning: deltas.txt: left out: on the server this name is the index of deltas the launcher reads" in text

    for path, data in {"Orvex.exe": b"MZ", "ui/index.html": b"<h1>Orvex</h1>"}.items():
        (client / path).parent.mkdir(parents=True, exist_ok=True)
        (client / path).write_bytes(data)
    assert run("generate", client, "-o", client / "manifest.txt").returncode == 0
    checked = run("check", client / "manifest.txt", client)
    assert checked.returncode == 0, checked.stdout
    assert "Orvex.exe:" not in checked.stdout.decode() and "ui/ui.pak" not in checked.stdout.decode()


# ---- verify's exit status, and what a missing package says ------------------------------------------

def test_a_missing_package_names_the_interpreter_that_lacks_it(tmp_path):
    # -S: no site packages, so neither numpy nor cryptography is there for this interpreter.
    bare = (sys.executable, "-S")
    old, new = tmp_path / "old", tmp_path / "new"
    for folder, data in ((old, b"a" * 5000), (new, b"b" * 5000)):
        folder.mkdir()
        (folder / "f.bin").write_bytes(data)
    here = f"{sys.executable} (Python {sys.version.split()[0]})"
    made = run("delta", old, new, tmp_path / "www", interpreter=bare)
    assert made.returncode == 1
    assert f"delta: numpy is needed to make deltas, and {here} has no numpy: " in made.stderr.decode()
    signed = run("keygen", tmp_path / "key.pem", interpreter=bare)
    assert signed.returncode == 1
    assert f"keygen: the Python package cryptography is needed, and {here} has no cryptography: " in signed.stderr.decode()
    install = ("apt-get install python3-cryptography" if sys.executable == "/usr/bin/python3"
               else f"{sys.executable} -m pip install cryptography")
    assert install in signed.stderr.decode()
