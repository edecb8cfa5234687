"""./dev demo --docroot DIR --keys HEX, the rehearsal of a release already published: DIR (the
folder publish wrote) is served as it is and never changed, the demo's own launcher built with the
given key is refused by a release that key did not sign, installs the release with the right key,
and updates it at the next run, started from the install folder as its shortcut starts it, even
though the release carries a launcher that points at another server. About a minute: three demo
runs in the demo test environment's own Wine prefix (shared with test_demo_client.py)."""
import os
import re
import subprocess
import sys

import harness
from harness import pattern_bytes
from harness.texts import MANIFEST_ERROR

DEMO_DIR = harness.BUILD / "demo-test-env"
TOOL = harness.ROOT / "tools" / "orvex-manifest"


def demo(*args):
    environment = dict(os.environ, ORVEX_DEMO_DIR=str(DEMO_DIR))
    environment.pop("DISPLAY", None)
    return subprocess.run([str(harness.ROOT / "dev"), "demo", "--xvfb", *map(str, args)], env=environment,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)


def tool(*args):
    return subprocess.run([sys.executable, str(TOOL), *map(str, args)], check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120).stdout.decode()


def write_tree(folder, files):
    for path, data in files.items():
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_bytes(data)


def publish_release(client, docroot, key, manifest):
    tool("generate", client, "-o", manifest, "--expires", "30")
    tool("sign", "--key", key, manifest)
    tool("publish", "--manifest", manifest, client, docroot)


def snapshot(folder):
    """Every file's bytes and modification time: what 'nothing changed' means."""
    return {path: (path.read_bytes(), path.stat().st_mtime_ns) for path in folder.rglob("*") if path.is_file()}


def test_rehearsal_refuses_a_wrong_key_installs_and_updates_the_published_release_untouched(tmp_path):
    key, other = tmp_path / "release-key.pem", tmp_path / "other-key.pem"
    for pem in (key, other):
        tool("keygen", pem)
    public, wrong = (tool("pubkey", pem).strip() for pem in (key, other))
    # The release carries a launcher of its own, built for another server than the demo's (the
    # test build: the test server's port), as a real release carries the real server's.
    release_launcher = harness.LAUNCHER.read_bytes()
    files = {"Orvex.exe": (harness.SUPPORT / "fake_client.exe").read_bytes(), "ui/index.html": b"<h1>Orvex</h1>",
             "data/Город.map": "карта".encode() * 100, "data/big.pak": pattern_bytes(2 * 1024 * 1024),
             "Orvex-Launcher.exe": release_launcher}
    client, docroot = tmp_path / "client", tmp_path / "www" / "downloads" / "Orvex"
    write_tree(client, files)
    docroot.mkdir(parents=True)
    publish_release(client, docroot, key, tmp_path / "manifest.txt")
    published = snapshot(docroot)

    refused = demo("--docroot", docroot, "--keys", wrong)
    output = refused.stdout.decode(errors="replace")
    assert refused.returncode == 1, output[-4000:]
    assert f"FAILED: the launcher reported: {MANIFEST_ERROR}" in output, output
    assert re.search(r"log: \[[0-9:]+\] manifest signature invalid", output), output
    installed = harness.default_install_dir(DEMO_DIR / "prefix")
    assert not (installed / "Orvex.exe").exists()

    first = demo("--docroot", docroot, "--keys", public)
    output = first.stdout.decode(errors="replace")
    assert first.returncode == 0, output[-4000:]
    assert (f"warning: {docroot / 'Orvex-Launcher.exe'} is built for https://localhost:{harness.TEST_PORT}"
            "/downloads/Orvex/, not for the demo's server") in output
    assert "starting the launcher in install mode" in output
    assert {path: data for path, data in harness.files_under(installed).items() if path in files} == files
    assert snapshot(docroot) == published

    files["data/Город.map"] = "новая карта".encode() * 100
    write_tree(client, files)
    publish_release(client, docroot, key, tmp_path / "manifest.txt")
    published = snapshot(docroot)
    second = demo("--docroot", docroot, "--keys", public)
    output = second.stdout.decode(errors="replace")
    assert second.returncode == 0, output[-4000:]
    # The installed launcher was the release's, which would ask the test server: the demo's own
    # build ran in its place, fetched the changed file and put the release's launcher back.
    assert "put the demo's own build in place of the Orvex-Launcher.exe the install folder held" in output
    assert "update mode" in output
    assert "fetched 1 changed file(s); the release's Orvex-Launcher.exe placed again" in output
    assert {path: data for path, data in harness.files_under(installed).items() if path in files} == files
    assert snapshot(docroot) == published


def test_demo_of_a_client_folder_warns_of_its_launcher_for_another_server_and_still_updates(tmp_path):
    """The real server's launcher left in the client folder: the demo says so, installs it as
    players get it, and its next run still updates (it once started that launcher, which asked the
    other server and failed)."""
    client = tmp_path / "client"
    files = {"Orvex.exe": (harness.SUPPORT / "fake_client.exe").read_bytes(), "ui/ui.pak": b"pak",
             "Orvex-Launcher.exe": harness.LAUNCHER.read_bytes()}
    write_tree(client, files)
    first = demo("--client", client)
    output = first.stdout.decode(errors="replace")
    assert first.returncode == 0, output[-4000:]
    assert (f"warning: {client / 'Orvex-Launcher.exe'} is built for https://localhost:{harness.TEST_PORT}"
            "/downloads/Orvex/, not for the demo's server") in output
    (client / "ui/ui.pak").write_bytes(b"pak, second release")
    second = demo("--client", client)
    output = second.stdout.decode(errors="replace")
    assert second.returncode == 0, output[-4000:]
    assert "update mode" in output and "fetched 1 changed file(s)" in output
    assert (harness.default_install_dir(DEMO_DIR / "prefix") / "ui/ui.pak").read_bytes() == b"pak, second release"
