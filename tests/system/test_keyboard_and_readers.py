"""The launcher for a player without a mouse or without sight, through the real executable under
Wine: the window as a screen reader reads it (MSAA from another process, msaa_probe.exe), real keys
through xdotool, the look before and after a key, minimizing through the system menu, and one
launcher per install folder."""
import json
import subprocess
import time

import pytest

import harness
from harness import (BROWSE, CLOSE, FOLDER_FIELD, INSTALL, NEUTRAL, SLOW_RATE, assert_installed, copy_launcher,
                     make_installed_client, sample_distribution, wait_for_part)

ROLE_CLIENT, ROLE_STATICTEXT, ROLE_TEXT, ROLE_PUSHBUTTON, ROLE_PROGRESSBAR = 10, 41, 42, 43, 48
UNAVAILABLE, FOCUSED, READONLY, FOCUSABLE = 0x1, 0x4, 0x40, 0x100000
WS_MINIMIZE = 0x20000000

FIELD, BROWSE_NAME, INSTALL_NAME, CLOSE_NAME = "Папка установки", "Обзор…", "УСТАНОВИТЬ", "Закрыть"
BUSY_LABEL = "УСТАНОВКА КЛИЕНТА..."
IDLE_HINT = "Нажмите «Установить», чтобы скачать файлы Orvex"


def probe(session, *args):
    return json.loads(session.tool("msaa_probe.exe", *args, timeout=60).stdout.decode("utf-8"))


def tree(session):
    """The window's children by name (the progress bar, which has none, as "progress")."""
    found = probe(session, "tree")
    return found["self"], {c["name"] if c["role"] != ROLE_PROGRESSBAR else "progress": c for c in found["children"]}


def focused(session):
    element = probe(session, "focus")["element"]
    return element and element["name"]


def press(session, launcher, *keys, at=NEUTRAL):
    """Real key presses. Without a window manager the X focus follows the pointer, so the pointer
    rests on a point of the window where nothing reacts to it."""
    launcher.move_to(*at)
    session.xdotool("key", "--delay", "60", *keys)


def wait_focus(session, name, what=None):
    return harness.wait_for(lambda: focused(session), lambda n: n == name, 20, what=what or f"the focus on {name}")


def changed_pixels(a, b, skip=()):
    pa, pb = a.load(), b.load()
    w, h = a.size
    return [(x, y) for y in range(h) for x in range(w)
            if not any(l <= x < r and t <= y < bt for l, t, r, bt in skip)
            and max(abs(p - q) for p, q in zip(pa[x, y], pb[x, y])) > 2]


def inside(points, r, margin=0):
    return all(r[0] - margin <= x < r[2] + margin and r[1] - margin <= y < r[3] + margin for x, y in points)


def test_a_reader_finds_every_element_of_the_install_window_by_name_role_state_and_place(wine_clean):
    launcher = wine_clean.start(args=["--noexec"])
    launcher.wait_painted()
    me, children = tree(wine_clean)
    assert me["name"] == "Orvex-Launcher" and me["role"] == ROLE_CLIENT
    assert list(children) == [FIELD, BROWSE_NAME, INSTALL_NAME, CLOSE_NAME, "progress", IDLE_HINT]
    field = children[FIELD]
    assert field["object"] and field["role"] == ROLE_TEXT
    assert field["value"] == harness.default_install_windows_dir()
    assert field["state"] & (FOCUSED | FOCUSABLE) == FOCUSED | FOCUSABLE  # the focus starts in the field
    for name in (BROWSE_NAME, INSTALL_NAME, CLOSE_NAME):
        button = children[name]
        assert button["role"] == ROLE_PUSHBUTTON and button["action"] == "Нажать"
        assert button["state"] & (FOCUSABLE | UNAVAILABLE | FOCUSED) == FOCUSABLE, name
    assert children["progress"]["role"] == ROLE_PROGRESSBAR and children["progress"]["value"] is None
    assert children[IDLE_HINT]["role"] == ROLE_STATICTEXT and children[IDLE_HINT]["state"] & READONLY

    x0, y0, _, _ = launcher.geometry()
    places = {FIELD: FOLDER_FIELD, BROWSE_NAME: BROWSE, INSTALL_NAME: INSTALL, CLOSE_NAME: CLOSE}
    for name, r in places.items():
        assert children[name]["rect"] == [x0 + r[0], y0 + r[1], r[2] - r[0], r[3] - r[1]], name
    # Hit-testing answers per element, and the bare window where no element is.
    for point, name in [(harness.centre(INSTALL), INSTALL_NAME), (harness.centre(BROWSE), BROWSE_NAME),
                        (harness.centre(CLOSE), CLOSE_NAME), (harness.FIELD_POINT, FIELD),
                        (harness.centre(harness.TRACK), None), ((40, 205), IDLE_HINT), (NEUTRAL, "Orvex-Launcher")]:
        element = probe(wine_clean, "hit", *point)["element"]
        assert element["name"] == name and (name is not None or element["role"] == ROLE_PROGRESSBAR), point
    assert focused(wine_clean) == FIELD


def test_progress_grows_for_a_reader_while_the_inert_buttons_are_unavailable_and_escape_ends_the_run(
        wine_clean, dist, tmp_path):
    files = sample_distribution(slow__big=b"\x5a" * (4 * SLOW_RATE))
    dist.publish(files)
    target = tmp_path / "Orvex"
    launcher = wine_clean.start(args=["--dir", harness.windows_path(target), "--noexec"])
    wait_for_part(target, 64 * 1024, name="slow/big")

    def percent():
        value = tree(wine_clean)[1]["progress"]["value"]
        return int(value[:-1]) if value and value.endswith("%") else None
    first = harness.wait_for(percent, lambda p: p is not None, 30, what="a progress value")
    harness.wait_for(percent, lambda p: p is not None and p > first, 30, what="the progress value growing")
    _, children = tree(wine_clean)
    assert BUSY_LABEL in children and INSTALL_NAME not in children
    assert children[BUSY_LABEL]["state"] & UNAVAILABLE and children[BROWSE_NAME]["state"] & UNAVAILABLE
    assert children[FIELD]["state"] & UNAVAILABLE
    status = [c for c in children.values() if c["role"] == ROLE_STATICTEXT][0]["name"]
    assert status.startswith("Скачивание: ") and status.endswith("%)")
    # The focus left the disabled field for the one button a run leaves live.
    assert focused(wine_clean) == CLOSE_NAME
    press(wine_clean, launcher, "Escape")
    assert launcher.wait(10) == 0
    assert not (target / "slow" / "big").exists()


def test_the_update_window_holds_the_close_button_the_progress_bar_and_the_status(wine_clean, dist, tmp_path):
    files = sample_distribution(slow__big=b"\xa5" * (4 * SLOW_RATE))
    app = make_installed_client(tmp_path / "app")
    dist.publish(files)
    updater = wine_clean.start(copy_launcher(app), ["--noexec"])
    wait_for_part(app, 64 * 1024, name="slow/big")
    me, children = tree(wine_clean)
    assert [c["role"] for c in children.values()] == [ROLE_PUSHBUTTON, ROLE_PROGRESSBAR, ROLE_STATICTEXT]
    assert list(children)[0] == CLOSE_NAME and children[CLOSE_NAME]["state"] & FOCUSABLE
    assert list(children)[2].startswith("Скачивание: ")
    assert focused(wine_clean) == CLOSE_NAME
    assert probe(wine_clean, "hit", *harness.UPDATE_CLOSE_BUTTON)["element"]["name"] == CLOSE_NAME
    press(wine_clean, updater, "Escape")
    assert updater.wait(10) == 0


def test_a_readers_default_action_on_the_install_button_installs(wine_clean, dist, default_install_dir):
    files = sample_distribution()
    dist.publish(files)
    launcher = wine_clean.start(args=["--noexec"])
    launcher.wait_painted()
    assert probe(wine_clean, "do", INSTALL_NAME)["hr"] == "00000000"
    assert launcher.wait(60) == 0
    assert_installed(default_install_dir, files)


def test_tab_and_shift_tab_cycle_through_field_browse_install_and_close(wine_clean):
    launcher = wine_clean.start(args=["--noexec"])
    launcher.wait_painted()
    for key, name in [("Tab", BROWSE_NAME), ("Tab", INSTALL_NAME), ("Tab", CLOSE_NAME), ("Tab", FIELD),
                      ("shift+Tab", CLOSE_NAME), ("shift+Tab", INSTALL_NAME)]:
        press(wine_clean, launcher, key)
        wait_focus(wine_clean, name, what=f"{key} to {name}")
    assert launcher.running()


@pytest.mark.parametrize("keys", [
    pytest.param(("Return",), id="enter-in-the-field"),
    pytest.param(("Tab", "Tab", "Return"), id="enter-on-the-install-button"),
    pytest.param(("Tab", "Tab", "space"), id="space-on-the-install-button"),
])
def test_keys_alone_install(wine_clean, dist, tmp_path, keys):
    files = sample_distribution()
    dist.publish(files)
    target = tmp_path / "Orvex"
    launcher = wine_clean.start(args=["--noexec"])
    launcher.wait_painted()
    # Typed where the focus starts: at the end of the proposed folder, nothing selected.
    press(wine_clean, launcher, *["BackSpace"] * len("Orvex"))
    launcher.wait_info(lambda i: i["children"][0]["text"] == harness.default_install_windows_dir()[:-len("Orvex")],
                       what="the folder's last name erased")
    press(wine_clean, launcher, "shift+Home", "BackSpace")
    wine_clean.xdotool("type", "--delay", "10", harness.windows_path(target))
    launcher.wait_info(lambda i: i["children"][0]["text"] == harness.windows_path(target), what="the folder typed")
    press(wine_clean, launcher, *keys)
    assert launcher.wait(60) == 0
    assert_installed(target, files)


@pytest.mark.parametrize("keys", [("Escape",), ("shift+Tab", "space"), ("shift+Tab", "Return")],
                         ids=["escape", "space-on-close", "enter-on-close"])
def test_escape_or_the_close_button_by_key_ends_an_idle_window(wine_clean, keys):
    launcher = wine_clean.start(args=["--noexec"])
    launcher.wait_painted()
    press(wine_clean, launcher, *keys)
    assert launcher.wait(20) == 0


@pytest.mark.parametrize("dpi", [96, 144])
def test_no_cue_before_a_key_and_a_tab_draws_it_on_the_focused_button_alone(wine_clean, dpi):
    """The settled idle window is the frame test_look proves identical to the first frame, which is
    painted before any focus exists; the keyboard cue changes it only after a key."""
    wine_clean.set_dpi(dpi)
    s = dpi / 96
    field, browse, install, close = (harness.scaled_rect(r, s) for r in (FOLDER_FIELD, BROWSE, INSTALL, CLOSE))
    neutral = tuple(harness.scaled(v, s) for v in NEUTRAL)
    wine_clean.move_pointer(0, 0)
    launcher = wine_clean.start(args=["--noexec"])
    base = launcher.wait_painted()
    assert focused(wine_clean) == FIELD  # the focus is there, but nothing shows it yet
    assert launcher.capture().tobytes() == base.tobytes()
    # The first key shows the field's caret (at the end of the folder) and nothing else.
    press(wine_clean, launcher, "End", at=neutral)
    shot = harness.wait_for(launcher.capture, lambda im: changed_pixels(base, im), 20, what="the caret")
    assert inside(changed_pixels(base, shot), field)
    for key, rect in [("Tab", browse), ("Tab", install), ("Tab", close)]:
        press(wine_clean, launcher, key, at=neutral)
        shot = harness.wait_for(launcher.capture, lambda im: (lambda d: d and inside(d, rect))(
            changed_pixels(base, im, skip=[field])), 20, what=f"the cue on {rect} alone")
        assert len(changed_pixels(base, shot, skip=[field])) > 20 * s, rect
    # Back in the field the buttons look as before; the field shows its caret now.
    press(wine_clean, launcher, "Tab", at=neutral)
    wait_focus(wine_clean, FIELD)
    harness.wait_for(launcher.capture, lambda im: not changed_pixels(base, im, skip=[field]), 20,
                     what="the buttons without the cue")


def visible(session):
    return session.visible_windows(harness.WINDOW_TITLE)


def minimize_by_the_system_menu(session, launcher, before):
    press(session, launcher, "alt+space")
    # The menu opens over the window's top left corner.
    harness.wait_for(launcher.capture, lambda im: changed_pixels(before, im, skip=[FOLDER_FIELD]), 20,
                     what="the system menu")
    press(session, launcher, "n")  # "Minimize"
    launcher.wait_info(lambda i: i["style"] & WS_MINIMIZE, what="the window minimized")


def test_minimize_and_restore_through_the_system_menu_or_a_second_start_repaint_the_same_pixels(wine_clean, dist,
                                                                                                 tmp_path):
    target = harness.windows_path(tmp_path / "Orvex")
    launcher = wine_clean.start(args=["--dir", target, "--noexec"])
    # The run fails at once (nothing published): its message box dismissed, the window is idle.
    assert wine_clean.message_box(timeout=60) is not None
    launcher.wait_info(lambda i: i["children"][0]["enabled"], what="the field enabled again")
    launcher.move_to(*NEUTRAL)
    # Once the box has left the screen, the install button's middle shows its blue again.
    before = launcher.wait_painted(lambda im: im.getpixel(harness.INSTALL_BUTTON)[0] < 150)
    style = launcher.info()["style"]
    assert style & 0x000A0000 == 0x000A0000 and style & 0x00C00000 == 0  # system menu, minimize box, no caption

    minimize_by_the_system_menu(wine_clean, launcher, before)
    # Without a window manager the minimized window keeps its place on the X screen, and its system
    # menu opens at the screen's top left corner.
    press(wine_clean, launcher, "alt+space")
    harness.wait_until(lambda: not harness.blank(wine_clean.capture((0, 0, 100, 60))), 20,
                       what="the minimized window's system menu")
    press(wine_clean, launcher, "r")  # "Restore"
    launcher.wait_info(lambda i: not i["style"] & WS_MINIMIZE, what="the window restored by its menu")
    launcher.move_to(*NEUTRAL)
    after = launcher.wait_painted()
    assert changed_pixels(before, after, skip=[FOLDER_FIELD]) == []

    # A second start for the folder restores it too, and ends.
    minimize_by_the_system_menu(wine_clean, launcher, before)
    again = wine_clean.start(args=["--dir", target, "--noexec"])
    assert again.wait(30) == 0
    launcher.wait_info(lambda i: not i["style"] & WS_MINIMIZE, what="the window restored by a second start")
    launcher.move_to(*NEUTRAL)
    after = launcher.wait_painted()
    assert changed_pixels(before, after, skip=[FOLDER_FIELD]) == []
    assert launcher.running()


@pytest.mark.parametrize("spelling", [
    lambda p: p, lambda p: p.upper(), lambda p: p.replace("\\", "/"), lambda p: p + "\\",
], ids=["same", "case", "slashes", "trailing-backslash"])
def test_a_second_start_for_the_same_folder_ends_at_once_and_the_first_goes_on(wine_clean, dist, tmp_path,
                                                                               spelling):
    files = sample_distribution(slow__big=b"\x5a" * (2 * SLOW_RATE))
    dist.publish(files)
    target = tmp_path / "Orvex"
    first = wine_clean.start(args=["--dir", harness.windows_path(target), "--noexec"])
    wait_for_part(target, 64 * 1024, name="slow/big")
    second = wine_clean.start(args=["--dir", spelling(harness.windows_path(target)), "--noexec"])
    assert second.wait(30) == 0
    assert len(visible(wine_clean)) == 1 and first.running()
    assert first.wait(60) == 0
    assert_installed(target, files)
    assert list(target.rglob("*.part")) == []


def test_the_install_click_gives_way_to_a_launcher_already_on_that_folder(wine_clean, dist, tmp_path):
    files = sample_distribution(slow__big=b"\x5a" * (2 * SLOW_RATE))
    dist.publish(files)
    target = tmp_path / "Orvex"
    first = wine_clean.start(args=["--dir", harness.windows_path(target), "--noexec"])
    wait_for_part(target, 64 * 1024, name="slow/big")
    second = wine_clean.start(args=["--noexec"])
    harness.wait_until(lambda: len(visible(wine_clean)) == 2, 30, what="the second window")
    # The second window lies exactly on the first: drive it through its own field and button.
    second.type_into_field(harness.windows_path(target).upper() + "\\")
    second.click(*harness.INSTALL_BUTTON)
    assert second.wait(30) == 0
    assert first.running() and len(visible(wine_clean)) == 1
    assert first.wait(60) == 0
    assert_installed(target, files)


def test_launchers_on_different_folders_run_side_by_side_and_the_guard_dies_with_its_process(
        wine_clean, dist, tmp_path):
    files = sample_distribution(slow__big=b"\x5a" * (2 * SLOW_RATE))
    dist.publish(files)
    one, two = tmp_path / "One", tmp_path / "Two"
    first = wine_clean.start(args=["--dir", harness.windows_path(one), "--noexec"])
    wait_for_part(one, 64 * 1024, name="slow/big")
    other = wine_clean.start(args=["--dir", harness.windows_path(two), "--noexec"])
    wait_for_part(two, 64 * 1024, name="slow/big")
    assert first.running() and other.running()
    assert other.wait(60) == 0 and first.wait(60) == 0
    assert_installed(one, files)
    assert_installed(two, files)

    # A launcher killed in the middle of its run leaves no guard behind.
    (one / "slow" / "big").unlink()
    killed = wine_clean.start(args=["--dir", harness.windows_path(one), "--noexec"])
    wait_for_part(one, 64 * 1024, name="slow/big")
    killed.stop()
    again = wine_clean.start(args=["--dir", harness.windows_path(one), "--noexec"])
    assert again.wait(60) == 0
    assert_installed(one, files)


def test_enter_in_an_empty_field_warns_and_the_focus_comes_back_to_the_field(wine_clean):
    from harness.texts import EMPTY_FOLDER_WARNING
    launcher = wine_clean.start(args=["--noexec"])
    launcher.wait_painted()
    press(wine_clean, launcher, "End", "shift+Home", "BackSpace")
    launcher.wait_info(lambda i: i["children"][0]["text"] == "", what="the field emptied")
    press(wine_clean, launcher, "Return")
    assert wine_clean.message_box() == EMPTY_FOLDER_WARNING
    wait_focus(wine_clean, FIELD, what="the focus back in the field")
    assert launcher.running()


class Events:
    """The events a reader gets from the launcher's process (msaa_probe.exe events), read as they come."""

    def __init__(self, session):
        import queue
        import threading
        self.lines = queue.Queue()
        self.proc = subprocess.Popen(["wine", str(harness.SUPPORT / "msaa_probe.exe"), "events", "500", "90000"],
                                     env=session.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        threading.Thread(target=lambda: [self.lines.put(json.loads(line)) for line in self.proc.stdout],
                         daemon=True).start()
        assert self.next(30) == "ready"

    def next(self, timeout):
        return self.lines.get(timeout=timeout)

    def wait(self, predicate, what, timeout=30):
        """The first event that satisfies predicate, within a bounded time."""
        return self.wait_all({what: predicate}, timeout)[what]

    def wait_all(self, wanted, timeout=30):
        """For each named predicate, the first event that satisfies it, in whatever order they come
        (the probe asks the launcher about each event, and may get the next one meanwhile)."""
        import queue
        found, seen = {}, []
        deadline = time.monotonic() + timeout
        while len(found) < len(wanted) and time.monotonic() < deadline:
            try:
                event = self.next(max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            seen.append(event)
            for what, predicate in wanted.items():
                if what not in found and predicate(event):
                    found[what] = event
        missing = [what for what in wanted if what not in found]
        if missing:
            raise TimeoutError(f"no event for {missing}; seen: {seen[-20:]}")
        return found

    def stop(self):
        harness.stop_process(self.proc)


def named(event):
    return event["element"] and event["element"]["name"]


def test_readers_are_told_of_focus_state_value_and_name_changes(wine_clean, dist, tmp_path):
    files = sample_distribution(slow__big=b"\x5a" * (3 * SLOW_RATE))
    dist.publish(files)
    target = tmp_path / "Orvex"
    launcher = wine_clean.start(args=["--noexec"])
    launcher.wait_painted()
    press(wine_clean, launcher, "End", "shift+Home", "BackSpace")
    wine_clean.xdotool("type", "--delay", "10", harness.windows_path(target))
    launcher.wait_info(lambda i: i["children"][0]["text"] == harness.windows_path(target), what="the folder typed")
    events = Events(wine_clean)
    try:
        for key, name in [("Tab", BROWSE_NAME), ("Tab", INSTALL_NAME), ("Tab", CLOSE_NAME), ("Tab", FIELD)]:
            press(wine_clean, launcher, key)
            # (Giving the focus to the window raises the system's own event for the window itself first.)
            event = events.wait(lambda e: e["event"] == "focus" and not (e["class"] == "OrvexLauncherWnd"
                                                                        and e["child"] == 0), f"the focus on {name}")
            assert named(event) == name
        # The field's focus comes from the system, for the EDIT itself; its own object names it.
        assert event["class"].upper() == "EDIT" and event["element"]["object"]
        press(wine_clean, launcher, "Return")
        found = events.wait_all({
            "the focus moved to the close button": lambda e: e["event"] == "focus" and named(e) == CLOSE_NAME,
            "the install button's new label": lambda e: e["event"] == "name" and e["child"] == 3
            and named(e) == BUSY_LABEL,
            "the browse button unavailable": lambda e: e["event"] == "state" and e["child"] == 2
            and e["element"]["state"] & UNAVAILABLE,
            "a progress value": lambda e: e["event"] == "value" and (e["element"]["value"] or "").endswith("%"),
            "the status line": lambda e: e["event"] == "name" and (named(e) or "").startswith("Скачивание: "),
        })
        first = found["a progress value"]["element"]["value"]
        events.wait(lambda e: e["event"] == "value" and e["element"]["value"] != first, "the progress value changed")
    finally:
        events.stop()
    assert launcher.wait(60) == 0
    assert_installed(target, files)
