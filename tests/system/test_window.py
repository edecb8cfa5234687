"""The real launcher window under Wine + Xvfb: size, place, title, dragging, closing, the folder
field and the automatic install click."""
import subprocess

import pytest

import harness
from harness import CLOSE_BUTTON, DRAG_STRIP_HEIGHT, FOLDER_FIELD, copy_launcher, make_installed_client
from harness.texts import EMPTY_FOLDER_WARNING, MANIFEST_ERROR

SCREEN_W, SCREEN_H = 1920, 1080


@pytest.mark.parametrize("dpi, mode, size", [
    (96, "install", (540, 234)), (120, "install", (675, 293)), (144, "install", (810, 351)),
    (96, "update", (440, 140)), (120, "update", (550, 175)), (144, "update", (660, 210)),
])
def test_window_size_and_centre_per_dpi_and_mode(wine_clean, tmp_path, dpi, mode, size):
    wine_clean.set_dpi(dpi)
    exe = copy_launcher(tmp_path / "app")
    if mode == "update":
        make_installed_client(tmp_path / "app")
    launcher = wine_clean.start(exe, ["--noexec"])
    x, y, w, h = launcher.geometry()
    assert (w, h) == size
    assert (x, y) == ((SCREEN_W - w) // 2, (SCREEN_H - h) // 2)
    info = launcher.info()
    assert info["client"] == [0, 0, w, h]
    style = info["style"]
    assert style & 0x90000000 == 0x90000000  # WS_POPUP | WS_VISIBLE
    assert style & 0x00C50000 == 0  # no caption, frame, size box or maximize box
    assert style & 0x000A0000 == 0x000A0000  # a system menu and a minimize box: Alt+Space, the taskbar


def test_install_mode_at_96_dpi_sits_at_690_423(wine_clean):
    launcher = wine_clean.start()
    assert launcher.geometry() == (690, 423, 540, 234)


def test_close_button_ends_the_process_with_exit_code_0(wine_clean):
    launcher = wine_clean.start()
    launcher.window()
    launcher.click(*CLOSE_BUTTON)
    assert launcher.wait(20) == 0


def drag(session, launcher, x, y, steps=5, step=(30, 20)):
    """A real press at a client point, the pointer moved in steps, then the release."""
    sx, sy = launcher.client_to_screen(x, y)
    session.move_pointer(sx, sy)
    session.xdotool("mousedown", "1")
    for n in range(1, steps + 1):
        session.move_pointer(sx + step[0] * n, sy + step[1] * n)
    session.xdotool("mouseup", "1")


@pytest.mark.parametrize("dpi, press_y, drags", [
    (96, 20, True), (96, 41, True), (96, 42, False), (96, 100, False),
    (120, 52, True), (120, 53, False),
])
def test_only_the_top_strip_drags_the_window(wine_clean, dpi, press_y, drags):
    wine_clean.set_dpi(dpi)
    launcher = wine_clean.start()
    launcher.wait_painted()  # a press during the first paint can be lost by Wine
    x0, y0, _, _ = launcher.geometry()
    # Left of the close button and right of the brand area: nothing but the strip is there.
    press_x = 300 if press_y < 60 else 12
    drag(wine_clean, launcher, press_x, press_y)
    if drags:
        expected = (150, 100)
    else:
        # A second drag, from inside the strip and by another distance: once the window has moved
        # by just that distance, the first press has been handled and moved nothing (input
        # arrives in order, and no point of the first drag's path lies at that distance).
        drag(wine_clean, launcher, 300, harness.scaled(DRAG_STRIP_HEIGHT, dpi / 96) // 2, step=(10, 10))
        expected = (50, 50)
    try:
        harness.wait_for(launcher.geometry, lambda g: (g[0] - x0, g[1] - y0) == expected, 10, interval=0.05,
                         what=f"the window moved by {expected}")
    except TimeoutError:
        x1, y1, _, _ = launcher.geometry()
        assert (x1 - x0, y1 - y0) == expected
    assert launcher.running()


@pytest.mark.parametrize("dpi", [96, 144])
def test_folder_field_sits_in_its_frame_and_shows_the_default_install_dir(wine_clean, dpi):
    wine_clean.set_dpi(dpi)
    launcher = wine_clean.start()
    info = launcher.info()
    edits = [c for c in info["children"] if c["class"].upper() == "EDIT"]
    assert len(edits) == 1
    edit = edits[0]
    scale = dpi / 96
    expected = list(harness.scaled_rect(FOLDER_FIELD, scale))
    assert edit["rect"] == expected
    assert edit["id"] == 1001 and edit["enabled"] and edit["visible"]
    user = wine_clean.user_dir().name
    assert edit["text"] == f"C:\\users\\{user}\\AppData\\Local\\Programs\\Orvex"


def test_folder_field_colours(wine_clean):
    launcher = wine_clean.start()
    text_colour = (238, 240, 244)

    def field_colours(shot):
        """Pixel counts per colour inside the field's rectangle."""
        colours = {}
        for colour in shot.crop(FOLDER_FIELD).getdata():
            colours[colour] = colours.get(colour, 0) + 1
        return colours
    # The field paints itself after its parent: wait until its text is on the screen.
    shot = launcher.wait_painted(lambda im: field_colours(im).get(text_colour, 0) > 0)
    colours = field_colours(shot)
    background = max(colours, key=colours.get)
    assert background == (15, 15, 21)
    # The text is drawn in RGB(238, 240, 244) on it: its solid core pixels appear.
    assert colours.get(text_colour, 0) > 20


def test_update_mode_has_no_folder_field(wine_clean, tmp_path):
    app = make_installed_client(tmp_path / "app")
    launcher = wine_clean.start(copy_launcher(app), ["--noexec"])
    assert launcher.info()["children"] == []


def test_dir_of_spaces_warns_instead_of_installing(wine_clean):
    launcher = wine_clean.start(args=["--dir", "   "])
    assert wine_clean.message_box() == EMPTY_FOLDER_WARNING
    info = launcher.info()
    edit = info["children"][0]
    assert edit["text"] == "   " and edit["enabled"]
    assert launcher.running()


def test_dir_value_presses_install_by_itself(wine_clean, dist, tmp_path):
    # The distribution server has no manifest.txt here, so the run that the click starts fails; its
    # error box is the proof that the posted click landed on the install button.
    target = tmp_path / "target"
    launcher = wine_clean.start(args=["--dir", harness.windows_path(target), "--noexec"])
    text = wine_clean.message_box(timeout=60)
    assert text == MANIFEST_ERROR
    assert launcher.running()
    info = launcher.wait_info(lambda i: i["children"][0]["enabled"], what="the field enabled again")
    assert info["children"][0]["text"] == harness.windows_path(target)


def test_executable_imports_only_kernel32_and_the_c_runtime_before_start_up():
    # Every other system DLL is delay-loaded, so it is looked for only after wWinMain has limited
    # the search to System32; a DLL in the static import table would be found beside the exe first.
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(harness.LAUNCHER)], check=True,
                         stdout=subprocess.PIPE, timeout=60).stdout.decode()
    dlls = {line.split(":", 1)[1].strip().lower() for line in out.splitlines() if "DLL Name:" in line}
    assert dlls == {"kernel32.dll", "msvcrt.dll"}
