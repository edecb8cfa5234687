#!/usr/bin/python3
"""Makes the launcher's artwork from nothing but code: the hero picture, the brand logo and the
application icon. Deterministic (seeded), so a rerun gives the same files.

    /usr/bin/python3 resources/make_artwork.py      (needs python3-pil)

hero.jpg        1800 x 1013 JPEG: a night ridge under a ringed planet, violet to teal.
hero_540x234.jpg, hero_440x140.jpg
                the hero picture prepared at the size each window (install, update) draws it at
                96 dpi: the part the window shows, scaled down once here, so that the launcher's
                first frame neither decodes the large picture nor scales it.
brand_logo.png  721 x 376 PNG with transparency: the emblem and the ORVEX wordmark.
orvex.ico       the emblem on a dark tile, 16 to 256 px.

The logo is drawn at about a fifth of its size with its top-left corner pushed up-left by 104 of its
own pixels (the window shifts it so), so the wordmark sits in the box x 104..720, y 104..272 of the
picture; what lies outside that box stays transparent.
"""
import math
import random
from pathlib import Path

from PIL import Image, ImageChops, ImageDraw, ImageFilter

HERE = Path(__file__).resolve().parent

VIOLET = (110, 91, 255)
SKY = (58, 166, 255)
TEAL = (0, 240, 200)


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(int(round(lerp(x, y, t))) for x, y in zip(c1, c2))


def ramp(t):
    """The accent ramp violet - sky blue (0.55) - teal."""
    if t < 0.55:
        return mix(VIOLET, SKY, t / 0.55)
    return mix(SKY, TEAL, (t - 0.55) / 0.45)


def vertical_gradient(size, stops):
    """stops: (position 0..1, rgb) sorted by position."""
    w, h = size
    column = Image.new("RGB", (1, h))
    px = column.load()
    for y in range(h):
        t = y / (h - 1)
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                px[0, y] = mix(c0, c1, (t - p0) / (p1 - p0) if p1 > p0 else 0)
                break
    return column.resize((w, h))


def horizontal_ramp(size):
    w, h = size
    row = Image.new("RGB", (w, 1))
    px = row.load()
    for x in range(w):
        px[x, 0] = ramp(x / (w - 1))
    return row.resize((w, h))


def glow(size, centre, radius, colour, strength):
    """A soft round light: a filled disc blurred wide, as an RGBA layer."""
    layer = Image.new("L", size, 0)
    d = ImageDraw.Draw(layer)
    cx, cy = centre
    d.ellipse((cx - radius, cy - radius, cx + radius, cy + radius), fill=int(255 * strength))
    layer = layer.filter(ImageFilter.GaussianBlur(radius * 0.6))
    rgba = Image.new("RGBA", size, colour + (0,))
    rgba.putalpha(layer)
    return rgba


def ridge(width, base, amplitude, roughness, rng, steps=9):
    """A mountain skyline by midpoint displacement: heights for x = 0..width."""
    n = 2 ** steps
    heights = [0.0] * (n + 1)
    heights[0], heights[n] = rng.uniform(-1, 1), rng.uniform(-1, 1)
    step, scale = n, 1.0
    while step > 1:
        half = step // 2
        for i in range(half, n, step):
            heights[i] = (heights[i - half] + heights[i + half]) / 2 + rng.uniform(-scale, scale)
        step, scale = half, scale * roughness
    top = max(abs(v) for v in heights) or 1
    return [(x * width / n, base - heights[x] / top * amplitude) for x in range(n + 1)]


# ---- the hero picture ---------------------------------------------------------------------------

def make_hero(path):
    w, h = 1800, 1013
    rng = random.Random(1013)
    sky = vertical_gradient((w, h), [
        (0.0, (6, 6, 18)), (0.35, (20, 16, 54)), (0.62, (46, 34, 104)), (0.72, (30, 44, 92)), (1.0, (8, 10, 20))])
    img = sky.convert("RGBA")

    # Nebula: broad translucent clouds in the accent colours.
    for centre, radius, colour, strength in [
            ((420, 260), 420, VIOLET, 0.35), ((1480, 200), 380, SKY, 0.22), ((980, 560), 520, (90, 60, 200), 0.30),
            ((1650, 520), 300, TEAL, 0.12)]:
        img = Image.alpha_composite(img, glow((w, h), centre, radius, colour, strength))

    # Stars, denser and brighter towards the top.
    stars = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    sd = ImageDraw.Draw(stars)
    for _ in range(1400):
        x, y = rng.uniform(0, w), rng.uniform(0, h * 0.7) ** 1.0
        y = h * 0.7 * (y / (h * 0.7)) ** 1.6
        b = rng.uniform(0.25, 1.0) * (1.0 - y / (h * 0.75))
        r = 0.6 if rng.random() < 0.9 else 1.3
        tint = mix((255, 255, 255), rng.choice([SKY, VIOLET, TEAL]), rng.uniform(0, 0.5))
        sd.ellipse((x - r, y - r, x + r, y + r), fill=tint + (int(255 * max(0.0, b)),))
    img = Image.alpha_composite(img, stars.filter(ImageFilter.GaussianBlur(0.6)))
    img = Image.alpha_composite(img, stars)

    # The ringed planet, lit from the lower right in teal, its night side violet.
    pcx, pcy, pr = 1230, 330, 190
    img = Image.alpha_composite(img, glow((w, h), (pcx, pcy), pr * 1.5, SKY, 0.45))
    planet = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    body = Image.new("L", (w, h), 0)
    ImageDraw.Draw(body).ellipse((pcx - pr, pcy - pr, pcx + pr, pcy + pr), fill=255)
    shade = Image.new("RGB", (w, h), (0, 0, 0))
    sp = ImageDraw.Draw(shade)
    for i in range(60, 0, -1):  # concentric light from the lit limb
        t = i / 60
        r = pr * 2.1 * t
        c = mix((200, 255, 246), (16, 12, 44), t ** 0.55)
        lx, ly = pcx + pr * 0.55, pcy + pr * 0.45
        sp.ellipse((lx - r, ly - r, lx + r, ly + r), fill=c)
    shade = shade.filter(ImageFilter.GaussianBlur(18))
    planet.paste(shade, (0, 0), body)
    # Bands across the disc.
    bands = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    bd = ImageDraw.Draw(bands)
    y = pcy - pr
    while y < pcy + pr:
        thick = rng.uniform(4, 22)
        bd.rectangle((pcx - pr, y, pcx + pr, y + thick), fill=(10, 6, 30, int(rng.uniform(8, 34))))
        y += thick + rng.uniform(6, 30)
    bands = bands.rotate(-14, resample=Image.BICUBIC, center=(pcx, pcy)).filter(ImageFilter.GaussianBlur(6))
    mask = ImageChops.multiply(bands.getchannel("A"), body)
    bands.putalpha(mask)
    planet = Image.alpha_composite(planet, bands)
    rim = Image.new("L", (w, h), 0)
    ImageDraw.Draw(rim).ellipse((pcx - pr, pcy - pr, pcx + pr, pcy + pr), outline=255, width=4)
    rim = ImageChops.multiply(rim.filter(ImageFilter.GaussianBlur(2)), shade.convert("L"))
    rim_layer = Image.new("RGBA", (w, h), (150, 255, 235, 0))
    rim_layer.putalpha(rim)
    # The ring: a thin tilted ellipse, its far half hidden behind the planet.
    ring = Image.new("RGBA", (w * 2, h * 2), (0, 0, 0, 0))
    rd = ImageDraw.Draw(ring)
    for i, (rx, alpha) in enumerate([(380, 150), (350, 90), (420, 60)]):
        rd.ellipse((w - rx * 2, h - rx * 0.36, w + rx * 2, h + rx * 0.36), outline=mix(SKY, TEAL, i / 2) + (alpha,),
                   width=6 - i * 2)
    ring = ring.resize((w, h), Image.LANCZOS).rotate(-14, resample=Image.BICUBIC,
                                                    center=(w / 2, h / 2)).filter(ImageFilter.GaussianBlur(1))
    ring = ImageChops.offset(ring, pcx - w // 2, pcy - h // 2)
    back = ring.copy()
    back_mask = Image.new("L", (w, h), 0)
    ImageDraw.Draw(back_mask).rectangle((0, 0, w, pcy), fill=255)
    back.putalpha(ImageChops.multiply(back.getchannel("A"), back_mask))
    front = ring.copy()
    front.putalpha(ImageChops.multiply(front.getchannel("A"), ImageChops.invert(back_mask)))
    img = Image.alpha_composite(img, back)
    img = Image.alpha_composite(img, planet)
    img = Image.alpha_composite(img, rim_layer)
    img = Image.alpha_composite(img, front)

    # Horizon haze, then ridges from far (light, hazy) to near (dark).
    img = Image.alpha_composite(img, glow((w, h), (900, 690), 700, (120, 90, 255), 0.25))
    layers = [
        (630, 110, 0.62, (58, 52, 120), 2.0),
        (700, 130, 0.58, (36, 32, 84), 1.2),
        (790, 140, 0.55, (20, 18, 48), 0.6),
        (890, 110, 0.52, (9, 8, 20), 0.0),
    ]
    for base, amp, rough, colour, blur in layers:
        pts = ridge(w, base, amp, rough, rng)
        layer = Image.new("RGBA", (w, h), (0, 0, 0, 0))
        ImageDraw.Draw(layer).polygon(pts + [(w, h), (0, h)], fill=colour + (255,))
        if blur:
            layer = layer.filter(ImageFilter.GaussianBlur(blur))
        img = Image.alpha_composite(img, layer)
        # Mist gathering in the valleys in front of this ridge.
        mist = Image.new("L", (w, h), 0)
        ImageDraw.Draw(mist).rectangle((0, base + amp * 0.2, w, base + amp * 1.2), fill=40)
        mist = mist.filter(ImageFilter.GaussianBlur(40))
        mist_layer = Image.new("RGBA", (w, h), (110, 100, 210, 0))
        mist_layer.putalpha(mist)
        img = Image.alpha_composite(img, mist_layer)

    # A lone spire on the near ridge with a beacon: the place the game is about.
    sx, sy = 1010, 760
    spire = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    ImageDraw.Draw(spire).polygon([(sx - 18, sy + 120), (sx - 5, sy - 120), (sx, sy - 160), (sx + 5, sy - 120),
                                   (sx + 18, sy + 120)], fill=(8, 7, 18, 255))
    img = Image.alpha_composite(img, spire)
    img = Image.alpha_composite(img, glow((w, h), (sx, sy - 162), 46, TEAL, 0.9))
    img = Image.alpha_composite(img, glow((w, h), (sx, sy - 162), 9, (220, 255, 250), 1.0))
    beam = Image.new("L", (w, h), 0)
    ImageDraw.Draw(beam).polygon([(sx - 2, sy - 162), (sx + 2, sy - 162), (sx + 40, 0), (sx - 40, 0)], fill=70)
    beam = beam.filter(ImageFilter.GaussianBlur(10))
    beam_layer = Image.new("RGBA", (w, h), TEAL + (0,))
    beam_layer.putalpha(beam)
    img = Image.alpha_composite(img, beam_layer)

    # Vignette and a fine grain, so broad gradients do not band.
    vignette = Image.new("L", (w, h), 0)
    ImageDraw.Draw(vignette).ellipse((-w * 0.25, -h * 0.35, w * 1.25, h * 1.35), fill=255)
    vignette = ImageChops.invert(vignette.filter(ImageFilter.GaussianBlur(160)))
    dark = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    dark.putalpha(vignette.point(lambda v: int(v * 0.7)))
    img = Image.alpha_composite(img, dark).convert("RGB")
    grain = Image.effect_noise((w, h), 10).convert("RGB")
    img = Image.blend(img, ImageChops.add(img, grain, scale=1.0, offset=-128), 0.5)
    img.save(path, "JPEG", quality=90, optimize=True, progressive=False, subsampling=0)


# The window sizes at 96 dpi (install, update) that get a prepared picture.
PREPARED_SIZES = [(540, 234), (440, 140)]


def make_prepared_heroes(hero_path):
    """The part of hero.jpg a window of each PREPARED_SIZES shows, at that size: the same crop as
    the launcher's BackgroundSourceRect (cover the window, centred across, 0.48 down)."""
    hero = Image.open(hero_path).convert("RGB")
    pw, ph = hero.size
    for w, h in PREPARED_SIZES:
        s = max(w / pw, h / ph)
        cw, ch = w / s, h / s
        x, y = (pw - cw) * 0.5, (ph - ch) * 0.48
        part = hero.resize((w, h), Image.LANCZOS, box=(x, y, x + cw, y + ch))
        part.save(hero_path.with_name(f"hero_{w}x{h}.jpg"), "JPEG", quality=90, optimize=True, progressive=False,
                  subsampling=0)


# ---- the emblem and the wordmark ------------------------------------------------------------------

def chamfered(x0, y0, x1, y1, c, corners="abcd"):
    """A rectangle with 45 degree cuts of size c on the named corners: a top left, b top right,
    c bottom right, d bottom left."""
    pts = []
    pts += [(x0, y0 + c), (x0 + c, y0)] if "a" in corners else [(x0, y0)]
    pts += [(x1 - c, y0), (x1, y0 + c)] if "b" in corners else [(x1, y0)]
    pts += [(x1, y1 - c), (x1 - c, y1)] if "c" in corners else [(x1, y1)]
    pts += [(x0 + c, y1), (x0, y1 - c)] if "d" in corners else [(x0, y1)]
    return pts


def draw_letters(d, x, top, height, stroke, width, gap, s):
    """ORVEX as chamfered strokes; every length in picture pixels times the supersampling s."""
    H, S, W, c = height * s, stroke * s, width * s, stroke * 0.9 * s
    y0, y1 = top * s, (top + height) * s
    X = x * s
    # O: a chamfered ring.
    d.polygon(chamfered(X, y0, X + W, y1, c * 1.4), fill=255)
    d.polygon(chamfered(X + S, y0 + S, X + W - S, y1 - S, c * 0.7), fill=0)
    X += W + gap * s
    # R: stem, bowl and a leg cut at the same angle as the chamfers.
    mid = y0 + H * 0.56
    d.polygon(chamfered(X, y0, X + W * 0.96, mid + S * 0.5, c * 1.2, "bc"), fill=255)
    d.polygon(chamfered(X + S, y0 + S, X + W * 0.96 - S, mid - S * 0.5, c * 0.6, "bc"), fill=0)
    d.rectangle((X, y0, X + S, y1), fill=255)
    d.polygon([(X + W * 0.40, mid), (X + W * 0.40 + S * 1.15, mid), (X + W, y1), (X + W - S * 1.15, y1)], fill=255)
    X += W + gap * s
    # V
    d.polygon([(X, y0), (X + S * 1.1, y0), (X + W / 2, y1 - S * 1.25), (X + W - S * 1.1, y0), (X + W, y0),
               (X + W / 2 + S * 0.62, y1), (X + W / 2 - S * 0.62, y1)], fill=255)
    X += W + gap * s
    # E: the middle bar shorter, the top one cut like the O.
    d.polygon(chamfered(X, y0, X + W * 0.9, y0 + S, c * 0.8, "a"), fill=255)
    d.rectangle((X, y0, X + S, y1), fill=255)
    d.rectangle((X, y0 + (H - S) / 2, X + W * 0.72, y0 + (H + S) / 2), fill=255)
    d.polygon(chamfered(X, y1 - S, X + W * 0.9, y1, c * 0.8, "d"), fill=255)
    X += W * 0.9 + gap * s
    # X: two crossing bands.
    k = S * 0.62
    d.polygon([(X, y0), (X + k * 2, y0), (X + W, y1), (X + W - k * 2, y1)], fill=255)
    d.polygon([(X + W - k * 2, y0), (X + W, y0), (X + k * 2, y1), (X, y1)], fill=255)
    return X + W


def hexagon(cx, cy, r, start=90):
    return [(cx + r * math.cos(math.radians(start + 60 * i)), cy - r * math.sin(math.radians(start + 60 * i)))
            for i in range(6)]


def emblem_mask(size, cx, cy, r, s=1.0):
    """The emblem: a hexagonal ring broken at the lower right (an orbit), with a diamond core."""
    m = Image.new("L", size, 0)
    d = ImageDraw.Draw(m)
    d.polygon(hexagon(cx, cy, r), fill=255)
    d.polygon(hexagon(cx, cy, r * 0.74), fill=0)
    # The break in the ring, cut along the hexagon's lower right edge.
    gap = r * 0.16
    d.polygon([(cx + r * 0.2, cy + r * 0.15), (cx + r * 1.1, cy + r * 0.15 + gap * 0.2),
               (cx + r * 1.1, cy + r * 0.15 + gap * 1.6), (cx + r * 0.2, cy + r * 0.15 + gap)], fill=0)
    core = r * 0.42
    d.polygon([(cx, cy - core), (cx + core * 0.78, cy), (cx, cy + core), (cx - core * 0.78, cy)], fill=255)
    return m


def gradient_fill(mask, box):
    """The accent ramp laid diagonally over box (x0, y0, x1, y1), cut out by mask."""
    w, h = mask.size
    x0, y0, x1, y1 = box
    layer = Image.new("RGB", (w, h))
    px = layer.load()
    lut = [ramp(i / 255) for i in range(256)]
    for y in range(h):
        for x in range(w):
            t = ((x - x0) / (x1 - x0) * 0.7 + (y - y0) / (y1 - y0) * 0.3)
            px[x, y] = lut[max(0, min(255, int(t * 255)))]
    out = layer.convert("RGBA")
    out.putalpha(mask)
    return out


def make_logo(path):
    s = 4  # supersampling, for crisp edges after the reduction
    w, h = 721, 376
    W, H = w * s, h * s
    top, height = 136, 104
    # Emblem on the left of the box, the wordmark after it.
    ecx, ecy, er = 172, top + height / 2, 66
    emblem = emblem_mask((W, H), ecx * s, ecy * s, er * s).resize((w, h), Image.LANCZOS)
    letters = Image.new("L", (W, H), 0)
    end = draw_letters(ImageDraw.Draw(letters), 256, top, height, 22, 76, 13, s) / s
    letters = letters.resize((w, h), Image.LANCZOS)

    # Letters: near-white with a cool tint towards the bottom, so they read on the dark picture.
    face = vertical_gradient((w, h), [(0.0, (255, 255, 255)), (top / h, (255, 255, 255)),
                                      ((top + height) / h, (196, 206, 255)), (1.0, (196, 206, 255))])
    word = face.convert("RGBA")
    word.putalpha(letters)
    mark = gradient_fill(emblem, (ecx - er, ecy - er, ecx + er, ecy + er))

    # A soft violet halo behind everything, and a dark edge that keeps the letters apart from
    # bright parts of the background.
    shape = ImageChops.lighter(letters, emblem)
    halo = Image.new("RGBA", (w, h), VIOLET + (0,))
    halo.putalpha(shape.filter(ImageFilter.GaussianBlur(14)).point(lambda v: int(v * 0.55)))
    edge = Image.new("RGBA", (w, h), (6, 6, 16, 0))
    edge.putalpha(shape.filter(ImageFilter.MaxFilter(5)).filter(ImageFilter.GaussianBlur(2)).point(
        lambda v: int(v * 0.6)))
    # An accent underline beneath the wordmark, thin and tapering at both ends.
    under = Image.new("L", (w, h), 0)
    ImageDraw.Draw(under).polygon([(256, top + height + 16), (end, top + height + 16), (end - 6, top + height + 22),
                                   (262, top + height + 22)], fill=255)
    underline = gradient_fill(under, (256, top + height + 16, end, top + height + 22))

    logo = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    for layer in (halo, edge, underline, mark, word):
        logo = Image.alpha_composite(logo, layer)
    # Nothing outside the brand box, where the window's other elements lie.
    keep = Image.new("L", (w, h), 0)
    ImageDraw.Draw(keep).rectangle((104, 104, w, 292), fill=255)
    keep = keep.filter(ImageFilter.GaussianBlur(6))
    logo.putalpha(ImageChops.multiply(logo.getchannel("A"), keep))
    logo.save(path, "PNG", optimize=True)
    return logo


def make_icon(path):
    sizes = [16, 24, 32, 48, 64, 128, 256]
    images = []
    for n in sizes:
        s = 4
        N = n * s
        tile = Image.new("RGBA", (N, N), (0, 0, 0, 0))
        d = ImageDraw.Draw(tile)
        d.rounded_rectangle((0, 0, N - 1, N - 1), radius=N * 0.22, fill=(16, 14, 30, 255))
        if n >= 32:
            d.rounded_rectangle((s, s, N - 1 - s, N - 1 - s), radius=N * 0.2, outline=(60, 56, 110, 255), width=s)
        # Small sizes get a plain bold hexagon with the core, which stays legible at 16 px.
        mask = emblem_mask((N, N), N / 2, N / 2, N * (0.40 if n >= 32 else 0.44))
        mark = gradient_fill(mask.resize((n, n), Image.LANCZOS), (0, 0, n, n))
        tile = tile.resize((n, n), Image.LANCZOS)
        images.append(Image.alpha_composite(tile, mark))
    images[-1].save(path, format="ICO", sizes=[(n, n) for n in sizes], append_images=images[:-1])


if __name__ == "__main__":
    make_hero(HERE / "hero.jpg")
    make_prepared_heroes(HERE / "hero.jpg")
    make_logo(HERE / "brand_logo.png")
    make_icon(HERE / "orvex.ico")
    print("wrote hero.jpg, hero_540x234.jpg, hero_440x140.jpg, brand_logo.png, orvex.ico")
