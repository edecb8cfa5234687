"""./dev demo --client DIR --key KEY, as a publisher tries their own client: the folder is generated,
signed and served in the demo's own environment (its prefix, HOME and CA; here one of the test
run's own, build/demo-test-env), the launcher built with that key installs exactly that folder and
starts its client, a second run updates what changed, and a folder the tool refuses stops the demo
before any build. About 40 s: two launcher runs in a Wine prefix of the demo's own."""
import os
import shutil
import subprocess

import harness
from harness import pattern_bytes

DEMO_DIR = harness.BUILD / "demo-test-env"


def demo(*args):
    environment = dict(os.environ, ORVEX_DEMO_DIR=str(DEMO_DIR))
    environment.pop("DISPLAY", None)
    return subprocess.run([str(harness.ROOT / "dev"), "demo", "--xvfb", *map(str, args)], env=environment,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)


def installed_folder():
    return harness.default_install_dir(DEMO_DIR / "prefix")


def test_demo_installs_and_updates_the_publishers_own_client(tmp_path):
    if (DEMO_DIR / "prefix" / "drive_c" / "users").exists():
        shutil.rmtree(installed_folder(), ignore_errors=True)
    client = tmp_path / "my-client"
    files = {"Orvex.exe": (harness.SUPPORT / "fake_client.exe").read_bytes(), "ui/index.html": b"<h1>Mine</h1>",
             "data/Город.map": "карта".encode() * 100, "data/big.pak": pattern_bytes(3 * 1024 * 1024),
             "settings/client.config": b"volume=3\n"}
    for path, data in files.items():
        (client / path).parent.mkdir(parents=True, exist_ok=True)
        (client / path).write_bytes(data)
    key = tmp_path / "my-key.pem"
    subprocess.run(["python3", str(harness.ROOT / "tools" / "orvex-manifest"), "keygen", key], check=True,
                   stdout=subprocess.DEVNULL, timeout=60)

    first = demo("--client", client, "--key", key)
    output = first.stdout.decode(errors="replace")
    assert first.returncode == 0, output[-4000:]
    size = sum(map(len, files.values())) / 1048576
    assert f"your client: 5 files, {size:.1f} MiB from {client}" in output and f"signed with {key}" in output
    assert "starting the launcher in install mode" in output
    installed = harness.files_under(installed_folder())
    assert {path: installed[path] for path in files} == files
    assert set(installed) - set(files) <= {"Orvex-Launcher.exe", harness.CLIENT_STARTS}
    assert len(harness.client_starts(installed_folder())) == 1
    assert not (client / "manifest.txt").exists()  # the publisher's folder is left as it was

    (client / "data/Город.map").write_bytes("новая карта".encode() * 100)
    second = demo("--client", client, "--key", key)
    output = second.stdout.decode(errors="replace")
    assert second.returncode == 0, output[-4000:]
    assert "update mode" in output and "fetched 1 changed file(s)" in output
    assert (installed_folder() / "data/Город.map").read_bytes() == (client / "data/Город.map").read_bytes()
    assert len(harness.client_starts(installed_folder())) == 2

    # The same client without a key after a keyed run: the release becomes unsigned on purpose, so
    # the signature the keyed run served must go rather than stand beside another manifest.
    third = demo("--client", client)
    output = third.stdout.decode(errors="replace")
    assert third.returncode == 0, output[-4000:]
    installed = harness.files_under(installed_folder())
    assert {path: installed[path] for path in files} == {path: (client / path).read_bytes() for path in files}


def test_demo_stops_at_a_client_the_tool_refuses(tmp_path):
    client = tmp_path / "bad-client"
    client.mkdir()
    (client / "Orvex.exe").write_bytes(b"MZ")
    (client / "what?.txt").write_bytes(b"?")
    refused = demo("--client", client)
    output = refused.stdout.decode(errors="replace")
    assert refused.returncode == 1
    assert "error: what?.txt: Windows refuses '?' in a file name" in output
    assert "FAILED: the publisher's tool refused the client" in output
    assert "building the launcher" not in output
