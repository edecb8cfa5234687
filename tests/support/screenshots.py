"""./dev screenshots: regenerates the README's pictures in docs/screenshots/.

install-idle.png  the real launcher window under Wine + Xvfb, as it opens (96 dpi)
downloading.png   the install window during a download, painted by render_scene.exe
update-mode.png   the update window during a download, painted by render_scene.exe

The busy states need a run in progress; render_scene paints them with the launcher's own painting
code, so they look exactly as the window would.
"""
import io
import subprocess
import sys
import time
from pathlib import Path

from PIL import Image

import testenv

OUT = testenv.ROOT / "docs" / "screenshots"
BORDER = (0x34, 0x36, 0x48)


def window_geometry(env, timeout=30):
    def find():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Orvex-Launcher$"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout.split()
        return out[0].decode() if out else None
    wid = testenv.wait_until(find, timeout, interval=0.1, what="the launcher window")
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env, stdout=subprocess.PIPE,
                         timeout=30, check=True).stdout.decode()
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def capture_window(env, display, geometry):
    x, y, w, h = geometry
    png = subprocess.run(["import", "-display", display, "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage",
                          "png:-"], check=True, timeout=30, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return Image.open(io.BytesIO(png)).convert("RGB")


def install_idle(env, display, target):
    # The pointer away from the window, so no hover look shows.
    subprocess.run(["xdotool", "mousemove", "0", "0"], env=env, timeout=30, check=True)
    proc = subprocess.Popen(["wine", str(testenv.LAUNCHER), "--noexec"], env=env, cwd=str(testenv.BUILD),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        geometry = window_geometry(env)
        shots = []

        def painted():
            shot = capture_window(env, display, geometry)
            shots.append(shot)
            return shot.getpixel((0, shot.height // 2)) == BORDER
        testenv.wait_until(painted, 20, interval=0.2, what="the first paint")
        time.sleep(0.5)  # the folder field paints itself after its parent window
        capture_window(env, display, geometry).save(target)
    finally:
        testenv.stop_process(proc)


def rendered(env, target, *args):
    subprocess.run(["wine", str(testenv.SUPPORT / "render_scene.exe"), testenv.windows_path(target), *args],
                   env=env, timeout=120, check=True, stdout=subprocess.DEVNULL)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    testenv.ensure_prefix()
    testenv.set_dpi(96)
    xvfb = testenv.Xvfb()
    env = testenv.wine_env(display=xvfb.display)
    server = testenv.WineServer(env)
    try:
        install_idle(env, xvfb.display, OUT / "install-idle.png")
        rendered(env, OUT / "downloading.png", "--state", "downloading")
        rendered(env, OUT / "update-mode.png", "--update", "--state", "downloading")
    finally:
        server.stop()
        xvfb.stop()
    for name in ("install-idle.png", "downloading.png", "update-mode.png"):
        print(OUT / name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
