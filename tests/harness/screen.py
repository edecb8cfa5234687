"""What the X screen shows: captures with ImageMagick's import, and waits for a look that has settled."""
import io
import subprocess

from PIL import Image

from .processes import wait_until


def grab(display, rect=None):
    """The screen of display (or the part rect = (x, y, width, height) of it) as an RGB image."""
    crop = ["-crop", "{2}x{3}+{0}+{1}".format(*rect), "+repage"] if rect else []
    png = subprocess.run(["import", "-display", display, "-window", "root", *crop, "png:-"], check=True, timeout=30,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return Image.open(io.BytesIO(png)).convert("RGB")


def blank(image):
    """True when the image is one flat colour (nothing painted yet)."""
    return all(low == high for low, high in image.getextrema())


def wait_steady(capture, predicate=None, timeout=20, what="a settled picture"):
    """The first capture() that equals the one before it, is not blank and satisfies predicate:
    a picture that has stopped changing, so whatever was being painted is done."""
    previous = []

    def steady():
        shot = capture()
        last = previous[-1] if previous else None
        previous[:] = [shot]
        if last is None or shot.size != last.size or shot.tobytes() != last.tobytes() or blank(shot):
            return None
        return shot if predicate is None or predicate(shot) else None
    return wait_until(steady, timeout, interval=0.05, what=what)
