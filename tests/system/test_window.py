"""The real launcher window under Wine + Xvfb: size, place, title, dragging, closing, the folder
field and the automatic install click."""
import subprocess

import pytest

import testenv
from conftest import copy_launcher, make_installed_client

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
    assert style & 0x00CF0000 == 0  # no caption, frame, system menu or size box


def test_install_mode_at_96_dpi_sits_at_690_423(wine_clean):
    launcher = wine_clean.start()
    assert launcher.geometry() == (690, 423, 540, 234)


def test_close_button_ends_the_process_with_exit_code_0(wine_clean):
    launcher = wine_clean.start()
    launcher.window()
    launcher.click(514, 22)
    assert launcher.wait(20) == 0


@pytest.mark.parametrize("dpi, press_y, drags", [
    (96, 20, True), (96, 41, True), (96, 42, False), (96, 100, False),
    (120, 52, True), (120, 53, False),
])
def test_only_the_top_strip_drags_the_window(wine_clean, dpi, press_y, drags):
    wine_clean.set_dpi(dpi)
    launcher = wine_clean.start()
    x0, y0, _, _ = launcher.geometry()
    testenv.time.sleep(0.5)  # let the first paint finish: a press during it can be lost by Wine
    # Left of the close button and right of the brand area: nothing but the strip is there.
    press_x = 300 if press_y < 60 else 12
    launcher.move_to(press_x, press_y)
    wine_clean.xdotool("mousedown", "1")
    for step in range(1, 6):
        wine_clean.xdotool("mousemove", str(x0 + press_x + 30 * step), str(y0 + press_y + 20 * step))
        testenv.time.sleep(0.05)
    wine_clean.xdotool("mouseup", "1")
    testenv.time.sleep(0.3)
    x1, y1, _, _ = launcher.geometry()
    if drags:
        assert (x1 - x0, y1 - y0) == (150, 100)
    else:
        assert (x1, y1) == (x0, y0)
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
    expected = [int(v * scale + 0.5) for v in (42, 93, 402, 115)]
    assert edit["rect"] == expected
    assert edit["id"] == 1001 and edit["enabled"] and edit["visible"]
    user = testenv.user_dir().name
    assert edit["text"] == f"C:\\users\\{user}\\AppData\\Local\\Programs\\Orvex"


def test_folder_field_colours(wine_clean, tmp_path):
    launcher = wine_clean.start()
    launcher.window()
    testenv.time.sleep(1.0)
    x, y, _, _ = launcher.geometry()
    shot = wine_clean.screenshot(tmp_path / "shot.png")
    crop = tmp_path / "field.txt"
    # The field's rectangle at 96 dpi: (42, 93)-(402, 115).
    subprocess.run(["convert", str(shot), "-crop", f"360x22+{x + 42}+{y + 93}", "-depth", "8", "txt:" + str(crop)],
                   check=True, timeout=30)
    colours = {}
    for line in crop.read_text().splitlines()[1:]:
        rgb = line.split("#", 1)[1][:6]
        colours[rgb] = colours.get(rgb, 0) + 1
    background = max(colours, key=colours.get)
    assert background.upper() == "0F0F15"  # RGB(15, 15, 21)
    # The text is drawn in RGB(238, 240, 244) on it: its solid core pixels appear.
    assert colours.get("EEF0F4", 0) + colours.get("eef0f4", 0) > 20


def test_update_mode_has_no_folder_field(wine_clean, tmp_path):
    app = make_installed_client(tmp_path / "app")
    launcher = wine_clean.start(copy_launcher(app), ["--noexec"])
    assert launcher.info()["children"] == []


def test_dir_of_spaces_warns_instead_of_installing(wine_clean):
    launcher = wine_clean.start(args=["--dir", "   "])
    assert wine_clean.message_box() == "Укажите папку установки."
    info = launcher.info()
    edit = info["children"][0]
    assert edit["text"] == "   " and edit["enabled"]
    assert launcher.running()


def test_dir_value_presses_install_by_itself(wine_clean, dist, tmp_path):
    # The distribution server has no manifest.txt here, so the run that the click starts fails; its
    # error box is the proof that the posted click landed on the install button.
    target = tmp_path / "target"
    launcher = wine_clean.start(args=["--dir", testenv.windows_path(target), "--noexec"])
    text = wine_clean.message_box(timeout=60)
    assert text == "Не удалось получить список файлов (manifest.txt)."
    assert launcher.running()
    info = launcher.wait_info(lambda i: i["children"][0]["enabled"], what="the field enabled again")
    assert info["children"][0]["text"] == testenv.windows_path(target)


def test_executable_imports_only_system_dlls():
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(testenv.LAUNCHER)], check=True,
                         stdout=subprocess.PIPE, timeout=60).stdout.decode()
    dlls = {line.split(":", 1)[1].strip().lower() for line in out.splitlines() if "DLL Name:" in line}
    system = {"kernel32.dll", "user32.dll", "gdi32.dll", "gdiplus.dll", "winhttp.dll", "shell32.dll", "ole32.dll",
              "oleaut32.dll", "comctl32.dll", "msvcrt.dll", "advapi32.dll", "shlwapi.dll", "crypt32.dll", "bcrypt.dll"}
    assert dlls and dlls <= system, dlls - system
