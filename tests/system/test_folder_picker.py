"""The browse button and Wine's real folder dialog (SHBrowseForFolderW), driven with the mouse and
keys: cancelling keeps what the user typed, confirming proposes an "Orvex" folder inside the
chosen one, and the install click takes the field's text."""
import json
import shutil

import pytest

import harness
from harness import BROWSE_BUTTON, INSTALL_BUTTON, assert_installed, sample_distribution
from harness.texts import FOLDER_DIALOG_TITLE


def open_dialog(wine, launcher):
    """Clicks browse and returns the folder dialog, found by the title it shows above its tree."""
    launcher.click(*BROWSE_BUTTON)
    out = wine.tool("dialog_info.exe", FOLDER_DIALOG_TITLE, "15000", check=False)
    assert out.returncode == 0, "no folder dialog showed the title"
    return json.loads(out.stdout.decode("utf-8"))


def press(wine, dialog, button_id):
    """A real click on one of the dialog's buttons (IDOK 1, IDCANCEL 2)."""
    [button] = [c for c in dialog["controls"] if c["id"] == button_id and c["class"].lower() == "button"]
    wine.move_pointer(*harness.centre(button["rect"]))
    wine.xdotool("click", "1")


def dialog_gone(wine):
    return wine.tool("dialog_info.exe", FOLDER_DIALOG_TITLE, "300", check=False).returncode == 3


def test_cancelling_the_dialog_keeps_the_typed_text(wine_clean):
    launcher = wine_clean.start()
    launcher.window()
    launcher.type_into_field("Z:\\typed\\by hand")
    dialog = open_dialog(wine_clean, launcher)
    press(wine_clean, dialog, 2)
    harness.wait_until(lambda: dialog_gone(wine_clean), 10, what="the dialog closed")
    edit = launcher.edit()
    assert edit["text"] == "Z:\\typed\\by hand" and edit["enabled"]
    assert launcher.running()


@pytest.mark.parametrize("downs, proposed", [
    (0, "C:\\users\\{user}\\Desktop\\Orvex"),  # the tree opens on the desktop
    (1, "Z:\\Orvex"),                          # the next item, "/", is Wine's drive Z: root
], ids=["desktop", "drive-root"])
def test_confirming_a_folder_replaces_the_text_with_an_orvex_folder_inside_it(wine_clean, downs, proposed):
    launcher = wine_clean.start()
    launcher.window()
    launcher.type_into_field("Z:\\typed")
    dialog = open_dialog(wine_clean, launcher)
    # The keys and the click reach the dialog in the order they were sent.
    for _ in range(downs):
        wine_clean.xdotool("key", "Down")
    press(wine_clean, dialog, 1)
    expected = proposed.format(user=wine_clean.user_dir().name)
    edit = launcher.wait_info(lambda i: i["children"][0]["text"] != "Z:\\typed", what="the proposal")["children"][0]
    assert edit["text"] == expected
    assert launcher.running()


def test_the_install_click_installs_into_the_confirmed_folder(wine_clean, dist, shortcuts):
    files = sample_distribution()
    del files["Orvex.exe"]  # nothing to start; --noexec keeps the run free of message boxes
    dist.publish(files)
    chosen = wine_clean.user_dir() / "Desktop" / "Orvex"
    shutil.rmtree(chosen, ignore_errors=True)
    try:
        launcher = wine_clean.start(args=["--noexec"])
        launcher.window()
        press(wine_clean, open_dialog(wine_clean, launcher), 1)
        launcher.wait_info(lambda i: i["children"][0]["text"].endswith("\\Desktop\\Orvex"), what="the proposal")
        assert not chosen.exists()
        launcher.click(*INSTALL_BUTTON)
        assert launcher.wait(60) == 0
        assert_installed(chosen, files)
    finally:
        shutil.rmtree(chosen, ignore_errors=True)
