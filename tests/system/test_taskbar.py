"""The window's taskbar button shows the run's progress (ITaskbarList3). Wine's taskbar draws no
progress, so a COM server of ours (build/support/taskbar_recorder.dll) is registered for the
taskbar's class in the test prefix for these tests only and writes down every call it gets."""
import shutil

import pytest

import harness
from harness import INSTALL_BUTTON, SLOW_RATE

TASKBAR_SERVER = r"HKLM\Software\Classes\CLSID\{56FDF344-FD6D-11D0-958A-006097C9A090}\InprocServer32"
NOPROGRESS, INDETERMINATE, NORMAL, ERROR = 0, 1, 2, 4


def reg(env, *args, check=True):
    done = harness.run_captured(["wine", "reg", *args], env=env, timeout=60)
    assert not check or done.returncode == 0, done.stderr
    return done


def registered_default(env):
    """The taskbar class's in-process server as registered now, or None."""
    done = reg(env, "query", TASKBAR_SERVER, "/ve", check=False)
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        if "REG_SZ" in line:
            return line.split("REG_SZ", 1)[1].strip()
    return None


class Recorder:
    def __init__(self, directory):
        self.dll = directory / "taskbar_recorder.dll"
        self.log = directory / "taskbar-calls.txt"

    def calls(self):
        return self.log.read_text(encoding="utf-8").splitlines() if self.log.exists() else []

    def states(self):
        return [int(c.split()[2]) for c in self.calls() if c.startswith("SetProgressState ")]

    def windows(self):
        return {c.split()[1] for c in self.calls() if c.startswith(("SetProgressState ", "SetProgressValue "))}

    def values(self):
        return [tuple(map(int, c.split()[2:])) for c in self.calls() if c.startswith("SetProgressValue ")]


@pytest.fixture
def recorder(wine_clean):
    """The recording server registered for the taskbar's class (under HKLM\\Software\\Classes,
    which in Wine takes the place of Wine's own) and Wine's own put back afterwards."""
    directory = harness.fresh_dir("taskbar-recorder")
    shutil.copy(harness.SUPPORT / "taskbar_recorder.dll", directory)
    found = Recorder(directory)
    before = registered_default(wine_clean.env)
    reg(wine_clean.env, "add", TASKBAR_SERVER, "/ve", "/t", "REG_SZ", "/d", harness.windows_path(found.dll), "/f")
    try:
        yield found
    finally:
        wine_clean.stop_all()
        if before is None:
            reg(wine_clean.env, "delete", TASKBAR_SERVER, "/ve", "/f", check=False)
        else:
            reg(wine_clean.env, "add", TASKBAR_SERVER, "/ve", "/t", "REG_SZ", "/d", before, "/f")


def post_button_created(session):
    """Posts "TaskbarButtonCreated" to the launcher's window, as the taskbar does when it has
    made the window's button anew; the window's handle as the recorder writes it."""
    return session.tool("post_message.exe", "TaskbarButtonCreated").stdout.decode().strip()


def test_download_shows_indeterminate_then_downloaded_of_total_then_nothing_and_comes_back_after_button_created(
        wine_clean, dist, recorder, tmp_path):
    size = 3 * SLOW_RATE
    dist.publish({"slow/big.bin": b"b" * size})
    launcher = wine_clean.start(args=["--dir", harness.windows_path(tmp_path / "game"), "--noexec"])
    harness.wait_until(lambda: any(0 < done < size for done, _ in recorder.values()), 30,
                       what="a download under way on the taskbar")
    first_life = len(recorder.calls())
    window = post_button_created(wine_clean)
    harness.wait_until(lambda: f"SetProgressState {window} {NORMAL}" in recorder.calls()[first_life:], 30,
                       what="the progress shown again after TaskbarButtonCreated")
    assert launcher.wait(60) == 0

    calls = recorder.calls()
    # Loaded from where it is registered, although the launcher loads DLLs from System32 only.
    assert calls[0].lower() == f"loaded {harness.windows_path(recorder.dll)}".lower()
    assert calls[1] == "HrInit"
    assert recorder.windows() == {window}
    states = recorder.states()
    assert states[0] == INDETERMINATE and states[1] == NORMAL and states[-1] == NOPROGRESS, calls
    assert set(states) == {INDETERMINATE, NORMAL, NOPROGRESS}, calls

    # After the button was made anew: a new object, told the value and the state at once.
    again = calls[first_life:]
    created = again.index("HrInit")
    assert again[created + 1].startswith(f"SetProgressValue {window} ") and again[created + 2] == \
        f"SetProgressState {window} {NORMAL}", again
    # Within each object's life the value only grows and is set only when it changes.
    for life in (calls[:first_life + created], again[created:]):
        values = [tuple(map(int, c.split()[2:])) for c in life if c.startswith("SetProgressValue ")]
        assert values and all(total == size and 0 <= done <= size for done, total in values), values
        assert all(a[0] < b[0] for a, b in zip(values, values[1:])), values


def test_failed_run_shows_the_error_state_while_the_box_is_open_and_nothing_while_idle(
        wine_clean, dist, recorder, tmp_path):
    dist.write_manifest("missing.bin|10\n")  # listed, never served: the run fails
    launcher = wine_clean.start()
    launcher.wait_painted()
    assert recorder.calls() == []  # idle: the taskbar is not even asked for
    launcher.type_into_field(harness.windows_path(tmp_path / "game"))
    launcher.click(*INSTALL_BUTTON)
    harness.wait_until(lambda: ERROR in recorder.states(), 30, what="the error state on the taskbar")
    harness.wait_until(lambda: wine_clean.visible_windows("Orvex"), 30, what="the error box")
    assert recorder.states()[-1] == ERROR  # the box is open
    assert wine_clean.message_box() is not None
    harness.wait_until(lambda: recorder.states()[-1] == NOPROGRESS, 30, what="nothing on the taskbar after the box")
    states = recorder.states()
    assert states[0] == INDETERMINATE and states.count(ERROR) == 1 and states[-2:] == [ERROR, NOPROGRESS], states
    assert launcher.running()  # back to idle, ready for another try
