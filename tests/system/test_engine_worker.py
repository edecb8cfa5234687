"""Whole worker runs (RunInstall through engine_probe.exe) under Wine against real servers on
loopback: what lands on disk, the shared state a run ends with, and the run log."""
import os
from pathlib import Path

import pytest

import harness
from harness import Probe, files_under, log_lines, pattern_bytes
from harness.texts import DOWNLOAD_ERROR, DOWNLOADING, EMPTY_LIST_ERROR, MANIFEST_ERROR, WRITE_ERROR

TREE = {
    "Orvex.exe": pattern_bytes(3000),
    "bin/engine.dll": pattern_bytes(70000),
    "ui/ui.pak": b"pak" * 100,
    "maps/Город.map": "карта".encode("utf-8") * 10,
    "data/deep/er/still.bin": b"",
}


def run_in(probe, base_url, work_dir, install="game", mode="install"):
    install_dir = work_dir / install
    logs = work_dir / "logs"
    logs.mkdir(exist_ok=True)
    result = probe.run(base_url, install_dir, logs, mode)
    return result, install_dir, log_lines(logs)


def test_fresh_install_of_a_nested_tree(probe, dist, work_dir):
    dist.publish(TREE)
    result, install_dir, log = run_in(probe, dist.base_url, work_dir, install="new/Orvex")

    assert result["result"] == "Succeeded"
    assert files_under(install_dir) == TREE
    total = sum(len(data) for data in TREE.values())
    assert (result["totalBytes"], result["downloadedBytes"]) == (total, total)
    assert result["statusText"] == DOWNLOADING + "data/deep/er/still.bin"
    windows_dir = harness.windows_path(install_dir)
    assert log == [f"worker start dir={windows_dir} mode=install",
                   f"manifest files=5 pending=5 total={total}",
                   *[f"[{i}/5] {path} ({len(data)})" for i, (path, data) in enumerate(TREE.items(), 1)],
                   "worker done"]
    assert [path for path in dist.fetched_paths()] == [
        "manifest.txt", "Orvex.exe", "bin/engine.dll", "ui/ui.pak", "maps/%D0%93%D0%BE%D1%80%D0%BE%D0%B4.map",
        "data/deep/er/still.bin"]


def test_up_to_date_install_makes_no_request_beyond_the_manifest(probe, dist, work_dir):
    dist.publish(TREE)
    for path, data in TREE.items():
        (work_dir / "game" / path).parent.mkdir(parents=True, exist_ok=True)
        (work_dir / "game" / path).write_bytes(data)

    result, install_dir, log = run_in(probe, dist.base_url, work_dir, mode="update")
    assert (result["result"], result["totalBytes"], result["downloadedBytes"]) == ("Succeeded", 0, 0)
    assert log == [f"worker start dir={harness.windows_path(install_dir)} mode=update",
                   "manifest files=5 pending=0 total=0"]
    assert dist.fetched_paths() == ["manifest.txt"]


def test_nothing_pending_creates_no_directory(probe, dist, work_dir):
    # The one entry is unsafe and skipped, so nothing is pending.
    dist.write_manifest("../ghost.bin|1\n")
    result, install_dir, log = run_in(probe, dist.base_url, work_dir)
    assert result["result"] == "Succeeded"
    assert not install_dir.exists()
    assert log[1:] == ["manifest files=1 pending=0 total=0"]


def test_config_files_are_fetched_only_while_missing(probe, dist, work_dir):
    # Client.CONFIG lives in a folder of its own: beside client.config it would name the same
    # file on Windows, and be skipped as a duplicate.
    files = {"settings/client.config": b"server defaults", "data/Client.CONFIG": b"upper", "other.config": b"o"}
    dist.publish(files)
    install_dir = work_dir / "game"
    (install_dir / "settings").mkdir(parents=True)
    (install_dir / "data").mkdir()
    (install_dir / "settings" / "client.config").write_bytes(b"the player's own settings, longer")
    (install_dir / "data" / "Client.CONFIG").write_bytes(b"old")

    result, _, log = run_in(probe, dist.base_url, work_dir)
    assert result["result"] == "Succeeded"
    assert files_under(install_dir) == {"settings/client.config": b"the player's own settings, longer",
                                        "data/Client.CONFIG": b"upper", "other.config": b"o"}
    assert log[1:] == ["manifest files=3 pending=2 total=6", "[1/2] data/Client.CONFIG (5)",
                       "[2/2] other.config (1)", "worker done"]


@pytest.mark.parametrize("fault", [{"status": 404}, {"reset_after": 30000}, {"close_after": 30000},
                                   {"redirect": "http://localhost:1/downloads/Orvex/two.bin"}],
                         ids=["404", "reset-mid-body", "close-mid-body", "redirect-to-http"])
def test_second_of_three_downloads_failing(probe, fault_server, work_dir, fault):
    files = {"one.bin": pattern_bytes(1000), "sub/two.bin": pattern_bytes(90000), "three.bin": pattern_bytes(300)}
    fault_server.publish(files)
    fault_server.set_faults({"sub/two.bin": fault})
    install_dir = work_dir / "game"
    (install_dir / "sub").mkdir(parents=True)
    (install_dir / "sub" / "two.bin").write_bytes(b"old two")
    (install_dir / "three.bin").write_bytes(b"old three")

    result, _, log = run_in(probe, fault_server.base_url, work_dir)
    assert result["result"] == "Failed"
    assert result["errorText"] == DOWNLOAD_ERROR + "sub/two.bin"
    assert files_under(install_dir) == {"one.bin": files["one.bin"], "sub/two.bin": b"old two",
                                        "three.bin": b"old three"}
    assert log[1:4] == ["manifest files=3 pending=3 total=91300", "[1/3] one.bin (1000)", "[2/3] sub/two.bin (90000)"]
    # A body cut short is retried after 1, 2, 4 and 8 s; a 404 and a refused redirect are not.
    retried = "reset_after" in fault or "close_after" in fault
    retries = [f"retry sub/two.bin in {n} s" for n in (1, 2, 4, 8)] if retried else []
    assert [line.split(":")[0] for line in log[4:-2]] == retries
    assert log[-2] == "download failed sub/two.bin" and log[-1].startswith("reason: status "), log
    assert "/downloads/Orvex/three.bin" not in [r["target"] for r in fault_server.requests()]


def test_move_that_fails_leaves_the_target_and_no_part_file(probe, dist, work_dir):
    # Wine 8 lets a move replace a read-only file, so the target that refuses the move here is a
    # directory standing where the file belongs (its size, 0, differs from the entry's).
    dist.publish({"a.bin": b"new a", "blocked.bin": b"new blocked", "z.bin": b"z"})
    install_dir = work_dir / "game"
    (install_dir / "blocked.bin").mkdir(parents=True)
    (install_dir / "blocked.bin" / "kept.txt").write_bytes(b"kept")

    result, _, log = run_in(probe, dist.base_url, work_dir)
    assert result["result"] == "Failed"
    assert result["errorText"] == WRITE_ERROR + "blocked.bin"
    assert files_under(install_dir) == {"a.bin": b"new a", "blocked.bin/kept.txt": b"kept"}
    local = harness.windows_path(install_dir) + "\\blocked.bin"
    assert log[-2] == "[2/3] blocked.bin (11)"
    assert log[-1] == f"MoveFileEx failed {local} err=5"  # ERROR_ACCESS_DENIED


@pytest.mark.parametrize("manifest, error, last_line", [
    (None, MANIFEST_ERROR, "manifest fetch failed"),
    (b"", MANIFEST_ERROR, "manifest fetch failed"),
    (b"# only a comment\nreadme.txt\n\n", EMPTY_LIST_ERROR, None),
], ids=["missing", "empty-body", "no-usable-line"])
def test_manifest_problems_fail_before_anything_is_made(probe, dist, work_dir, manifest, error, last_line):
    if manifest is not None:
        dist.write_manifest(manifest)
    result, install_dir, log = run_in(probe, dist.base_url, work_dir)
    assert (result["result"], result["errorText"]) == ("Failed", error)
    assert not install_dir.exists()
    assert log[1:] == ([last_line] if last_line else [])


def test_body_of_another_size_than_listed_fails_against_a_static_server(probe, dist, work_dir):
    # nginx announces each file's real length; the listed size binds it as it binds a chunked body.
    dist.put("grown.bin", b"0123456789")
    dist.write_manifest("grown.bin|4\n")
    result, install_dir, log = run_in(probe, dist.base_url, work_dir)
    assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "grown.bin")
    assert (result["totalBytes"], result["downloadedBytes"]) == (4, 0)
    assert log[-1] == "too long grown.bin"
    assert files_under(install_dir) == {}


def test_unsafe_entries_are_skipped_and_nothing_is_written_outside(probe, dist, work_dir):
    unsafe = ["../x.dll", "/x.dll", "\\x.dll", "C:/x.dll", "a\\..\\..\\x.dll", "a/../../x.dll", "x:stream",
              "sub/.../x.dll", "sub/.. /x.dll", ".. ./x.dll", "../game-sibling/x.dll"]
    for name in ["x.dll", "game-sibling/x.dll", "sub/x.dll", "a/x.dll"]:
        dist.put(name, b"outside")
    dist.put("inside.bin", b"inside")
    dist.write_manifest("".join(f"{path}|7\n" for path in unsafe) + "inside.bin|6\n")
    sandbox = work_dir / "sandbox"
    sandbox.mkdir()
    drive_c_before = set(os.listdir(harness.PREFIX / "drive_c"))

    result, install_dir, log = run_in(probe, dist.base_url, sandbox, install="deep/game")
    assert result["result"] == "Succeeded"
    assert log[1:] == ["manifest files=12 pending=1 total=6", "[1/1] inside.bin (6)", "worker done"]
    # Only the install directory's own file exists anywhere in the sandbox, the prefix's C: root,
    # or the host's root directory.
    assert files_under(sandbox) == {"deep/game/inside.bin": b"inside"} | {
        f"logs/{p}": (sandbox / "logs" / p).read_bytes() for p in os.listdir(sandbox / "logs")}
    assert set(os.listdir(harness.PREFIX / "drive_c")) == drive_c_before
    assert not Path("/x.dll").exists()
    assert dist.fetched_paths() == ["manifest.txt", "inside.bin"]


def test_two_workers_on_one_directory_never_corrupt_a_file(probe, fault_server, work_dir):
    files = {f"f{i}.bin": pattern_bytes(60000 + i) for i in range(4)}
    fault_server.publish(files)
    # Paced bodies keep both runs inside their transfers at the same time.
    fault_server.set_faults({path: {"pace_ms": 40, "piece": 8192} for path in files})
    install_dir = work_dir / "game"
    logs = work_dir / "logs"
    logs.mkdir()
    runs = [probe.start("run", fault_server.base_url, harness.windows_path(install_dir), "install", "--tmp",
                        harness.windows_path(logs) + "\\") for _ in range(2)]
    results = []
    try:
        for proc in runs:
            out, _ = proc.communicate(timeout=120)
            results.append(Probe.parse(out, proc.returncode))
    finally:
        for proc in runs:
            harness.stop_process(proc)

    for result in results:
        assert result["result"] == "Succeeded" or result["errorText"].startswith(
            (DOWNLOAD_ERROR, WRITE_ERROR)), result
    on_disk = files_under(install_dir)
    for path, data in on_disk.items():
        assert not path.endswith(".part")
        assert data == files[path], f"{path} corrupted"
    # A later run finds every file whole and in place.
    result, _, log = run_in(probe, fault_server.base_url, work_dir)
    assert result["result"] == "Succeeded"
    assert files_under(install_dir) == files


class TracedProbe(Probe):
    """The engine probe under strace, which writes every fsync of its process to trace with the path
    of the file the descriptor names at that moment."""

    def __init__(self, env, trace):
        super().__init__(env)
        self.trace = trace

    def _command(self, args):
        return ["strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-o", str(self.trace),
                *super()._command(args)]


def test_a_body_over_one_buffer_reaches_the_disk_before_its_move(wine, dist, work_dir):
    # Under Wine FlushFileBuffers is an fsync of the part file; while it runs, the file still has
    # the part file's name, so the flush came before the move. A body of one buffer or less is moved
    # in from the page cache: a flush each would cost a client's many small files far more than
    # their transfer.
    files = {"small.bin": pattern_bytes(65536), "large.bin": pattern_bytes(65537)}
    dist.publish(files)
    trace = work_dir / "trace.txt"
    result, install_dir, _ = run_in(TracedProbe(wine.env, trace), dist.base_url, work_dir)
    assert result["result"] == "Succeeded", result
    assert files_under(install_dir) == files
    syncs = [line for line in trace.read_text().splitlines() if "sync(" in line]
    assert len(syncs) == 1 and f"{install_dir}/large.bin.part>" in syncs[0], syncs
