"""Hostile manifests and install folders against the real worker (RunInstall through engine_probe.exe)
and the real launcher under Wine, served by nginx on loopback: an entry the launcher must not use
is skipped without touching anything, entries that name one local file settle after one run, and a
relative install folder is taken as below the current directory."""
import hashlib
import os

import pytest

import harness
from harness import assert_installed, files_under, log_lines, sample_distribution
from harness.texts import DOWNLOAD_ERROR, MANIFEST_ERROR

# What the player already has: a client and their own settings.
PLAYER_FILES = {"Orvex.exe": b"the player's installed client", "settings/client.config": b"volume=11\nname=me\n"}
# What the server holds: its own versions of the player's files, a file for every device name
# that a Linux server can hold, and one ordinary file, so a skipped entry that were used after all
# would show as a request, a changed file or a file in the wrong place.
SERVER_FILES = {"Orvex.exe": b"MZ the server's client", "settings/client.config": b"volume=5\n",
                "COM1.dll": b"12345", "CON": b"con", "nul.txt": b"nul", "aux/x.dat": b"aux", "con .txt": b"cnt",
                "COM\u00b9.bin": b"com", "LPT9": b"lpt", "CONOUT$.log": b"out", "inside.bin": b"inside"}


MOST_ENTRIES = 1_000_000  # the most entries a manifest may have


def run_in(probe, base_url, install_dir, logs):
    logs.mkdir(exist_ok=True)
    (logs / "Orvex-Launcher.log").unlink(missing_ok=True)
    result = probe.run(base_url, install_dir, logs)
    return result, log_lines(logs)


@pytest.mark.parametrize("line", [
    pytest.param(b"Orvex.exe\x00.txt|5", id="nul-after-the-client"),
    pytest.param(b"settings/client.config\x00|7", id="nul-after-the-settings"),
    pytest.param(b"Orvex.exe\x01|5", id="control-character"),
    pytest.param(b"settings\t/client.config|7", id="tab"),
    pytest.param(b"COM1.dll|5", id="com1-dll"),
    pytest.param(b"CON|3", id="con"),
    pytest.param(b"nul.txt|3", id="nul-txt"),
    pytest.param(b"aux/x.dat|3", id="device-as-folder"),
    pytest.param(b"con .txt|3", id="space-before-extension"),
    pytest.param("COM\u00b9.bin|3".encode("utf-8"), id="superscript-port"),
    pytest.param(b"lpt9.|3", id="trailing-dot"),
    pytest.param(b"conout$.log|3", id="console-output"),
    pytest.param(b"a" * 40000 + b"|1", id="path-of-40000-characters"),
])
def test_unusable_entry_is_skipped_and_touches_nothing(probe, dist, work_dir, line):
    for path, data in SERVER_FILES.items():
        dist.put(path, data)
    dist.write_manifest(line + b"\nOrvex.exe|%d\ninside.bin|6\n" % len(PLAYER_FILES["Orvex.exe"]))
    sandbox = work_dir / "sandbox"
    install_dir = sandbox / "game"
    for path, data in PLAYER_FILES.items():
        (install_dir / path).parent.mkdir(parents=True, exist_ok=True)
        (install_dir / path).write_bytes(data)
    drive_c_before = set(os.listdir(harness.PREFIX / "drive_c"))

    result, log = run_in(probe, dist.base_url, install_dir, work_dir / "logs")
    assert result["result"] == "Succeeded", result
    # Never examined, counted, logged or fetched; only the ordinary file came.
    assert log[1:] == ["manifest files=3 pending=1 total=6", "[1/1] inside.bin (6)", "worker done"]
    assert dist.fetched_paths() == ["manifest.txt", "inside.bin"]
    # The player's files byte for byte, nothing beside them, nothing elsewhere in the sandbox or
    # on the prefix's C: drive.
    assert files_under(sandbox) == {f"game/{p}": d for p, d in PLAYER_FILES.items()} | {"game/inside.bin": b"inside"}
    assert set(os.listdir(harness.PREFIX / "drive_c")) == drive_c_before
    assert (work_dir / "logs" / "Orvex-Launcher.log").stat().st_size < 4096


@pytest.mark.parametrize("first, later, server", [
    pytest.param("dup.bin|5", "dup.bin|9", {"dup.bin": b"12345"}, id="same-path-twice"),
    pytest.param("A.txt|4", "a.txt|6", {"A.txt": b"AAAA", "a.txt": b"aaaaaa"}, id="letter-case"),
    pytest.param("foo|3", "foo.|5", {"foo": b"foo", "foo.": b"foo.."}, id="trailing-dot"),
    pytest.param("d/x.bin|2", "d //x.bin |4", {"d/x.bin": b"xx", "d /x.bin ": b"xxxx"}, id="spaces-and-separators"),
    pytest.param("Город.map|2", "ГОРОД.MAP|3", {"Город.map": b"ru", "ГОРОД.MAP": b"RU!"}, id="cyrillic-case"),
])
def test_entries_naming_one_local_file_settle_after_one_run(probe, dist, work_dir, first, later, server):
    for path, data in server.items():
        dist.put(path, data)
    dist.write_manifest(f"{first}\n{later}\n")
    install_dir = work_dir / "game"
    first_path, first_size = first.rsplit("|", 1)
    later_path = later.rsplit("|", 1)[0]

    result, log = run_in(probe, dist.base_url, install_dir, work_dir / "logs")
    assert result["result"] == "Succeeded", result
    assert log[1:] == [f"duplicate skipped {later_path}", f"manifest files=2 pending=1 total={first_size}",
                       f"[1/1] {first_path} ({first_size})", "worker done"]
    assert files_under(install_dir) == {first_path: server[first_path]}

    dist.nginx.access_log.write_text("")
    again, log = run_in(probe, dist.base_url, install_dir, work_dir / "logs")
    assert again["result"] == "Succeeded" and again["totalBytes"] == 0, again
    assert log[1:] == [f"duplicate skipped {later_path}", "manifest files=2 pending=0 total=0"]
    assert dist.fetched_paths() == ["manifest.txt"]


def test_entry_with_a_negative_size_is_skipped_and_counts_for_nothing(probe, dist, work_dir):
    # It could never settle: no file has a negative size, so it would be fetched at every start.
    dist.put("x.bin", b"four")
    dist.put("empty.bin", b"")
    dist.put("ok.bin", b"ok")
    dist.write_manifest("x.bin|-1\nempty.bin|-7\nok.bin|2\n")
    install_dir = work_dir / "game"
    result, log = run_in(probe, dist.base_url, install_dir, work_dir / "logs")
    assert (result["result"], result["totalBytes"]) == ("Succeeded", 2), result
    assert log[1:] == ["negative size skipped x.bin", "negative size skipped empty.bin",
                       "manifest files=3 pending=1 total=2", "[1/1] ok.bin (2)", "worker done"]
    assert files_under(install_dir) == {"ok.bin": b"ok"}
    assert dist.fetched_paths() == ["manifest.txt", "ok.bin"]


PART_CLASH = {"x.bin": b"the file", "x.bin.part": b"a file named like a part"}


@pytest.mark.parametrize("order", [["x.bin.part", "x.bin"], ["x.bin", "x.bin.part"], ["X.BIN.PART ", "x.bin"]],
                         ids=["part-name-first", "file-first", "part-name-first-spelled-otherwise"])
def test_entry_named_like_another_entrys_part_file_settles_after_one_run(probe, dist, work_dir, order):
    # The first of the two wins, as with two names of one file; the other is skipped.
    first, later = order
    data = {path: PART_CLASH[path.strip().lower()] for path in order}
    for path in order:
        dist.put(path, data[path])
    dist.write_manifest("".join(f"{p}|{len(data[p])}\n" for p in order))
    install_dir = work_dir / "game"
    size = len(data[first])

    result, log = run_in(probe, dist.base_url, install_dir, work_dir / "logs")
    assert result["result"] == "Succeeded", result
    assert log[1:] == [f"part file clash skipped {later}", f"manifest files=2 pending=1 total={size}",
                       f"[1/1] {first} ({size})", "worker done"]
    assert files_under(install_dir) == {first.strip(): data[first]}  # Windows drops the trailing space

    again, log = run_in(probe, dist.base_url, install_dir, work_dir / "logs")
    assert (again["result"], again["totalBytes"]) == ("Succeeded", 0), again
    assert log[1:] == [f"part file clash skipped {later}", "manifest files=2 pending=0 total=0"]


@pytest.mark.parametrize("order", [["x.bin.part", "x.bin"], ["x.bin", "x.bin.part"]],
                         ids=["part-name-first", "file-first"])
def test_failed_download_never_deletes_a_file_an_entry_names(probe, fault_server, work_dir, order):
    fault_server.publish(PART_CLASH, manifest="".join(f"{p}|{len(PART_CLASH[p])}\n" for p in order))
    fault_server.set_faults({"x.bin": {"status": 404}})
    install_dir = work_dir / "game"
    install_dir.mkdir()
    (install_dir / "x.bin.part").write_bytes(PART_CLASH["x.bin.part"])  # up to date
    (install_dir / "x.bin").write_bytes(b"old")

    result, log = run_in(probe, fault_server.base_url, install_dir, work_dir / "logs")
    assert files_under(install_dir) == {"x.bin.part": PART_CLASH["x.bin.part"], "x.bin": b"old"}
    if order[0] == "x.bin":
        assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "x.bin")
    else:
        assert result["result"] == "Succeeded", result  # x.bin is the one skipped


@pytest.mark.parametrize("fault", [{}, {"close_after": 5000}], ids=["placed", "cut-half-way"])
def test_a_download_whose_part_name_is_a_listed_file_goes_through_another_name(probe, fault_server, work_dir, fault):
    release = {"x.bin": b"new " * 2500, "x.bin.part": PART_CLASH["x.bin.part"]}
    fault_server.publish(release, manifest="".join(f"{p}|{len(d)}\n" for p, d in release.items()))
    fault_server.set_faults({"x.bin": fault})
    install_dir = work_dir / "game"
    install_dir.mkdir()
    (install_dir / "x.bin.part").write_bytes(PART_CLASH["x.bin.part"])  # the player's, up to date
    (install_dir / "x.bin").write_bytes(b"old")

    result, log = run_in(probe, fault_server.base_url, install_dir, work_dir / "logs")
    if fault:
        assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "x.bin")
        assert files_under(install_dir) == {"x.bin.part": PART_CLASH["x.bin.part"], "x.bin": b"old"}
    else:
        assert result["result"] == "Succeeded", result
        assert files_under(install_dir) == release
    # The other name was of the reserved shape, and it is gone.
    assert [p.name for p in install_dir.iterdir() if p.name not in release] == []


@pytest.mark.parametrize("path", ["settings/client.config.", "settings/client.config ", "settings/client.config. ."],
                         ids=["trailing-dot", "trailing-space", "dots-and-spaces"])
def test_settings_spelled_with_what_windows_drops_are_still_the_players(probe, dist, work_dir, path):
    dist.put(path, b"volume=5\n")
    dist.write_manifest(f"{path}|9\n")
    install_dir = work_dir / "game"
    (install_dir / "settings").mkdir(parents=True)
    (install_dir / "settings" / "client.config").write_bytes(PLAYER_FILES["settings/client.config"])

    result, log = run_in(probe, dist.base_url, install_dir, work_dir / "logs")
    assert result["result"] == "Succeeded", result
    assert log[1:] == ["manifest files=1 pending=0 total=0"]
    assert files_under(install_dir) == {"settings/client.config": PLAYER_FILES["settings/client.config"]}


def test_manifest_of_more_entries_than_the_most_a_run_takes_is_refused(probe, dist, work_dir):
    # Two bytes a line: the 64 MiB cap alone would let 2^25 entries through.
    dist.write_manifest(b"|\n" * (MOST_ENTRIES + 1))
    install_dir = work_dir / "game"
    result, log = run_in(probe, dist.base_url, install_dir, work_dir / "logs")
    assert (result["result"], result["errorText"]) == ("Failed", MANIFEST_ERROR)
    assert log[1:] == [f"manifest too many entries, more than {MOST_ENTRIES}"]
    assert not install_dir.exists()


class ConfinedProbe(harness.Probe):
    """The engine probe with at most 256 MiB of private writable memory (RLIMIT_DATA, which Linux
    checks as Wine commits its reserved address space; an address-space limit would not bite)."""
    LIMIT = 256 << 20

    def _command(self, args):
        return ["prlimit", f"--data={self.LIMIT}", "wine", str(harness.engine.PROBE), *map(str, args)]


def test_failed_allocation_fails_the_run_with_the_manifest_error(wine, dist, work_dir):
    confined = ConfinedProbe(wine.env)
    install_dir = work_dir / "game"
    # In that address space an ordinary run works...
    dist.publish({"small.bin": b"small"})
    result, _ = run_in(confined, dist.base_url, install_dir, work_dir / "logs")
    assert result["result"] == "Succeeded", result
    # ...and a manifest of nearly 64 MiB and a million entries cannot be held: the run fails
    # as a manifest that could not be read, and says why in the log.
    dist.write_manifest(b"".join(b"data/%059d|1\n" % i for i in range(MOST_ENTRIES - 10)))
    result, log = run_in(confined, dist.base_url, install_dir, work_dir / "logs")
    assert (result["result"], result["errorText"]) == ("Failed", MANIFEST_ERROR)
    assert log[1:] == ["manifest out of memory"]
    assert files_under(install_dir) == {"small.bin": b"small"}


class TightProbe(ConfinedProbe):
    """Room for an ordinary run, not for a record near its size cap."""
    LIMIT = 176 << 20


def test_a_record_too_large_for_the_memory_reads_as_an_unreadable_one(wine, dist, work_dir):
    confined = TightProbe(wine.env)
    install_dir = work_dir / "game"
    dist.publish({"small.bin": b"small"})
    # A record under its size cap whose long paths outgrow the room read ahead for them, past the
    # memory the probe may have.
    install_dir.mkdir()
    line = b"file 1 0 " + b"0" * 64 + b" "
    with open(install_dir / "Orvex-Launcher.state", "wb") as record:
        record.write(b"Orvex-Launcher.state 1\nmanifest-version 0\n")
        for n in range(90000):
            record.write(line + b"p/%0999d\n" % n)
    result, log = run_in(confined, dist.base_url, install_dir, work_dir / "logs")
    assert result["result"] == "Succeeded", result
    assert "install record unreadable" in log, log
    assert files_under(install_dir) == {"small.bin": b"small"}


def relative_install(wine, dist, cwd, args, typed=None):
    """Runs the real launcher from cwd (a known current directory) until it ends by itself."""
    launcher = wine.start(args=args, cwd=cwd)
    if typed is not None:
        launcher.window()
        launcher.click(64, 104)  # into the folder field
        wine.xdotool("key", "End", "shift+Home", "BackSpace")
        wine.xdotool("type", "--delay", "10", typed)
        launcher.click(270, 155)  # the install button at 96 dpi
    return launcher.wait(90)


@pytest.mark.parametrize("how", ["dir-option", "typed-into-the-field"])
def test_relative_install_folder_is_below_the_current_directory(wine_clean, dist, shortcuts, work_dir, how):
    files = sample_distribution()
    dist.publish(files)
    start_dir = work_dir / "started here"
    start_dir.mkdir()
    if how == "dir-option":
        code = relative_install(wine_clean, dist, start_dir, ["--dir", "Games\\Orvex", "--noexec"])
    else:
        code = relative_install(wine_clean, dist, start_dir, ["--noexec"], typed="Games\\Orvex   ")
    assert code == 0  # an error box would have held the window open
    target = start_dir / "Games" / "Orvex"
    assert_installed(target, files)
    assert (target / "Orvex-Launcher.exe").read_bytes() == harness.LAUNCHER.read_bytes()
    if how == "typed-into-the-field":
        # Shortcuts made from the folder point at the absolute place, not at "Games\Orvex".
        link = shortcuts.read(shortcuts.desktop)
        assert link["workingDirectory"].lower() == harness.windows_path(target).lower(), link


def short_names(probe, folder):
    """{long name: 8.3 short name} of the files in folder, as Wine's volume makes them ("dir /x")."""
    done = harness.run_captured(["wine", "cmd", "/c", "dir", "/x", harness.windows_path(folder)], env=probe.env,
                                timeout=60)
    names = {}
    for line in done.stdout.decode("utf-8", "replace").replace("\r", "").splitlines():
        # date, time (and AM or PM), size, short name, long name; a name that is short already has no other
        parts = line.split()
        sizes = [i for i, part in enumerate(parts) if i >= 2 and part.replace(",", "").isdigit()]
        if sizes and len(parts) >= sizes[0] + 3:
            names[" ".join(parts[sizes[0] + 2:])] = parts[sizes[0] + 1]
    return names


def test_an_entry_that_names_an_existing_file_by_its_short_name_is_judged_as_that_file(probe, dist, work_dir):
    install_dir = work_dir / "game"
    (install_dir / "settings").mkdir(parents=True)
    settings = PLAYER_FILES["settings/client.config"]
    (install_dir / "settings" / "client.config").write_bytes(settings)
    dist.put("a.bin", b"a")
    dist.write_manifest(f"a.bin|1 sha256={hashlib.sha256(b'a').hexdigest()}\n")  # a hashed file: a record
    assert run_in(probe, dist.base_url, install_dir, work_dir / "logs")[0]["result"] == "Succeeded"
    # Wine makes 8.3 names of its own hashed shape ("CLIE~PVT.CON"), which open the long ones.
    short_settings = short_names(probe, install_dir / "settings")["client.config"]
    short_record = short_names(probe, install_dir)["Orvex-Launcher.state"]
    assert "~" in short_settings and "~" in short_record, (short_settings, short_record)
    served = {f"settings/{short_settings}": b"volume=5\n", short_record: b"not a record", "a.bin": b"a"}
    for path, data in served.items():
        dist.put(path, data)
    dist.write_manifest("".join(f"{p}|{len(d)} sha256={hashlib.sha256(d).hexdigest()}\n" for p, d in served.items()))

    result, log = run_in(probe, dist.base_url, install_dir, work_dir / "logs")
    assert result["result"] == "Succeeded", result
    assert (install_dir / "settings" / "client.config").read_bytes() == settings
    assert f"reserved name skipped {short_record}" in log, log
    assert files_under(install_dir)["settings/client.config"] == settings
    assert sorted(p.name for p in install_dir.iterdir()) == ["Orvex-Launcher.state", "a.bin", "settings"]
    assert [p.name for p in (install_dir / "settings").iterdir()] == ["client.config"]
