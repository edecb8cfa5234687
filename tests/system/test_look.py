"""The real window's look under Wine + Xvfb: what the screen shows at fixed points, and which parts
change when the real pointer moves over the close button, the browse button and the install button."""
import json
import subprocess

import pytest
from PIL import Image

import harness
from harness import BORDER, BROWSE, CLOSE, FOLDER_FIELD, INSTALL, NEUTRAL, TRACK, scaled
from harness import scaled_rect as rect


def distance(a, b):
    return max(abs(p - q) for p, q in zip(a, b))


def changed_pixels(a, b, skip=()):
    """Points where two captures differ by more than a rounding step, outside the skipped rects."""
    w, h = a.size
    pa, pb = a.load(), b.load()
    points = []
    for y in range(h):
        for x in range(w):
            if any(l <= x < r and t <= y < b_ for l, t, r, b_ in skip):
                continue
            if distance(pa[x, y], pb[x, y]) > 2:
                points.append((x, y))
    return points


def settled(session, launcher, predicate, what, timeout=10):
    """The first capture that satisfies predicate: the window repaints on its own after a hover change."""
    return harness.wait_for(launcher.capture, predicate, timeout, what=what)


def inside(points, r):
    return all(r[0] <= x < r[2] and r[1] <= y < r[3] for x, y in points)


@pytest.mark.parametrize("dpi", [96, 144])
def test_first_frame_on_the_screen_is_already_the_settled_window(wine_clean, dpi):
    """The first frame of the install window that reaches the screen is its settled look, pixel for
    pixel, the folder field's text included, whichever way the field comes to be there."""
    wine_clean.set_dpi(dpi)
    wine_clean.move_pointer(0, 0)  # off the window, which would otherwise settle into a hover look
    out = wine_clean.tool("first_frame.exe", harness.windows_path(harness.LAUNCHER), "--noexec", timeout=120)
    frames = json.loads(out.stdout)
    assert frames["field"], frames
    assert frames["settledTextPixels"] > 20, frames
    assert frames["firstTextPixels"] == frames["settledTextPixels"], frames
    assert frames["differing"] == 0, json.dumps(frames)


@pytest.mark.parametrize("dpi", [96, 144])
def test_install_window_paints_frame_and_hover_looks(wine_clean, dpi):
    wine_clean.set_dpi(dpi)
    s = dpi / 96
    launcher = wine_clean.start(args=["--noexec"])
    launcher.window()
    launcher.move_to(*(scaled(v, s) for v in NEUTRAL))
    border = BORDER
    # The first paint is complete when the border and the install button are on the screen.
    base = settled(wine_clean, launcher, lambda im: im.getpixel((0, im.height // 2)) == border
                   and distance(im.getpixel((scaled(40, s), scaled(140, s))), (0x6E, 0x5B, 0xFF)) < 90,
                   "the first paint")
    w, h = base.size
    for point in [(w // 2, 0), (w // 2, h - 1), (0, h // 2), (w - 1, h // 2), (w - 1, h - 1)]:
        assert base.getpixel(point) == border, point
    # The accent line lies on its row, bluer than the rows around it.
    line_y, mid_x = scaled(46, s), w * 6 // 10
    assert base.getpixel((mid_x, line_y))[2] > base.getpixel((mid_x, line_y + 1))[2] + 50
    # The bare progress track of an idle window.
    track = rect(TRACK, s)
    assert base.getpixel(((track[0] + track[2]) // 2, (track[1] + track[3]) // 2)) == (0x1C, 0x1D, 0x28)

    close = rect(CLOSE, s)
    glyph = ((close[0] + close[2]) // 2, (close[1] + close[3]) // 2)
    corner = (close[0] + scaled(4, s), close[1] + scaled(4, s))
    assert distance(base.getpixel(glyph), (0x9A, 0xA0, 0xB2)) <= 12
    edit = rect(FOLDER_FIELD, s)

    # Close: a red button with a white cross, nothing else changes.
    launcher.move_to(*glyph)
    shot = settled(wine_clean, launcher, lambda im: im.getpixel(corner) == (0xE2, 0x3E, 0x48), "the close hover")
    assert distance(shot.getpixel(glyph), (0xFF, 0xFF, 0xFF)) <= 6
    diff = changed_pixels(base, shot, skip=[edit])
    assert diff and inside(diff, close)

    # Browse: a lighter fill inside its own rectangle (its 1 px outline straddles the edge).
    browse = rect(BROWSE, s)
    launcher.move_to((browse[0] + browse[2]) // 2, browse[1] + scaled(6, s))
    shot = settled(wine_clean, launcher, lambda im: changed_pixels(base, im, skip=[edit]), "the browse hover")
    diff = changed_pixels(base, shot, skip=[edit])
    assert len(diff) > 100 and inside(diff, (browse[0] - 1, browse[1] - 1, browse[2] + 1, browse[3] + 1))
    assert shot.getpixel(corner) == base.getpixel(corner)  # the close button is back to normal

    # Install: the glow ring outside the button and the lighter ramp inside it.
    install = rect(INSTALL, s)
    launcher.move_to((install[0] + install[2]) // 2, install[3] - scaled(6, s))
    ring_point = ((install[0] + install[2]) // 2, install[1] - scaled(2, s))
    shot = settled(wine_clean, launcher, lambda im: distance(im.getpixel(ring_point), base.getpixel(ring_point)) > 15,
                   "the install hover")
    diff = changed_pixels(base, shot, skip=[edit])
    glow = scaled(4, s)
    assert inside(diff, (install[0] - glow, install[1] - glow, install[2] + glow, install[3] + glow))
    assert sum(1 for x, y in diff if y < install[1]) > 50  # the ring above the body
    # Off every element again: the first look returns.
    launcher.move_to(*(scaled(v, s) for v in NEUTRAL))
    settled(wine_clean, launcher, lambda im: not changed_pixels(base, im, skip=[edit]), "the plain look again")


@pytest.fixture(scope="module")
def prefix_without_segoe():
    """A second prefix with no "Segoe UI" replacement, as a player's Wine or Proton has it."""
    with harness.wine_session(prefix=harness.ENV_DIR / "prefix-no-segoe", home=harness.ENV_DIR / "home-no-segoe",
                              font_replacement=False) as session:
        yield session.env


def test_texts_show_where_segoe_ui_is_missing(prefix_without_segoe, tmp_path):
    out = tmp_path / "scene.png"
    result = subprocess.run(["wine", str(harness.SUPPORT / "render_scene.exe"), harness.windows_path(out),
                             "--state", "downloading", "--no-logo"], env=prefix_without_segoe, timeout=120,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert result.returncode == 0, result.stderr
    family = result.stdout.decode().strip().split(": ", 1)[1]
    assert family not in ("Segoe UI", "(none)")
    im = Image.open(out).convert("RGB")

    def bright(r):
        return sum(1 for y in range(r[1], r[3]) for x in range(r[0], r[2]) if max(im.getpixel((x, y))) > 0x60)
    assert bright((30, 196, 510, 214)) > 150          # the status line with the megabytes
    assert bright((30, 64, 330, 78)) > 40             # the folder caption
    dark = sum(1 for x in range(30, 510) if sum(im.getpixel((x, 155))) < 120)
    assert dark > 20                                  # the dark label on the install button
