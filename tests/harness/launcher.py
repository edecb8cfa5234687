"""Driving the real launcher under Wine as a player does: its window, its controls as Windows sees
them, real pointer input through xdotool, and where its elements are."""
import json
import shutil
from pathlib import Path

from .paths import LAUNCHER
from .processes import stop_process, wait_for, wait_until
from .screen import grab, wait_steady

WINDOW_TITLE = "Orvex-Launcher"
MESSAGE_TITLE = "Orvex"
BORDER = (0x34, 0x36, 0x48)   # the 1 px frame round the window

# The install window's elements at 96 dpi in client coordinates (left, top, right, bottom; right and
# bottom outside). Scale them with scaled_rect for another resolution.
CLOSE = (500, 8, 528, 36)
BROWSE = (422, 82, 510, 120)
INSTALL = (30, 134, 510, 176)
FOLDER_FIELD = (42, 93, 402, 115)  # the edit control draws itself, caret included
TRACK = (30, 186, 510, 192)
DRAG_STRIP_HEIGHT = 42             # the top strip that drags the window
NEUTRAL = (300, 127)               # between the folder field and the install button, on nothing


def scaled(v, scale):
    return int(v * scale + 0.5)


def scaled_rect(r, scale):
    return tuple(scaled(v, scale) for v in r)


def centre(r):
    return (r[0] + r[2]) // 2, (r[1] + r[3]) // 2


CLOSE_BUTTON = centre(CLOSE)
BROWSE_BUTTON = centre(BROWSE)
INSTALL_BUTTON = centre(INSTALL)
FIELD_POINT = (64, 104)            # inside the folder field, near its text's start
UPDATE_CLOSE_BUTTON = (413, 21)    # the update window's close button at 96 dpi


class LauncherProcess:
    """One launcher process started under Wine."""

    def __init__(self, session, proc, exe):
        self.session = session
        self.proc = proc
        self.exe = exe

    def window(self, timeout=30):
        """The X window id of the launcher's main window, once it is mapped."""
        def find():
            out = self.session.xdotool("search", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$", check=False)
            ids = out.split()
            return ids[0] if ids else None
        return wait_until(find, timeout, interval=0.1, what="the launcher window")

    def geometry(self, timeout=30):
        """(x, y, width, height) of the main window on the screen."""
        wid = self.window(timeout)
        out = self.session.xdotool("getwindowgeometry", "--shell", wid)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def capture(self):
        """The main window's client area as it is on the X screen."""
        return grab(self.session.display, self.geometry())

    def wait_painted(self, predicate=None, timeout=20):
        """The window's look once its painting is done: two captures in a row alike and not blank
        (and predicate(capture) true, if given)."""
        return wait_steady(self.capture, predicate, timeout, what="the launcher window painted")

    def info(self, timeout_ms=20000):
        """The main window and its controls as the Windows side sees them (window_info.exe)."""
        self.window()  # shown only after its creation work (controls, layout) has run
        out = self.session.tool("window_info.exe", WINDOW_TITLE, str(timeout_ms), timeout=timeout_ms / 1000 + 30)
        return json.loads(out.stdout.decode("utf-8"))

    def wait_info(self, predicate, timeout=20, what="the window state"):
        """The first window description that satisfies predicate, polled within a bounded time."""
        return wait_for(self.info, predicate, timeout, what=what)

    def edit(self):
        """The folder field's description (the one EDIT control), or None."""
        edits = [c for c in self.info()["children"] if c["class"].upper() == "EDIT"]
        return edits[0] if edits else None

    def client_to_screen(self, x, y):
        wx, wy, _, _ = self.geometry()
        return wx + x, wy + y

    def move_to(self, x, y):
        """Moves the real pointer to a client point of the main window."""
        self.session.move_pointer(*self.client_to_screen(x, y))

    def click(self, x, y):
        """A real left click at a client point of the main window."""
        self.move_to(x, y)
        self.session.xdotool("click", "1")

    def type_into_field(self, text):
        """Replaces the folder field's text by typing, as a player does."""
        self.click(*FIELD_POINT)
        self.session.xdotool("key", "End", "shift+Home", "BackSpace")
        self.session.xdotool("type", "--delay", "10", text)

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        stop_process(self.proc)


def copy_launcher(directory, name="Orvex-Launcher.exe"):
    """A copy of the built launcher in directory, as a player would download or install it."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    target = directory / name
    shutil.copy2(LAUNCHER, target)
    return target


def make_installed_client(directory, client=b"MZ"):
    """The marker files of an installed client: ui\\ui.pak and Orvex.exe."""
    directory = Path(directory)
    (directory / "ui").mkdir(parents=True, exist_ok=True)
    (directory / "ui" / "ui.pak").write_bytes(b"pak")
    (directory / "Orvex.exe").write_bytes(client)
    return directory
