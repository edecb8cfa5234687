"""Files a release drops: a file that a run placed itself, that the newer release no longer lists and
whose bytes are still the ones placed is removed once the run has placed the release; a file the player
made or changed, a ".config", a file only found in place, and every file of a run that was refused or
failed stay where they are."""
import os

import pytest

import harness
from harness import RECORD, EngineRuns as Runs, files_under, log_lines
from harness.texts import DOWNLOAD_ERROR, MANIFEST_ERROR
from test_install_record import manifest_of, placed_paths, publish, publish_signed, read_record
from test_signed_manifest import FUTURE, keyed_probe, sign  # noqa: F401

KEPT = {"bin/engine.dll": b"engine " * 1000, "maps/Город.map": "карта".encode("utf-8") * 10}
DROPPED = {"old/gone.dll": b"gone " * 300, "Удалено/старое.bin": b"old" * 50, "only/one.bin": b"1"}
# The player's own files: never listed by any release.
MINE = {"mine/notes.txt": b"my notes", "screenshot.png": b"\x89PNG mine", "old/my.cfg": b"mine too"}


def put_mine(install_dir):
    for path, data in MINE.items():
        (install_dir / path).parent.mkdir(parents=True, exist_ok=True)
        (install_dir / path).write_bytes(data)


def later(path, seconds=5):
    stat = os.stat(path)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + seconds * 1_000_000_000))


@pytest.fixture
def runs(probe, dist, work_dir):
    return Runs(probe, dist.base_url, work_dir)


def test_a_dropped_file_is_removed_and_every_file_not_the_launchers_is_kept(runs, dist):
    first = {**KEPT, **DROPPED, "old/changed.dll": b"c" * 400, "old/touched.bin": b"t" * 40,
             "old/same-size.bin": b"s" * 40, "settings/client.config": b"volume=5\n", "found.bin": b"found",
             "BIN/spelled.dll": b"spelled"}
    publish(dist, first)
    runs.install_dir.mkdir()
    (runs.install_dir / "found.bin").write_bytes(b"found")  # in place before any run: hashed, never placed
    put_mine(runs.install_dir)
    assert runs()[0]["result"] == "Succeeded"
    placed = set(first) - {"settings/client.config", "found.bin"}
    assert placed_paths(runs.install_dir) == placed
    # Checking every file again keeps the marks: the bytes are still the ones placed.
    result, log = runs(verify=True)
    assert result["result"] == "Succeeded" and log[-1] == "manifest files=11 pending=0 total=0"
    assert placed_paths(runs.install_dir) == placed

    # The player changes placed files: one gets other bytes and size, one is only touched, one gets
    # other bytes of the same size with its old time set back.
    (runs.install_dir / "old/changed.dll").write_bytes(b"my own edit")
    later(runs.install_dir / "old/touched.bin")
    same_size = runs.install_dir / "old/same-size.bin"
    stat = os.stat(same_size)
    same_size.write_bytes(b"S" * 40)
    os.utime(same_size, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    # The next release drops all but the kept files, and names one of them in another spelling.
    second = {**KEPT, "bin/spelled.dll": b"spelled"}
    publish(dist, second)
    result, log = runs()
    assert result["result"] == "Succeeded"
    assert log == ["checked files=1 bytes=7 differ=0", "manifest files=3 pending=0 total=0",
                   "dropped file removed old/gone.dll", "dropped file removed Удалено/старое.bin",
                   "dropped file removed only/one.bin", "dropped file kept old/changed.dll",
                   "dropped file kept old/touched.bin", "dropped file kept old/same-size.bin"]
    assert files_under(runs.install_dir) == {
        **KEPT, **MINE, "bin/spelled.dll": b"spelled", "old/changed.dll": b"my own edit",
        "old/touched.bin": b"t" * 40, "old/same-size.bin": b"S" * 40, "settings/client.config": b"volume=5\n",
        "found.bin": b"found"}
    # Folders stay, even those left empty.
    assert (runs.install_dir / "only").is_dir() and (runs.install_dir / "Удалено").is_dir()
    # What was kept is the player's now: the record forgets it, and no later run looks at it again.
    assert set(read_record(runs.install_dir)[1]) == {*KEPT, "bin/spelled.dll"}
    assert runs()[1] == ["manifest files=3 pending=0 total=0"]


def test_the_dropped_files_beyond_the_bound_wait_for_the_next_run(runs, dist):
    many = {f"many/{n:03}.bin": b"%d" % n for n in range(130)}
    publish(dist, {**KEPT, **many})
    assert runs()[0]["result"] == "Succeeded"
    publish(dist, KEPT)
    result, log = runs()
    assert result["result"] == "Succeeded"
    assert log[1:] == [f"dropped file removed many/{n:03}.bin" for n in range(100)] + [
        "dropped files left for the next run: 30"]
    assert sorted(files_under(runs.install_dir)) == sorted([*KEPT, *list(many)[100:]])
    result, log = runs()
    assert log[1:] == [f"dropped file removed many/{n:03}.bin" for n in range(100, 130)]
    assert files_under(runs.install_dir) == KEPT
    assert set(read_record(runs.install_dir)[1]) == set(KEPT)


def test_a_failed_run_removes_nothing_and_the_next_one_does(runs, dist):
    publish(dist, {**KEPT, **DROPPED})
    runs.install_dir.mkdir()
    put_mine(runs.install_dir)
    assert runs()[0]["result"] == "Succeeded"
    second = {**KEPT, "new.bin": b"new"}
    publish(dist, second)
    (dist.root / "new.bin").unlink()  # the download fails
    result, log = runs()
    assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "new.bin")
    assert not any(line.startswith("dropped") for line in log)
    assert files_under(runs.install_dir) == {**KEPT, **DROPPED, **MINE}
    # The record still holds the dropped files, for the run that succeeds.
    assert placed_paths(runs.install_dir) == {*KEPT, *DROPPED}

    publish(dist, second)
    result, log = runs()
    assert result["result"] == "Succeeded"
    assert [line for line in log if line.startswith("dropped")] == [f"dropped file removed {p}" for p in DROPPED]
    assert files_under(runs.install_dir) == {**second, **MINE}


def bad_signature(dist, files, version):
    header = FUTURE + f"#version={version}\n"
    publish(dist, files, header=header)
    dist.put("manifest.txt.sig", sign(manifest_of(files, header=header).encode("utf-8"), "key3"))


# A keyed build: a release it refuses is no release, and drops nothing.
REFUSALS = {
    "rollback": (lambda dist, files: publish_signed(dist, files, version=4), "manifest rollback 4 < 5"),
    "unknown-key": (lambda dist, files: bad_signature(dist, files, 6), "manifest signature invalid"),
}


@pytest.mark.parametrize("refuse, refusal", REFUSALS.values(), ids=list(REFUSALS))
def test_a_refused_release_removes_nothing(keyed_probe, dist, work_dir, refuse, refusal):
    runs = Runs(keyed_probe, dist.base_url, work_dir)
    publish_signed(dist, {**KEPT, **DROPPED}, version=5)
    runs.install_dir.mkdir()
    put_mine(runs.install_dir)
    assert runs()[0]["result"] == "Succeeded"
    record = (runs.install_dir / RECORD).read_bytes()

    refuse(dist, KEPT)
    result, log = runs()
    assert (result["result"], result["errorText"], log) == ("Failed", MANIFEST_ERROR, [refusal])
    assert files_under(runs.install_dir) == {**KEPT, **DROPPED, **MINE}
    assert (runs.install_dir / RECORD).read_bytes() == record

    publish_signed(dist, KEPT, version=6)
    result, log = runs()
    assert result["result"] == "Succeeded"
    assert [line for line in log if line.startswith("dropped")] == [f"dropped file removed {p}" for p in DROPPED]
    assert files_under(runs.install_dir) == {**KEPT, **MINE}


def test_the_installed_launcher_removes_a_dropped_file_and_keeps_the_players(wine_clean, dist, tmp_path):
    files = harness.sample_distribution()
    publish(dist, {**files, **DROPPED})
    target = tmp_path / "Orvex"
    assert wine_clean.start(args=["--dir", harness.windows_path(target), "--noexec"]).wait(60) == 0
    launcher_exe = (target / "Orvex-Launcher.exe").read_bytes()
    assert files_under(target) == {**files, **DROPPED, "Orvex-Launcher.exe": launcher_exe}
    put_mine(target)

    # The next release drops the files and the ".config" as well.
    second = {path: data for path, data in files.items() if path != "settings/client.config"}
    publish(dist, second)
    logs = [wine_clean.user_dir() / folder / "Orvex-Launcher.log" for folder in ("Temp", "AppData/Local/Temp")]
    for log in logs:
        log.unlink(missing_ok=True)
    # Started from the installed folder, as its shortcut starts it: update mode.
    assert wine_clean.start(target / "Orvex-Launcher.exe", args=["--noexec"]).wait(60) == 0
    assert files_under(target) == {**files, **MINE, "Orvex-Launcher.exe": launcher_exe}
    log, = [log for log in logs if log.exists()]
    assert [line for line in log_lines(log.parent) if line.startswith("dropped")] == [
        f"dropped file removed {p}" for p in DROPPED]


def test_a_record_from_a_launcher_that_marked_nothing_removes_nothing(runs, dist):
    publish(dist, {**KEPT, **DROPPED})
    assert runs()[0]["result"] == "Succeeded"
    # The record as launchers wrote it before the placed marks: the same files, no "placed" line.
    record = runs.install_dir / RECORD
    record.write_bytes(b"".join(line for line in record.read_bytes().splitlines(keepends=True)
                                if line != b"placed\n"))
    publish(dist, KEPT)
    result, log = runs()
    assert (result["result"], log) == ("Succeeded", ["manifest files=2 pending=0 total=0"])
    assert files_under(runs.install_dir) == {**KEPT, **DROPPED}
    assert set(read_record(runs.install_dir)[1]) == set(KEPT)


def test_files_already_gone_leave_the_record_without_counting_against_the_bound(runs, dist):
    many = {f"many/{n:03}.bin": b"%d" % n for n in range(150)}
    publish(dist, {**KEPT, **many})
    assert runs()[0]["result"] == "Succeeded"
    for path in list(many)[:130]:  # the player deleted most of them
        (runs.install_dir / path).unlink()
    publish(dist, KEPT)
    result, log = runs()
    assert result["result"] == "Succeeded"
    assert log[1:] == [f"dropped file removed many/{n:03}.bin" for n in range(130, 150)]
    assert files_under(runs.install_dir) == KEPT
    assert set(read_record(runs.install_dir)[1]) == set(KEPT)


WAYS = {
    # (first release, second release, the player's own files, the log line that clears the way or none,
    # the #version of the two releases)
    "file-becomes-folder": ({"data/x": b"a file"}, {"data/x/y.bin": b"now a folder"}, {},
                            "file removed for a folder data/x", (5, 6)),
    "folder-becomes-file": ({"data/x/a.bin": b"a", "data/x/deep/b.bin": b"b"}, {"data/x": b"now a file"}, {},
                            "folder removed for a file data/x", (5, 6)),
    "players-file-in-the-folder": ({"data/x/a.bin": b"a"}, {"data/x": b"now a file"}, {"data/x/mine.txt": b"mine"},
                                   None, (5, 6)),
    "players-file-in-the-way": ({}, {"data/x/y.bin": b"now a folder"}, {"data/x": b"mine"}, None, (5, 6)),
    "after-an-older-release": ({"data/x": b"a file"}, {"data/x/y.bin": b"now a folder"}, {}, None, (5, 4)),
}


@pytest.mark.parametrize("first, second, mine, cleared, versions", WAYS.values(), ids=list(WAYS))
def test_a_placed_unchanged_file_or_folder_gives_way_to_what_the_release_puts_there(runs, dist, first, second, mine,
                                                                                     cleared, versions):
    publish(dist, {**KEPT, **first}, header=f"#version={versions[0]}\n")
    assert runs()[0]["result"] == "Succeeded"
    for path, data in mine.items():
        (runs.install_dir / path).parent.mkdir(parents=True, exist_ok=True)
        (runs.install_dir / path).write_bytes(data)
    dist.reset()  # the server's own folder changes its shape too
    publish(dist, {**KEPT, **second}, header=f"#version={versions[1]}\n")
    result, log = runs()
    if cleared:
        assert result["result"] == "Succeeded", (result, log)
        assert cleared in log, log
        assert files_under(runs.install_dir) == {**KEPT, **second}
        assert runs()[1] == ["manifest files=3 pending=0 total=0"]
    else:
        assert result["result"] == "Failed", (result, log)
        assert not any("removed for a" in line for line in log), log
        assert files_under(runs.install_dir) == {**KEPT, **first, **mine}
