"""The publisher's tools: a manifest made from a folder matches it, and the checker reports what
the launcher would trip over."""
import subprocess
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[2] / "tools"


def run(tool, *args):
    return subprocess.run([sys.executable, str(TOOLS / tool), *map(str, args)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)


@pytest.fixture
def client(tmp_path):
    folder = tmp_path / "client"
    for path, data in {"Orvex.exe": b"MZ" * 10, "ui/ui.pak": b"p" * 7, "maps/Город.map": b"m" * 64,
                       "settings/client.config": b""}.items():
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_bytes(data)
    return folder


def test_made_manifest_lists_every_file_with_its_size_and_checks_clean(client, tmp_path):
    made = run("make_manifest.py", client, "--comment", "Orvex 1.0")
    assert made.returncode == 0, made.stderr
    assert made.stdout.decode("utf-8") == ("# Orvex 1.0\nOrvex.exe|20\nmaps/Город.map|64\n"
                                           "settings/client.config|0\nui/ui.pak|7\n")
    manifest = tmp_path / "manifest.txt"
    manifest.write_bytes(made.stdout)
    checked = run("check_manifest.py", manifest, client)
    assert checked.returncode == 0 and checked.stdout == b""


def test_checker_reports_size_missing_unlisted_and_unsafe_entries(client, tmp_path):
    manifest = tmp_path / "manifest.txt"
    manifest.write_bytes("Orvex.exe|21\r\nui/ui.pak|7\nghost.bin|5\n../x.dll|1\na/.. /b|1\n".encode("utf-8"))
    checked = run("check_manifest.py", manifest, client)
    assert checked.returncode == 1
    lines = checked.stdout.decode("utf-8").splitlines()
    assert "Orvex.exe: listed with 21 bytes, the file has 20" in lines
    assert "ghost.bin: listed but missing from the folder" in lines
    assert "../x.dll: skipped by the launcher (has a '..' segment)" in lines
    assert "a/.. /b: skipped by the launcher (has a '..' segment)" in lines
    assert "maps/Город.map: in the folder but not listed" in lines


def test_checker_rejects_a_manifest_without_usable_lines(client, tmp_path):
    manifest = tmp_path / "manifest.txt"
    manifest.write_bytes(b"# only a comment\n\nno bar here\n")
    checked = run("check_manifest.py", manifest, client)
    assert checked.returncode == 1
    assert "no usable line" in checked.stdout.decode("utf-8")
