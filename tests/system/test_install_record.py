"""The install record ("Orvex-Launcher.state"): hashed files judged by their size, time and hash as a
run last saw them, hashed again only when the record cannot vouch for them, "--verify", the record
rewritten whatever stood in its place, and its name kept out of any manifest."""
import hashlib
import os

import pytest

import harness
from harness import RECORD, EngineRuns as Runs, files_under, log_lines, pattern_bytes, wait_for_part
from harness.texts import CHECKING, CLIENT_MISSING, CLIENT_NOT_LISTED, DOWNLOAD_ERROR, DOWNLOADING, FETCHING_LIST, MANIFEST_ERROR

FILETIME_1970 = 116444736000000000  # FILETIME ticks (100 ns since 1601) at the Unix epoch
HEADER = b"Orvex-Launcher.state 1\n"
RELEASE = {
    "bin/engine.dll": pattern_bytes(300000),
    "maps/Город.map": "карта".encode("utf-8") * 10,
    "name with  spaces .bin": b"x" * 77,
    "empty.bin": b"",
}
TOTAL = sum(len(data) for data in RELEASE.values())


def manifest_of(files, plain=(), header=""):
    lines = [f"{path}|{len(data)}\n" if path in plain else
             f"{path}|{len(data)} sha256={hashlib.sha256(data).hexdigest()}\n" for path, data in files.items()]
    return header + "".join(lines)


def publish(dist, files, plain=(), header=""):
    for path, data in files.items():
        dist.put(path, data)
    dist.write_manifest(manifest_of(files, plain, header))


def filetime(path):
    return os.stat(path).st_mtime_ns // 100 + FILETIME_1970


def read_record(install_dir):
    """(manifest version, {path: (size, time, sha256 hex)}) of the record, checking its frame."""
    data = (install_dir / RECORD).read_bytes()
    assert data.startswith(HEADER) and data.endswith(b"\n"), data[:200]
    version, files = None, {}
    for line in data[len(HEADER):-1].decode("utf-8").split("\n"):
        if line == "placed":  # marks the file line before it: see placed_paths
            continue
        kind, rest = line.split(" ", 1)
        if kind == "manifest-version":
            version = int(rest)
        else:
            assert kind == "file", line
            size, time, digest, path = rest.split(" ", 3)
            assert path not in files
            files[path] = (int(size), int(time), digest)
    return version, files


def placed_paths(install_dir):
    """The paths the record marks as placed by a run (a "placed" line right after a file line)."""
    lines = (install_dir / RECORD).read_bytes().decode("utf-8").split("\n")
    return {previous.split(" ", 4)[4] for previous, line in zip(lines, lines[1:])
            if line == "placed" and previous.startswith("file ")}


def recorded_as_on_disk(install_dir, files):
    """The record as it must be once a run has seen files whole: every one at its size, its time on disk
    and its hash."""
    return {path: (len(data), filetime(install_dir / path), hashlib.sha256(data).hexdigest())
            for path, data in files.items()}


@pytest.fixture
def runs(probe, dist, work_dir):
    return Runs(probe, dist.base_url, work_dir)


def test_placed_files_are_recorded_and_the_next_run_reads_nothing(runs, dist):
    publish(dist, {**RELEASE, "plain.txt": b"no hash"}, plain={"plain.txt"})
    result, _ = runs()
    assert result["result"] == "Succeeded"
    assert files_under(runs.install_dir) == {**RELEASE, "plain.txt": b"no hash"}
    # Hashed files only, each with its size and time after the move; a file without a hash keeps
    # the size rule and has nothing to record.
    assert read_record(runs.install_dir) == (0, recorded_as_on_disk(runs.install_dir, RELEASE))
    saved = (runs.install_dir / RECORD).read_bytes()
    saved_time = os.stat(runs.install_dir / RECORD).st_mtime_ns

    fetched = len(dist.fetched_paths())
    result, log = runs()
    assert result["result"] == "Succeeded"
    assert log == ["manifest files=5 pending=0 total=0"]  # nothing checked, nothing fetched
    assert dist.fetched_paths()[fetched:] == ["manifest.txt"]
    # Nothing changed, so nothing was written.
    assert (runs.install_dir / RECORD).read_bytes() == saved
    assert os.stat(runs.install_dir / RECORD).st_mtime_ns == saved_time


def test_a_change_that_keeps_the_size_is_installed(runs, dist):
    publish(dist, RELEASE)
    assert runs()[0]["result"] == "Succeeded"
    changed = bytes([RELEASE["bin/engine.dll"][0] ^ 1]) + RELEASE["bin/engine.dll"][1:]
    publish(dist, {**RELEASE, "bin/engine.dll": changed})

    result, log = runs()
    assert result["result"] == "Succeeded"
    # The record saw the old bytes at this size and time: pending without reading the file.
    assert log == ["manifest files=4 pending=1 total=300000", "[1/1] bin/engine.dll (300000)", "worker done"]
    assert (runs.install_dir / "bin/engine.dll").read_bytes() == changed
    assert read_record(runs.install_dir)[1] == recorded_as_on_disk(runs.install_dir,
                                                                   {**RELEASE, "bin/engine.dll": changed})


def test_a_touched_file_is_hashed_once_then_up_to_date(runs, dist):
    publish(dist, RELEASE)
    assert runs()[0]["result"] == "Succeeded"
    touched = runs.install_dir / "maps/Город.map"
    os.utime(touched, ns=(os.stat(touched).st_atime_ns, os.stat(touched).st_mtime_ns + 5_000_000_000))
    fetched = len(dist.fetched_paths())

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert log == ["checked files=1 bytes=100 differ=0", "manifest files=4 pending=0 total=0"]
    assert read_record(runs.install_dir)[1]["maps/Город.map"] == (100, filetime(touched),
                                                                   hashlib.sha256(RELEASE["maps/Город.map"]).hexdigest())
    result, log = runs()
    assert log == ["manifest files=4 pending=0 total=0"]
    assert dist.fetched_paths()[fetched:] == ["manifest.txt", "manifest.txt"]


def test_damage_that_keeps_size_and_time_is_found_only_by_verify(runs, dist):
    publish(dist, RELEASE)
    assert runs()[0]["result"] == "Succeeded"
    damaged = runs.install_dir / "bin/engine.dll"
    stat = os.stat(damaged)
    damaged.write_bytes(b"\0" * 4096 + RELEASE["bin/engine.dll"][4096:])
    os.utime(damaged, ns=(stat.st_atime_ns, stat.st_mtime_ns))

    result, log = runs()
    assert (result["result"], log) == ("Succeeded", ["manifest files=4 pending=0 total=0"])
    assert damaged.read_bytes() != RELEASE["bin/engine.dll"]

    result, log = runs(verify=True)
    assert result["result"] == "Succeeded"
    # Every hashed file at its size is read; only the damaged one is fetched.
    assert log == [f"checked files=4 bytes={TOTAL} differ=1", "manifest files=4 pending=1 total=300000",
                   "[1/1] bin/engine.dll (300000)", "worker done"]
    assert files_under(runs.install_dir) == RELEASE
    assert read_record(runs.install_dir)[1] == recorded_as_on_disk(runs.install_dir, RELEASE)


def test_checking_shows_its_own_status_and_counts_the_bytes_checked(runs, dist):
    big = pattern_bytes(3 << 20)
    files = {"big.bin": big, "new.bin": b"n" * 5000}
    publish(dist, files)
    runs.install_dir.mkdir()
    (runs.install_dir / "big.bin").write_bytes(big)  # in place, but never seen by a run

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert log[0] == f"checked files=1 bytes={len(big)} differ=0"
    shown = [s for s in result["statuses"] if s["text"] != FETCHING_LIST]
    # The bar counts the bytes checked of the bytes to check, then the downloads show as always.
    assert shown == [{"text": CHECKING + "big.bin", "total": len(big), "done": len(big)},
                     {"text": DOWNLOADING + "new.bin", "total": 5000, "done": 5000}]
    assert (result["totalBytes"], result["downloadedBytes"]) == (5000, 5000)


@pytest.mark.parametrize("spoil, log_line", [
    (lambda record: record.unlink(), None),
    (lambda record: record.write_bytes(os.urandom(3000)), "install record malformed"),
    (lambda record: record.write_bytes(record.read_bytes()[:-20]), "install record malformed"),
    (lambda record: (record.unlink(), record.mkdir()), "install record unreadable"),
    (lambda record: os.truncate(record, 200 << 20), "install record oversized"),
], ids=["missing", "garbage", "truncated", "directory", "huge"])
def test_a_record_in_any_other_state_is_an_empty_one_and_is_written_afresh(runs, dist, spoil, log_line):
    publish(dist, RELEASE)
    assert runs()[0]["result"] == "Succeeded"
    spoil(runs.install_dir / RECORD)

    result, log = runs()
    assert result["result"] == "Succeeded"
    # Nothing is trusted by its size: every file in place is hashed once, and none is fetched.
    assert log == ([log_line] if log_line else []) + [f"checked files=4 bytes={TOTAL} differ=0",
                                                       "manifest files=4 pending=0 total=0"]
    assert read_record(runs.install_dir) == (0, recorded_as_on_disk(runs.install_dir, RELEASE))
    assert runs()[1] == ["manifest files=4 pending=0 total=0"]


def test_the_records_names_in_a_manifest_are_skipped(runs, dist):
    names = ["Orvex-Launcher.state", "orvex-launcher.STATE.", "./Orvex-Launcher.state ", "Orvex-Launcher.state.tmp"]
    files = {name: b"a manifest entry" for name in names}
    publish(dist, {**files, "a.bin": b"a"})
    result, log = runs()
    assert result["result"] == "Succeeded"
    assert log == [*[f"reserved name skipped {name}" for name in names], "manifest files=5 pending=1 total=1",
                   "[1/1] a.bin (1)", "worker done"]
    assert [p for p in dist.fetched_paths() if p != "manifest.txt"] == ["a.bin"]
    assert read_record(runs.install_dir)[1] == recorded_as_on_disk(runs.install_dir, {"a.bin": b"a"})
    assert sorted(p.name for p in runs.install_dir.iterdir()) == [RECORD, "a.bin"]


def test_a_config_file_with_another_hash_stays_untouched(runs, dist):
    files = {"settings/client.config": b"volume=5\n", "settings/keys.config": b"jump=space\n", "a.bin": b"a"}
    publish(dist, files)
    mine = {"settings/client.config": b"volume=9\n", "settings/keys.config": b"jump=w\n"}  # same size, another
    for path, data in mine.items():
        (runs.install_dir / path).parent.mkdir(parents=True, exist_ok=True)
        (runs.install_dir / path).write_bytes(data)

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert log == ["manifest files=3 pending=1 total=1", "[1/1] a.bin (1)", "worker done"]  # none checked
    assert files_under(runs.install_dir) == {**mine, "a.bin": b"a"}
    assert list(read_record(runs.install_dir)[1]) == ["a.bin"]


def test_files_placed_before_a_kill_are_hashed_once_at_the_next_run(probe, dist, work_dir):
    slow = b"\xa5" * (5 * harness.SLOW_RATE)
    files = {**RELEASE, "slow/big.bin": slow}
    publish(dist, files)
    runs = Runs(probe, dist.base_url, work_dir)
    killed = probe.start(*harness.Probe.run_args(runs.base_url, runs.install_dir, runs.log_dir()))
    try:
        wait_for_part(runs.install_dir, 128 * 1024, name="slow/big.bin")
    finally:
        harness.stop_process(killed)
    assert not (runs.install_dir / RECORD).exists()
    assert all((runs.install_dir / path).read_bytes() == data for path, data in RELEASE.items())

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert log == [f"checked files=4 bytes={TOTAL} differ=0", f"manifest files=5 pending=1 total={len(slow)}",
                   f"[1/1] slow/big.bin ({len(slow)})", "worker done"]
    assert read_record(runs.install_dir)[1] == recorded_as_on_disk(runs.install_dir, files)
    assert runs()[1] == ["manifest files=5 pending=0 total=0"]


# A keyed build: the record's newest manifest version binds, and only a client known by its hash starts.
from test_signed_manifest import KEYED_LAUNCHER, FUTURE, keyed_probe, sign  # noqa: E402,F401


def publish_signed(dist, files, version=None):
    header = FUTURE + ("" if version is None else f"#version={version}\n")
    publish(dist, files, header=header)
    dist.put("manifest.txt.sig", sign(manifest_of(files, header=header).encode("utf-8")))


# Each scenario: the releases published one after another, as (version line or None, what the run
# logs after its start line when it is refused, or None when it installs).
ROLLBACKS = {
    "older-refused-same-accepted": [(5, None), (4, "manifest rollback 4 < 5"), (5, None), (6, None),
                                    (5, "manifest rollback 5 < 6")],
    "unversioned-until-a-versioned-one": [(None, None), (None, None), (3, None), (None, "manifest rollback 0 < 3")],
    "version-past-64-bits": [(1, None), ("18446744073709551616", "manifest version malformed")],
}


@pytest.mark.parametrize("releases", ROLLBACKS.values(), ids=list(ROLLBACKS))
def test_a_signed_release_older_than_the_newest_accepted_is_refused(keyed_probe, dist, work_dir, releases):
    runs = Runs(keyed_probe, dist.base_url, work_dir)
    newest = 0
    for n, (version, refusal) in enumerate(releases):
        # Each release changes a file, so that an accepted one shows in the folder.
        files = {**RELEASE, "release.txt": f"release {n}".encode()}
        publish_signed(dist, files, version)
        fetched = len(dist.fetched_paths())
        result, log = runs()
        if refusal:
            assert (result["result"], result["errorText"], log) == ("Failed", MANIFEST_ERROR, [refusal]), n
            assert dist.fetched_paths()[fetched:] == ["manifest.txt", "manifest.txt.sig"]
            assert (runs.install_dir / "release.txt").read_bytes() != files["release.txt"]
        else:
            assert result["result"] == "Succeeded", (n, log)
            assert (runs.install_dir / "release.txt").read_bytes() == files["release.txt"]
            newest = int(version or 0)
        assert read_record(runs.install_dir)[0] == newest, n


def test_a_planted_client_of_the_right_size_is_replaced_before_it_starts(wine_clean, dist, tmp_path, clients):
    files = harness.sample_distribution()
    publish_signed(dist, files, version=1)
    target = tmp_path / "Orvex"
    # A careless copy or an archive beside a genuine launcher: a client of the listed size, other bytes.
    (target / "ui").mkdir(parents=True)
    (target / "ui" / "index.html").write_bytes(files["ui/index.html"])
    planted = bytearray(files["Orvex.exe"])
    planted[-100:] = os.urandom(100)
    (target / "Orvex.exe").write_bytes(bytes(planted))
    clients.watch(harness.windows_path(target))

    launcher = wine_clean.start(exe=KEYED_LAUNCHER, args=["--dir", harness.windows_path(target)])
    assert launcher.wait(60) == 0
    assert (target / "Orvex.exe").read_bytes() == files["Orvex.exe"]
    assert "Orvex.exe" in dist.fetched_paths()
    assert len(clients.wait_starts(target, 1)) == 1


def test_a_keyed_build_never_starts_a_client_its_release_does_not_list(wine_clean, dist, tmp_path, clients):
    files = harness.sample_distribution()
    client = files.pop("Orvex.exe")
    publish_signed(dist, files, version=1)
    target = tmp_path / "Orvex"
    target.mkdir()
    (target / "Orvex.exe").write_bytes(client)  # a working program, but nothing vouches for its bytes
    clients.watch(harness.windows_path(target))

    log = wine_clean.launcher_log()
    launcher = wine_clean.start(exe=KEYED_LAUNCHER, args=["--dir", harness.windows_path(target)])
    assert wine_clean.message_box(timeout=60) == CLIENT_NOT_LISTED
    assert launcher.wait(20) == 0
    assert harness.client_starts(target) == [] and clients.pids() == []
    assert "client not listed Orvex.exe" in log.lines()


def read_bytes_of(pid):
    """The bytes a process has read so far (its rchar), or None once it is gone."""
    try:
        for line in open(f"/proc/{pid}/io"):
            if line.startswith("rchar:"):
                return int(line.split()[1])
    except OSError:
        return None
    return None


def test_the_close_button_ends_a_run_while_it_checks_a_large_file(wine_clean, dist, tmp_path, clients):
    size = 4 << 30
    files = harness.sample_distribution()
    publish(dist, files)
    dist.write_manifest(manifest_of(files) + f"big.bin|{size} sha256={'0' * 64}\n")
    target = tmp_path / "Orvex"
    target.mkdir()
    with open(target / "big.bin", "wb") as f:
        f.truncate(size)  # in place at its size, never seen by a run: it must be read whole
    clients.watch(harness.windows_path(target))
    launcher = wine_clean.start(args=["--dir", harness.windows_path(target)])
    harness.wait_until(lambda: (read_bytes_of(launcher.proc.pid) or 0) > 256 << 20, 60,
                       what="the launcher reading the large file")
    launcher.click(*harness.CLOSE_BUTTON)
    assert launcher.wait(10) == 0
    # It ended in the middle of the check, which comes before every download: nothing was
    # downloaded, recorded or started.
    assert not (target / RECORD).exists()
    assert not (target / "Orvex.exe").exists() and harness.client_starts(target) == []


def test_a_failed_run_records_what_it_placed(runs, dist):
    publish(dist, RELEASE)
    (dist.root / "maps/Город.map").unlink()  # the second download fails
    result, log = runs()
    assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "maps/Город.map")
    assert read_record(runs.install_dir)[1] == recorded_as_on_disk(runs.install_dir,
                                                                   {"bin/engine.dll": RELEASE["bin/engine.dll"]})
    publish(dist, RELEASE)
    result, log = runs()
    assert result["result"] == "Succeeded"
    # The file placed by the failed run is trusted by the record, not read again.
    assert log[0] == "manifest files=4 pending=3 total=177"


def test_verify_in_update_mode_repairs_a_file_damaged_in_place(wine_clean, dist, tmp_path, clients):
    files = harness.sample_distribution()
    publish(dist, files)
    target = tmp_path / "Orvex"
    assert wine_clean.start(args=["--dir", harness.windows_path(target), "--noexec"]).wait(60) == 0
    damaged = target / "data/maps/Город.map"
    stat = os.stat(damaged)
    damaged.write_bytes(b"\xff" * stat.st_size)
    os.utime(damaged, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    saved = (target / RECORD).read_bytes()

    # Started from the installed folder, as its shortcut starts it: the record still vouches.
    assert wine_clean.start(target / "Orvex-Launcher.exe", args=["--noexec"]).wait(60) == 0
    assert damaged.read_bytes() != files["data/maps/Город.map"]
    assert (target / RECORD).read_bytes() == saved
    dist.nginx.access_log.write_text("")
    assert wine_clean.start(target / "Orvex-Launcher.exe", args=["--noexec", "--verify"]).wait(60) == 0
    assert damaged.read_bytes() == files["data/maps/Город.map"]
    assert harness.fetched_file_paths(dist) == ["manifest.txt", "data/maps/Город.map"]
    assert harness.client_starts(target) == []


def test_the_record_is_written_through_a_fresh_name_and_never_through_what_stands_at_one(runs, dist, work_dir):
    # A link at the name older launchers wrote the record through, to a file outside the folder (Wine
    # sees a Unix link as the file it points to), and a leftover of a crash at a name of the reserved shape.
    outside = work_dir / "outside.txt"
    outside.write_bytes(b"the player's own file outside the install folder")
    runs.install_dir.mkdir()
    (runs.install_dir / "Orvex-Launcher.state.tmp").symlink_to(outside)
    leftover = runs.install_dir / "Orvex-Launcher.state.0123456789abcdef.orvex-tmp"
    leftover.write_bytes(b"left by a crash")
    reserved = {"data/x.bin.0123456789ABCDEF.ORVEX-TMP": b"r1", "other.orvex-tmp.": b"r2"}
    for path, data in reserved.items():
        dist.put(path, data)
    publish(dist, RELEASE)
    dist.write_manifest(manifest_of({**RELEASE, **reserved}))

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert outside.read_bytes() == b"the player's own file outside the install folder"
    assert (runs.install_dir / "Orvex-Launcher.state.tmp").is_symlink()
    assert leftover.read_bytes() == b"left by a crash"
    assert read_record(runs.install_dir) == (0, recorded_as_on_disk(runs.install_dir, RELEASE))
    assert [line for line in log if line.startswith("reserved name")] == [
        f"reserved name skipped {path}" for path in reserved]
    assert not set(dist.fetched_paths()) & set(reserved)
    # Every name of the reserved shape in the folder is the leftover's: the new record's went over the record.
    assert [p.name for p in runs.install_dir.iterdir() if p.name.lower().endswith(".orvex-tmp")] == [leftover.name]


def test_a_file_hashed_as_different_is_recorded_with_its_own_hash_when_its_download_fails(runs, dist):
    publish(dist, RELEASE)
    assert runs()[0]["result"] == "Succeeded"
    engine = runs.install_dir / "bin/engine.dll"
    # The next release changes the file within its size, and the player's copy was touched: only its
    # bytes can tell, and they differ.
    changed = bytes([RELEASE["bin/engine.dll"][0] ^ 1]) + RELEASE["bin/engine.dll"][1:]
    publish(dist, {**RELEASE, "bin/engine.dll": changed})
    later = os.stat(engine).st_mtime_ns + 5_000_000_000
    os.utime(engine, ns=(later, later))
    (dist.root / "bin/engine.dll").unlink()  # and its download fails
    result, log = runs()
    assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "bin/engine.dll")
    assert read_record(runs.install_dir)[1]["bin/engine.dll"] == (
        300000, filetime(engine), hashlib.sha256(RELEASE["bin/engine.dll"]).hexdigest())

    # The next run knows the bytes in place are not the release's, and fetches the file.
    dist.put("bin/engine.dll", changed)
    result, log = runs()
    assert result["result"] == "Succeeded"
    assert "[1/1] bin/engine.dll (300000)" in log, log
    assert engine.read_bytes() == changed
