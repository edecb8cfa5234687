"""The launcher updates itself. A release that lists "Orvex-Launcher.exe" replaces the running copy
by renaming it aside first (Wine, like Windows, refuses to replace or delete a running image but
lets it be renamed); the client starts as usual, the next start runs the new launcher and deletes
the copy set aside. Signed by an old and a new key, such a release carries a launcher that knows
only the old key across a key rotation.

Orvex-Launcher-key1.exe knows key 1 alone; Orvex-Launcher-next.exe, the newer launcher the releases
bring, knows keys 1 and 2 and has another version, which its start line in the log shows."""
import re
import subprocess

import pytest

import harness
from harness import UPDATE_CLOSE_BUTTON, assert_installed, fetched_file_paths, sample_distribution, windows_path
from harness.signing import hashed_manifest, publish_signed

KEY1_LAUNCHER = harness.SUPPORT / "Orvex-Launcher-key1.exe"
NEXT_LAUNCHER = harness.SUPPORT / "Orvex-Launcher-next.exe"
NEXT_VERSION = (harness.SUPPORT / "Orvex-Launcher-next.version").read_text().strip()


def built_version():
    """The build's own version (ORVEX_VERSION), which Orvex-Launcher-key1.exe has too."""
    for line in (harness.BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("ORVEX_VERSION:"):
            return line.split("=", 1)[1]
    raise AssertionError("no ORVEX_VERSION in the build's cache")


def started_as(version):
    """The line a launcher of that version writes first at every start."""
    return f"launcher {version} started"


def in_order(lines, expected):
    """Whether the expected lines occur in lines in that order."""
    rest = iter(lines)
    return all(any(line == want for line in rest) for want in expected)


def installed_client(directory, launcher):
    """An installed client as the release's files lay it out, with an older launcher as its
    "Orvex-Launcher.exe", the copy its shortcuts start."""
    files = sample_distribution()
    for path, data in files.items():
        (directory / path).parent.mkdir(parents=True, exist_ok=True)
        (directory / path).write_bytes(data)
    (directory / "Orvex-Launcher.exe").write_bytes(launcher.read_bytes())
    return files


class Holder:
    """hold_file.exe keeping a file open without sharing delete, as a program still on its way out
    or a virus scanner may: it can be neither deleted nor renamed over until let go."""

    def __init__(self, session, path):
        self.proc = subprocess.Popen(["wine", str(harness.SUPPORT / "hold_file.exe"), windows_path(path)],
                                     env=session.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        assert self.proc.stdout.readline().strip() == b"held"

    def release(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0


@pytest.fixture
def holders():
    """hold(session, path) starts a Holder; whichever is still holding at the end is stopped."""
    started = []

    def hold(session, path):
        started.append(Holder(session, path))
        return started[-1]
    yield hold
    for holder in started:
        if holder.proc.poll() is None:
            harness.stop_process(holder.proc)


@pytest.mark.parametrize("old_copy", ["deleted-at-once", "still-held-at-the-next-start"])
def test_a_listed_launcher_takes_over_at_the_next_start_and_carries_the_player_across_a_key_rotation(
        wine_clean, dist, tmp_path, clients, holders, old_copy):
    target = tmp_path / "Orvex"
    files = installed_client(target, KEY1_LAUNCHER)
    where = windows_path(target)
    launcher, aside = target / "Orvex-Launcher.exe", target / "Orvex-Launcher.exe.old"
    new_launcher = NEXT_LAUNCHER.read_bytes()
    # The release that brings the launcher which knows the new key, signed by the old and the new.
    release = {**files, "Orvex-Launcher.exe": new_launcher}
    publish_signed(dist, release, key=["key1", "key2"])
    clients.watch(where)
    log = wine_clean.launcher_log()

    # Started as its shortcut starts it: the launcher with key 1 alone sets itself aside.
    assert wine_clean.start(launcher).wait(60) == 0
    assert len(clients.wait_starts(target, 1)) == 1
    assert launcher.read_bytes() == new_launcher
    assert aside.read_bytes() == KEY1_LAUNCHER.read_bytes()
    assert fetched_file_paths(dist) == ["manifest.txt", "manifest.txt.sig", "Orvex-Launcher.exe"]
    lines = log.lines()
    assert in_order(lines, [started_as(built_version()), f"[1/1] Orvex-Launcher.exe ({len(new_launcher)})",
                            f"launcher placed {where}\\Orvex-Launcher.exe, running copy set aside as "
                            f"{where}\\Orvex-Launcher.exe.old", "worker done"]), lines

    # The next start runs the release's launcher, which removes the old copy unless it is still held.
    holder = holders(wine_clean, aside) if old_copy == "still-held-at-the-next-start" else None
    log.mark()
    assert wine_clean.start(launcher).wait(60) == 0
    assert len(clients.wait_starts(target, 2)) == 2
    lines = log.lines()
    assert in_order(lines, [started_as(NEXT_VERSION), "manifest files=7 pending=0 total=0"]), lines
    if holder:
        assert aside.exists()
        assert any(re.fullmatch(rf"old launcher kept {re.escape(where)}\\Orvex-Launcher\.exe\.old err=\d+", line)
                   for line in lines), lines
        holder.release()
    else:
        assert not aside.exists()
        assert f"old launcher removed {where}\\Orvex-Launcher.exe.old" in lines

    # The publisher drops the old key: the updated launcher installs a release signed by key 2 alone.
    release["data/maps/Город.map"] = b"a map of the new release" * 40
    publish_signed(dist, release, key="key2")
    log.mark()
    assert wine_clean.start(launcher).wait(60) == 0
    assert len(clients.wait_starts(target, 3)) == 3
    assert_installed(target, release)
    assert not aside.exists()
    lines = log.lines()
    assert in_order(lines, [started_as(NEXT_VERSION), "[1/1] data/maps/Город.map (960)", "worker done"]), lines
    assert (f"old launcher removed {where}\\Orvex-Launcher.exe.old" in lines) == bool(holder)


def directory_in_the_way(session, aside, holders):
    aside.mkdir()


def old_copy_still_held(session, aside, holders):
    aside.write_bytes(b"the launcher an earlier update set aside")
    holders(session, aside)


@pytest.mark.parametrize("block", [directory_in_the_way, old_copy_still_held], ids=lambda f: f.__name__)
def test_a_launcher_that_cannot_be_set_aside_waits_for_a_later_start_and_the_client_starts(
        wine_clean, dist, tmp_path, clients, holders, block):
    target = tmp_path / "Orvex"
    files = installed_client(target, KEY1_LAUNCHER)
    where = windows_path(target)
    launcher = target / "Orvex-Launcher.exe"
    block(wine_clean, target / "Orvex-Launcher.exe.old", holders)
    files["data/maps/Город.map"] = b"a map of the new release" * 40
    publish_signed(dist, {**files, "Orvex-Launcher.exe": NEXT_LAUNCHER.read_bytes()}, key=["key1", "key2"])
    clients.watch(where)
    log = wine_clean.launcher_log()

    assert wine_clean.start(launcher).wait(60) == 0
    assert len(clients.wait_starts(target, 1)) == 1
    assert launcher.read_bytes() == KEY1_LAUNCHER.read_bytes()
    assert_installed(target, files)
    assert list(target.rglob("*.part")) == []
    lines = log.lines()
    assert any(re.fullmatch(r"launcher left for a later start Orvex-Launcher\.exe: the running copy cannot be set "
                            r"aside as Orvex-Launcher\.exe\.old err=\d+", line) for line in lines), lines
    assert "worker done" in lines


# A release that lists, with its right hash, a launcher that cannot run here.
NOT_OUR_KIND = {
    "html-error-page": lambda: b"<html><body>502 Bad Gateway</body></html>\n" * 40,
    "console-program": lambda: (harness.SUPPORT / "hold_file.exe").read_bytes(),
    "other-machine": lambda: other_machine(harness.LAUNCHER.read_bytes()),
}


def other_machine(image):
    """The launcher's own bytes with the COFF header's machine set to i386."""
    pe = int.from_bytes(image[0x3C:0x40], "little")
    return image[:pe + 4] + (0x14C).to_bytes(2, "little") + image[pe + 6:]


@pytest.mark.parametrize("junk", NOT_OUR_KIND.values(), ids=list(NOT_OUR_KIND))
def test_a_listed_launcher_that_cannot_run_here_is_refused_and_the_running_one_stays(wine_clean, dist, tmp_path,
                                                                                    clients, junk):
    target = tmp_path / "Orvex"
    files = installed_client(target, harness.LAUNCHER)
    where = windows_path(target)
    launcher = target / "Orvex-Launcher.exe"
    files["data/maps/Город.map"] = b"a map of the new release" * 40
    release = {**files, "Orvex-Launcher.exe": junk()}
    for path, data in release.items():
        dist.put(path, data)
    dist.write_manifest(hashed_manifest(release))
    clients.watch(where)
    log = wine_clean.launcher_log()

    assert wine_clean.start(launcher).wait(60) == 0
    assert len(clients.wait_starts(target, 1)) == 1
    assert launcher.read_bytes() == harness.LAUNCHER.read_bytes()
    assert not (target / "Orvex-Launcher.exe.old").exists()
    assert_installed(target, files)
    lines = log.lines()
    assert f"launcher refused {where}\\Orvex-Launcher.exe: not a Windows program of this launcher's kind" in lines, lines
    assert "worker done" in lines

    # Installed from a setup file, the refused launcher gives way to the setup file's copy.
    setup = harness.copy_launcher(tmp_path / "Downloads", "setup.exe")
    fresh = tmp_path / "Fresh"
    clients.stop_all()
    clients.watch(windows_path(fresh))
    log.mark()
    assert wine_clean.start(setup, args=["--dir", windows_path(fresh)]).wait(60) == 0
    assert len(clients.wait_starts(fresh, 1)) == 1
    assert (fresh / "Orvex-Launcher.exe").read_bytes() == setup.read_bytes()
    assert f"launcher refused {windows_path(fresh)}\\Orvex-Launcher.exe: not a Windows program of this launcher's " \
           "kind" in log.lines()


def test_install_mode_keeps_the_launcher_the_release_lists_over_the_setup_file(wine_clean, dist, tmp_path, clients):
    release = {**sample_distribution(), "Orvex-Launcher.exe": NEXT_LAUNCHER.read_bytes()}
    # A publisher's slip: the name a self-update sets the running launcher aside under is never placed.
    reserved = {"Orvex-Launcher.exe.old": b"not a launcher", "orvex-launcher.EXE.OLD.": b"nor this"}
    for path, data in {**release, **reserved}.items():
        dist.put(path, data)
    dist.write_manifest(hashed_manifest({**release, **reserved}))
    setup = harness.copy_launcher(tmp_path / "Downloads")
    target = tmp_path / "Orvex"
    clients.watch(windows_path(target))

    assert wine_clean.start(setup, args=["--dir", windows_path(target)]).wait(60) == 0
    assert_installed(target, release)
    assert (target / "Orvex-Launcher.exe").read_bytes() != setup.read_bytes()
    assert [p.name for p in target.iterdir() if p.name.lower().startswith("orvex-launcher.exe.")] == []
    assert not set(fetched_file_paths(dist)) & set(reserved)
    assert len(clients.wait_starts(target, 1)) == 1

    # The setup file run again over the install: nothing to fetch, and the launcher there, known
    # by its hash to be the release's, stays.
    dist.nginx.access_log.write_text("")
    assert wine_clean.start(setup, args=["--dir", windows_path(target)]).wait(60) == 0
    assert fetched_file_paths(dist) == ["manifest.txt"]
    assert (target / "Orvex-Launcher.exe").read_bytes() == release["Orvex-Launcher.exe"]
    assert len(clients.wait_starts(target, 2)) == 2


def test_a_setup_file_leaves_an_old_launcher_copy_in_its_own_folder_alone(wine_clean, dist, tmp_path, clients):
    dist.publish(sample_distribution())
    setup = harness.copy_launcher(tmp_path / "Downloads", "setup.exe")
    players = tmp_path / "Downloads" / "Orvex-Launcher.exe.old"
    players.write_bytes(b"a file of the player's that only shares the name")
    target = tmp_path / "Orvex"
    clients.watch(windows_path(target))
    log = wine_clean.launcher_log()

    assert wine_clean.start(setup, args=["--dir", windows_path(target)]).wait(60) == 0
    assert len(clients.wait_starts(target, 1)) == 1
    assert players.read_bytes() == b"a file of the player's that only shares the name"
    assert not any(line.startswith("old launcher") for line in log.lines())


def test_install_mode_copies_the_setup_file_over_a_launcher_listed_by_its_size_alone(wine_clean, dist, tmp_path,
                                                                                    clients):
    files = sample_distribution()
    found = NEXT_LAUNCHER.read_bytes()  # a launcher in the folder before this run, at the listed size
    dist.publish({**files, "Orvex-Launcher.exe": found})  # path|size lines: no hash vouches for it
    target = tmp_path / "Orvex"
    target.mkdir()
    (target / "Orvex-Launcher.exe").write_bytes(found)
    setup = harness.copy_launcher(tmp_path / "Downloads", "setup.exe")
    clients.watch(windows_path(target))

    assert wine_clean.start(setup, args=["--dir", windows_path(target)]).wait(60) == 0
    assert len(clients.wait_starts(target, 1)) == 1
    assert "Orvex-Launcher.exe" not in fetched_file_paths(dist)
    assert (target / "Orvex-Launcher.exe").read_bytes() == setup.read_bytes()
