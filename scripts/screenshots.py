"""./dev screenshots: regenerates the README's pictures in docs/screenshots/.

install-idle.png  the real launcher window under Wine + Xvfb, as it opens (96 dpi)
downloading.png   the install window during a download, painted by render_scene.exe
update-mode.png   the update window during a download, painted by render_scene.exe

The busy states need a run in progress; render_scene paints them with the launcher's own painting
code, so they look exactly as the window would.
"""
import sys

import harness

OUT = harness.ROOT / "docs" / "screenshots"
TEXT = (238, 240, 244)  # the folder field's text colour


def install_idle(session, target):
    # The pointer away from the window, so no hover look shows.
    session.move_pointer(0, 0)
    launcher = session.start(args=["--noexec"], cwd=harness.BUILD)
    # Painted when the frame is on the screen and the folder field, which paints itself after its
    # parent window, shows its text.
    field = harness.FOLDER_FIELD

    def complete(shot):
        return shot.getpixel((0, shot.height // 2)) == harness.BORDER and TEXT in shot.crop(field).getdata()
    launcher.wait_painted(complete).save(target)
    launcher.stop()


def rendered(session, target, *args):
    session.tool("render_scene.exe", harness.windows_path(target), *args, timeout=120)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    with harness.wine_session() as session:
        harness.set_dpi(96)  # whatever an interrupted run left behind
        install_idle(session, OUT / "install-idle.png")
        rendered(session, OUT / "downloading.png", "--state", "downloading")
        rendered(session, OUT / "update-mode.png", "--update", "--state", "downloading")
    for name in ("install-idle.png", "downloading.png", "update-mode.png"):
        print(OUT / name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
