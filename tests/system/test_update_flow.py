"""The installed copy started again, as its shortcuts start it: update mode brings the client up to
date on its own, fetching only what changed, and starts it; no copy, no shortcuts."""
from PIL import Image, ImageChops, ImageStat

import harness
from harness import (SLOW_RATE, UPDATE_CLOSE_BUTTON, assert_installed, client_starts, copy_launcher,
                     fetched_file_paths, sample_distribution, same_windows_path)
from harness.texts import MANIFEST_ERROR


def render(wine, directory, state):
    """The update window in a given state, painted by the launcher's own code (render_scene.exe)."""
    out = directory / f"{state}.png"
    wine.tool("render_scene.exe", harness.windows_path(out), "--update", "--state", state)
    return Image.open(out).convert("RGB")


def difference(a, b):
    return sum(ImageStat.Stat(ImageChops.difference(a, b)).mean)


def lay_out_installed_client(directory, files):
    """An install directory that matches the published files exactly."""
    for path, data in files.items():
        target = directory / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)


def test_installed_copy_fetches_only_what_changed_and_starts_the_client(wine_clean, dist, tmp_path, shortcuts,
                                                                         clients):
    files = sample_distribution()
    dist.publish(files)
    target = tmp_path / "Orvex"
    clients.watch(harness.windows_path(target))
    assert wine_clean.start(args=["--dir", harness.windows_path(target)]).wait(60) == 0
    clients.wait_starts(target, 1)
    installed_copy = target / "Orvex-Launcher.exe"
    copy_bytes = installed_copy.read_bytes()

    update = dict(files)
    update["data/maps/Город.map"] = b"a new map" * 100                  # another size: fetched
    update["ui/index.html"] = files["ui/index.html"].upper()           # same size: left alone
    update["settings/client.config"] = b"volume=10\nfov=90\n"           # present ".config": kept
    update["slow/patch.bin"] = b"p" * SLOW_RATE                         # new; slow, so the window is seen
    dist.publish(update)
    dist.nginx.access_log.write_text("")

    updater = wine_clean.start(installed_copy)
    _, _, width, height = updater.geometry()
    assert (width, height) == (440, 140)
    assert updater.info()["children"] == []  # no folder field, no click: the run began by itself
    assert updater.wait(60) == 0

    assert sorted(fetched_file_paths(dist)) == sorted(["manifest.txt", "data/maps/Город.map", "slow/patch.bin"])
    assert_installed(target, {**files, "data/maps/Город.map": update["data/maps/Город.map"],
                              "slow/patch.bin": update["slow/patch.bin"]})
    starts = clients.wait_starts(target, 2)
    assert len(starts) == 2
    assert starts[1]["args"] == [] and same_windows_path(starts[1]["cwd"], harness.windows_path(target))
    assert installed_copy.read_bytes() == copy_bytes
    assert not any(link.exists() for link in shortcuts.all())


def test_update_with_nothing_to_fetch_leaves_no_launcher_copy(wine_clean, dist, tmp_path, shortcuts, clients):
    files = sample_distribution()
    dist.publish(files)
    target = tmp_path / "Orvex"
    lay_out_installed_client(target, files)
    clients.watch(harness.windows_path(target))
    # Started under another name, a copy made by mistake would show as "Orvex-Launcher.exe".
    updater = wine_clean.start(copy_launcher(target, "Orvex Updater.exe"))
    assert updater.wait(60) == 0
    assert fetched_file_paths(dist) == ["manifest.txt"]
    assert not (target / "Orvex-Launcher.exe").exists()
    assert not any(link.exists() for link in shortcuts.all())
    [start] = clients.wait_starts(target, 1)
    assert same_windows_path(start["cwd"], harness.windows_path(target))


def test_failed_update_is_shown_and_the_window_stays_until_closed(wine_clean, dist, tmp_path, clients):
    files = sample_distribution()
    target = tmp_path / "Orvex"
    lay_out_installed_client(target, files)
    clients.watch(harness.windows_path(target))
    dist.publish(files)
    (dist.root / "manifest.txt").unlink()
    updater = wine_clean.start(copy_launcher(target))
    assert wine_clean.message_box(timeout=60) == MANIFEST_ERROR
    # Without a window manager Wine takes about 2 s to take a dismissed box off the screen.
    harness.wait_until(lambda: not wine_clean.visible_windows(harness.MESSAGE_TITLE), 10,
                       what="the box gone from the screen")
    assert updater.running() and updater.info()["children"] == []
    # The window now reads "Ошибка. Попробуйте ещё раз": it looks like the painting code's own
    # rendering of the failed update state, and not like the fetching state it showed before.
    # Where the box stood, the window repaints after the box has gone: wait for that look.
    failed, fetching = render(wine_clean, tmp_path, "failed"), render(wine_clean, tmp_path, "fetching")

    def looks_failed(window):
        return difference(window, failed) < 0.5 * difference(window, fetching)
    assert looks_failed(updater.wait_painted(looks_failed))
    assert client_starts(target) == []
    updater.click(*UPDATE_CLOSE_BUTTON)
    assert updater.wait(20) == 0
    assert client_starts(target) == []
