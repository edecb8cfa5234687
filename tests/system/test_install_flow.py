"""A whole install as a player lives it, against nginx: the install click, the files, the launcher
copy, the two shortcuts, the client start, and the ways a run can go wrong or be cut short."""
import pytest

import harness
from harness import (CLOSE_BUTTON, INSTALL_BUTTON, SLOW_RATE, assert_installed, client_starts,
                     default_install_windows_dir, fetched_file_paths, sample_distribution, same_windows_path,
                     wait_for_part)
from harness.texts import CLIENT_MISSING, DOWNLOAD_ERROR, MANIFEST_ERROR


def test_install_click_puts_files_copy_and_shortcuts_in_place_then_starts_the_client(
        wine_clean, dist, default_install_dir, shortcuts, clients):
    files = sample_distribution()
    dist.publish(files)
    install_dir = default_install_windows_dir()
    clients.watch(install_dir)
    launcher = wine_clean.start()
    launcher.window()
    launcher.click(*INSTALL_BUTTON)
    assert launcher.wait(60) == 0

    assert_installed(default_install_dir, files)
    assert (default_install_dir / "Orvex-Launcher.exe").read_bytes() == harness.LAUNCHER.read_bytes()
    launcher_copy = install_dir + "\\Orvex-Launcher.exe"
    for link in shortcuts.all():
        got = shortcuts.read(link)
        assert same_windows_path(got["target"], launcher_copy), got
        assert same_windows_path(got["workingDirectory"], install_dir), got
        assert got["description"] == "Orvex"
        assert same_windows_path(got["iconLocation"], install_dir + "\\Orvex.exe") and got["iconIndex"] == 0, got
        assert got["arguments"] == "" and got["hotkey"] == 0

    # What the client found when it started tells the order: the files, the copy and both
    # shortcuts were all there before it.
    [start] = clients.wait_starts(default_install_dir, 1)
    assert len(clients.pids()) == 1  # the one client this run started, still running
    assert start["args"] == []
    assert same_windows_path(start["cwd"], install_dir)
    assert sorted(start["files"]) == sorted([p.replace("/", "\\") for p in files] + ["Orvex-Launcher.exe"])
    assert start["desktopLink"] and start["programsLink"]


@pytest.mark.parametrize("trailing", ["", "\\"], ids=["plain", "trailing-backslash"])
def test_dir_install_copies_the_launcher_but_writes_no_shortcuts(wine_clean, dist, tmp_path, shortcuts, clients,
                                                                 trailing):
    files = sample_distribution()
    dist.publish(files)
    target = tmp_path / "Games" / "Orvex"
    clients.watch(harness.windows_path(target))
    launcher = wine_clean.start(args=["--dir", harness.windows_path(target) + trailing])
    assert launcher.wait(60) == 0
    assert_installed(target, files)
    assert (target / "Orvex-Launcher.exe").read_bytes() == harness.LAUNCHER.read_bytes()
    assert not any(link.exists() for link in shortcuts.all())
    [start] = clients.wait_starts(target, 1)
    assert start["args"] == [] and same_windows_path(start["cwd"], harness.windows_path(target))


@pytest.mark.parametrize("with_client", [True, False], ids=["client", "no-client"])
def test_noexec_starts_nothing_and_shows_no_message(wine_clean, dist, tmp_path, clients, with_client):
    files = sample_distribution()
    if not with_client:
        del files["Orvex.exe"]
    dist.publish(files)
    target = tmp_path / "Orvex"
    clients.watch(harness.windows_path(target))
    launcher = wine_clean.start(args=["--dir", harness.windows_path(target), "--noexec"])
    # A message box would hold the window open; the process ending by itself shows there was none.
    assert launcher.wait(60) == 0
    assert_installed(target, files)
    # A start would already show as a process: Wine returns from CreateProcess once the new one runs.
    assert client_starts(target) == [] and clients.pids() == []


@pytest.mark.parametrize("client_entry", [None, "Orvex.exe/readme.txt"], ids=["absent", "a-directory"])
def test_missing_client_is_reported_then_the_window_closes(wine_clean, dist, default_install_dir, shortcuts,
                                                           client_entry):
    files = sample_distribution()
    del files["Orvex.exe"]
    if client_entry:
        files[client_entry] = b"not a program\n"
    dist.publish(files)
    launcher = wine_clean.start()
    launcher.window()
    launcher.click(*INSTALL_BUTTON)
    assert wine_clean.message_box(timeout=60) == CLIENT_MISSING
    assert launcher.wait(20) == 0
    assert_installed(default_install_dir, files)
    # Without a client file the shortcuts take their icon from the launcher copy.
    launcher_copy = default_install_windows_dir() + "\\Orvex-Launcher.exe"
    for link in shortcuts.all():
        got = shortcuts.read(link)
        assert same_windows_path(got["target"], launcher_copy)
        assert same_windows_path(got["iconLocation"], launcher_copy) and got["iconIndex"] == 0, got


@pytest.mark.parametrize("break_server, message", [
    ("no-manifest", MANIFEST_ERROR),
    ("missing-file", DOWNLOAD_ERROR + "data/maps/Город.map"),
])
def test_failed_run_is_shown_and_a_second_click_after_the_fix_installs(wine_clean, dist, tmp_path, clients,
                                                                       break_server, message):
    files = sample_distribution()
    dist.publish(files)
    if break_server == "no-manifest":
        (dist.root / "manifest.txt").unlink()
    else:
        (dist.root / "data" / "maps" / "Город.map").unlink()
    target = tmp_path / "Orvex"
    clients.watch(harness.windows_path(target))
    launcher = wine_clean.start(args=["--dir", harness.windows_path(target)])
    assert wine_clean.message_box(timeout=60) == message
    edit = launcher.wait_info(lambda i: i["children"][0]["enabled"], what="the field enabled again")["children"][0]
    assert edit["visible"] and edit["text"] == harness.windows_path(target)
    assert launcher.running() and client_starts(target) == []
    assert list(target.rglob("*.part")) == []

    dist.publish(files)
    launcher.click(*INSTALL_BUTTON)
    assert launcher.wait(60) == 0
    assert_installed(target, files)
    assert len(clients.wait_starts(target, 1)) == 1


def test_clicks_during_a_run_change_nothing_and_a_double_click_acts_once(wine_clean, dist, tmp_path, clients):
    files = sample_distribution(slow__big=b"\x5a" * int(1.5 * SLOW_RATE))
    dist.publish(files)
    target = tmp_path / "Orvex"
    clients.watch(harness.windows_path(target))
    launcher = wine_clean.start()
    launcher.window()
    launcher.type_into_field(harness.windows_path(target))
    launcher.move_to(*INSTALL_BUTTON)
    wine_clean.xdotool("click", "--repeat", "2", "--delay", "80", "1")
    wait_for_part(target, 64 * 1024, name="slow/big")
    assert launcher.edit()["enabled"] is False
    launcher.click(*INSTALL_BUTTON)
    launcher.click(*INSTALL_BUTTON)
    assert launcher.wait(60) == 0
    assert_installed(target, files)
    fetched = fetched_file_paths(dist)
    assert fetched.count("manifest.txt") == 1 and len(fetched) == len(set(fetched)) == len(files) + 1
    assert len(clients.wait_starts(target, 1)) == 1


def test_closing_during_a_download_ends_at_once_and_the_next_run_completes(wine_clean, dist, tmp_path, clients):
    size = 5 * SLOW_RATE
    files = sample_distribution(slow__big=b"\xa5" * size)
    dist.publish(files)
    target = tmp_path / "Orvex"
    clients.watch(harness.windows_path(target))
    launcher = wine_clean.start(args=["--dir", harness.windows_path(target)])
    part = wait_for_part(target, 256 * 1024, name="slow/big")
    launcher.click(*CLOSE_BUTTON)
    assert launcher.wait(10) == 0
    # The process ended while the transfer was still short of the file: the window neither
    # waited for the worker nor let it finish.
    left = part.stat().st_size
    assert 0 < left < size
    assert not (target / "slow" / "big").exists() and client_starts(target) == []

    again = wine_clean.start(args=["--dir", harness.windows_path(target)])
    assert again.wait(60) == 0
    assert_installed(target, files)
    assert len(clients.wait_starts(target, 1)) == 1
