// The real scene painted into a bitmap for chosen states, checked at the pixels that the look
// depends on: border, accent line, close button, progress fill, glow ring, status text.
#include "install/install_state.h"
#include "shared/owners.h"
#include "render/drawing_kit.h"
#include "render/panel_paint.h"
#include "render/scene_geometry.h"
#include "render/scene_paint.h"
#include "render/window_paint.h"

#include "scene_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

class DrawingEnvironment : public testing::Environment {
public:
    void SetUp() override { gdiplus_ = std::make_unique<GdiplusSession>(); }
    void TearDown() override {
        // Fonts, pictures and the cache hold GDI+ objects, which must go before GDI+ does.
        ReleaseUiResources();
        backgroundCache = BackgroundCache{};
        gdiplus_.reset();
    }

private:
    std::unique_ptr<GdiplusSession> gdiplus_;
};
const testing::Environment* const session = testing::AddGlobalTestEnvironment(new DrawingEnvironment);

struct Rgb {
    int r, g, b;
};
Rgb Split(uint32_t argb) { return Rgb{int(argb >> 16 & 0xFF), int(argb >> 8 & 0xFF), int(argb & 0xFF)}; }
int Distance(uint32_t a, uint32_t b) {
    const Rgb x = Split(a), y = Split(b);
    return std::max({std::abs(x.r - y.r), std::abs(x.g - y.g), std::abs(x.b - y.b)});
}
// colour over background with the colour's alpha, as the surface composes it.
uint32_t Over(uint32_t background, uint32_t colour) {
    const double a = (colour >> 24) / 255.0;
    const Rgb bg = Split(background), c = Split(colour);
    auto mix = [a](int under, int over) { return uint32_t(under * (1 - a) + over * a + 0.5); };
    return 0xFF000000 | mix(bg.r, c.r) << 16 | mix(bg.g, c.g) << 8 | mix(bg.b, c.b);
}

struct Frame {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

using Scene = SceneSetup;

Frame Read(Gdiplus::Bitmap& bitmap) {
    Frame frame{int(bitmap.GetWidth()), int(bitmap.GetHeight()), {}};
    frame.pixels.resize(size_t(frame.width) * frame.height);
    Gdiplus::Rect all(0, 0, frame.width, frame.height);
    Gdiplus::BitmapData data{};
    data.Width = frame.width;
    data.Height = frame.height;
    data.Stride = frame.width * 4;
    data.PixelFormat = PixelFormat32bppARGB;
    data.Scan0 = frame.pixels.data();
    bitmap.LockBits(&all, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeUserInputBuf, PixelFormat32bppARGB,
                    &data);
    bitmap.UnlockBits(&data);
    return frame;
}

// The scene as the window gets it: on an opaque black buffer, as a fresh memory bitmap is.
Frame Render(const Scene& scene) {
    ApplySceneSetup(scene);
    const SIZE size = SceneSize(scene);
    const int width = size.cx, height = size.cy;
    Gdiplus::Bitmap bitmap(width, height, PixelFormat32bppARGB);
    {
        Gdiplus::Graphics surface(&bitmap);
        surface.Clear(Gdiplus::Color(0xFF000000));
        PaintScene(surface, width, height);
    }
    return Read(bitmap);
}

// How many pixels of a rectangle are brighter than the dark backdrop, i.e. carry text.
int BrightPixels(const Frame& f, const RECT& r, int threshold = 0x60) {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
            const Rgb c = Split(f.at(x, y));
            if (std::max({c.r, c.g, c.b}) > threshold) ++n;
        }
    return n;
}

TEST(SceneFrame, BorderOnTheOutermostPixelsAndAccentLineOnItsRow) {
    for (const RunMode mode : {RunMode::InstallMode, RunMode::UpdateMode}) {
        const Frame f = Render({.mode = mode});
        SCOPED_TRACE(mode == RunMode::InstallMode ? "install" : "update");
        const int w = f.width, h = f.height;
        for (const POINT p : {POINT{w / 2, 0}, POINT{w / 2, h - 1}, POINT{0, h / 2}, POINT{w - 1, h / 2},
                              POINT{0, h - 1}, POINT{w - 1, h - 1}}) {
            EXPECT_LE(Distance(f.at(p.x, p.y), 0xFF343648), 1) << p.x << "," << p.y;
        }
        // Inside the border the picture shows, not the border colour.
        EXPECT_GT(Distance(f.at(w / 2, 1), 0xFF343648), 8);

        // The line at y 46 fades in from nothing at x 22 to a translucent blue near 55 %.
        const int mid = 22 + (w - 44) * 55 / 100;
        EXPECT_LE(Distance(f.at(mid, 46), Over(f.at(mid, 45), 0x965A96FF)), 12);
        EXPECT_GT(Split(f.at(mid, 46)).b, Split(f.at(mid, 47)).b + 50);
        EXPECT_LE(Distance(f.at(w - 24, 46), f.at(w - 24, 45)), 12);  // (the logo lies over the left end)
    }
}

TEST(SceneFrame, CloseButtonTurnsRedWithAWhiteGlyphOnlyWhileHovered) {
    const Frame idle = Render({});
    const Frame hovered = Render({.hover = HitZone::Close});
    // Inside the rounded button, away from the glyph: red only when hovered.
    EXPECT_EQ(hovered.at(504, 12), 0xFFE23E48u);
    EXPECT_EQ(hovered.at(524, 32), 0xFFE23E48u);
    EXPECT_EQ(idle.at(504, 12), Render({.logo = false}).at(504, 12));
    EXPECT_GT(Distance(idle.at(504, 12), 0xFFE23E48), 60);
    // The crossing of the glyph's arms at (514, 22).
    EXPECT_LE(Distance(hovered.at(514, 22), 0xFFFFFFFF), 6);
    EXPECT_LE(Distance(idle.at(514, 22), 0xFF9AA0B2), 10);
    EXPECT_LE(Distance(idle.at(517, 25), 0xFF9AA0B2), 24);  // the arm towards the bottom right
}

TEST(SceneFrame, ProgressFillCoversItsShareOfTheTrack) {
    struct Case {
        RunMode mode;
        double scale;
        RunPhase run;
        double share;  // of the track filled
    };
    const Case cases[] = {
        {RunMode::InstallMode, 1.0, RunPhase::Idle, 0},
        {RunMode::InstallMode, 1.0, RunPhase::Fetching, 0},
        {RunMode::InstallMode, 1.0, RunPhase::Downloading, 0.15},
        {RunMode::InstallMode, 1.0, RunPhase::Overrun, 1.0},
        {RunMode::UpdateMode, 1.0, RunPhase::Downloading, 0.15},
        {RunMode::InstallMode, 1.5, RunPhase::Downloading, 0.15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.run) << " scale " << c.scale);
        const Frame f = Render({.mode = c.mode, .scale = c.scale, .run = c.run});
        const RECT track = layoutMetrics.ProgressBarRect;
        const int y = (track.top + track.bottom) / 2;
        const int h = track.bottom - track.top;
        const int end = track.left + int((track.right - track.left) * c.share);
        // Clear of the rounded ends, where the track blends into the backdrop.
        for (int x = track.left + h; x < track.right - h; ++x) {
            if (std::abs(x - end) <= 1) continue;
            if (x < end) {
                EXPECT_GT(Distance(f.at(x, y), 0xFF1C1D28), 60) << "fill expected at x " << x;
            } else {
                ASSERT_EQ(f.at(x, y), 0xFF1C1D28u) << "bare track expected at x " << x;
            }
        }
        if (c.share >= 1.0) {  // violet at the left end, teal at the right
            EXPECT_LE(Distance(f.at(track.left + h, y), 0xFF6E5BFF), 24);
            EXPECT_LE(Distance(f.at(track.right - h, y), 0xFF00F0C8), 24);
        }
    }
}

TEST(SceneFrame, InstallButtonGlowsWhenHoveredOnlyWhileIdle) {
    const Frame idle = Render({});
    const Frame hovered = Render({.hover = HitZone::Install});
    const Frame busyHovered = Render({.run = RunPhase::Fetching, .hover = HitZone::Install});
    const Frame busy = Render({.run = RunPhase::Fetching});
    // The button is (30, 134)-(510, 176); the ring glows up to 4 px outside it.
    for (const POINT p : {POINT{270, 131}, POINT{270, 133}, POINT{270, 177}, POINT{27, 155}, POINT{512, 155}}) {
        SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
        EXPECT_LE(Distance(hovered.at(p.x, p.y), Over(idle.at(p.x, p.y), 0x5A5478FF)), 3);
        EXPECT_GE(Distance(hovered.at(p.x, p.y), idle.at(p.x, p.y)), 20);
        EXPECT_EQ(busyHovered.at(p.x, p.y), busy.at(p.x, p.y));
    }
    // Beyond the ring nothing changes.
    EXPECT_EQ(hovered.at(270, 128), idle.at(270, 128));
    // The body switches to the lighter ramp.
    const Rgb plain = Split(idle.at(40, 140)), light = Split(hovered.at(40, 140));
    EXPECT_GT(light.r + light.g + light.b, plain.r + plain.g + plain.b + 30);
    // Busy: the same normal ramp as idle, with the busy label instead.
    EXPECT_EQ(busyHovered.at(40, 140), idle.at(40, 140));
    int labelPixels = 0;
    for (int y = 134; y < 176; ++y)
        for (int x = 30; x < 510; ++x) labelPixels += busy.at(x, y) != idle.at(x, y);
    EXPECT_GT(labelPixels, 100);
}

TEST(SceneFrame, EachHoverZoneChangesOnlyItsOwnElement) {
    struct Case {
        HitZone zone;
        RECT changed;  // where the look may change, glow included
    };
    const Case cases[] = {
        {HitZone::Close, {500, 8, 528, 36}},
        {HitZone::Browse, {421, 81, 511, 121}},  // the 1 px outline straddles the edge
        {HitZone::Install, {26, 130, 514, 180}},
    };
    const Frame idle = Render({});
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.zone));
        const Frame f = Render({.hover = c.zone});
        int inside = 0, outside = 0;
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) {
                if (f.at(x, y) == idle.at(x, y)) continue;
                (PointInRect(c.changed, x, y) ? inside : outside)++;
            }
        EXPECT_GT(inside, 50);
        EXPECT_EQ(outside, 0);
    }
}

TEST(SceneFrame, StatusLineShowsTheHintTheStatusOrNothing) {
    const RECT line = ComputeLayout(RunMode::InstallMode, 1.0).StatusLineRect;
    const int idle = BrightPixels(Render({}), line);
    const int fetching = BrightPixels(Render({.run = RunPhase::Fetching}), line);
    const int downloading = BrightPixels(Render({.run = RunPhase::Downloading}), line);
    const int afterFailure = BrightPixels(Render({.run = RunPhase::AfterFailure}), line);
    EXPECT_GT(idle, 150);
    EXPECT_GT(fetching, 60);
    EXPECT_GT(downloading, fetching);  // the status and the megabytes
    EXPECT_EQ(afterFailure, idle);     // the hint again, not the retry text

    // Without its font the line stays blank but the bar is still drawn.
    ApplySceneSetup({.run = RunPhase::Downloading});
    Gdiplus::Bitmap bitmap(540, 234, PixelFormat32bppARGB);
    {
        Gdiplus::Graphics surface(&bitmap);
        uiFonts.detailFont.reset();
        PaintScene(surface, 540, 234);
    }
    const Frame blank = Read(bitmap);
    EXPECT_EQ(BrightPixels(blank, line), 0);
    EXPECT_GT(Distance(blank.at(50, 189), 0xFF1C1D28), 60);

    // Update mode: the headline and the line both show the status after a failure.
    const Frame update = Render({.mode = RunMode::UpdateMode, .run = RunPhase::AfterFailure});
    EXPECT_GT(BrightPixels(update, layoutMetrics.StatusHeadlineRect), 60);
    EXPECT_GT(BrightPixels(update, layoutMetrics.StatusLineRect), 60);
}

TEST(SceneFrame, BadgeAndTitleStandInForAMissingLogo) {
    const RECT brand = ComputeLayout(RunMode::InstallMode, 1.0).BrandRect;
    const Frame withLogo = Render({});
    const Frame badge = Render({.logo = false});
    // The pill's rounded left end at (30, 26) is filled with the violet start of the ramp.
    EXPECT_LE(Distance(badge.at(30, 26), 0xFF6E5BFF), 40);
    EXPECT_GT(Distance(withLogo.at(30, 26), badge.at(30, 26)), 40);
    // Dark "Orvex" letters inside the pill.
    int dark = 0;
    for (int x = brand.left; x < brand.left + 120; ++x) {
        const Rgb c = Split(badge.at(x, 26));
        if (c.r + c.g + c.b < 120) ++dark;
    }
    EXPECT_GT(dark, 4);
    // The logo's wordmark shows bright pixels inside the brand area.
    EXPECT_GT(BrightPixels(withLogo, brand, 0xB0), 200);
}

TEST(SceneFrame, PlainGradientWithoutThePicture) {
    const Frame f = Render({.background = false});
    // Between the folder field and the install button only the backdrop shows.
    const int y = 127;
    const double t = y / 234.0;
    auto lerp = [t](int a, int b) { return int(a + (b - a) * t + 0.5); };
    const uint32_t expected = 0xFF000000u | lerp(0x11, 0x0D) << 16 | lerp(0x10, 0x0D) << 8 | lerp(0x17, 0x12);
    for (int x = 100; x < 400; x += 50) EXPECT_LE(Distance(f.at(x, y), expected), 2) << x;
    // With the picture the same row is not one flat colour.
    const Frame picture = Render({});
    int differing = 0;
    for (int x = 100; x < 400; ++x) differing += Distance(picture.at(x, y), picture.at(100, y)) > 6;
    EXPECT_GT(differing, 30);
}

// The scene in a memory DC, as the window's paint draws it.
Frame RenderOnDc(const Scene& scene, BackgroundCache* cache) {
    ApplySceneSetup(scene);
    const SIZE size = SceneSize(scene);
    const int width = size.cx, height = size.cy;
    UniqueMemoryDc dc(::CreateCompatibleDC(nullptr));
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    UniqueBitmap buffer(::CreateDIBSection(dc.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    EXPECT_TRUE(buffer);
    Frame frame{width, height, {}};
    if (!buffer) return frame;
    ScopedSelect select(dc.get(), buffer.get());
    PaintFrame(dc.get(), width, height, cache);
    ::GdiFlush();
    const auto* p = static_cast<const uint32_t*>(bits);
    for (int i = 0; i < width * height; ++i) frame.pixels.push_back(0xFF000000u | (p[i] & 0xFFFFFFu));
    return frame;
}

TEST(BackgroundCache, CopiedBackdropGivesTheSamePixelsAsDrawingItEachPaint) {
    const Scene scenes[] = {
        {},
        {.scale = 1.5, .run = RunPhase::Downloading, .hover = HitZone::Close},
        {.run = RunPhase::Downloading},
        {.run = RunPhase::Fetching, .logo = false},
        {.mode = RunMode::UpdateMode, .run = RunPhase::Downloading},
        {.mode = RunMode::UpdateMode, .scale = 1.25, .run = RunPhase::Fetching},
        {.logo = false},
        {.hover = HitZone::Install, .background = false},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(testing::Message() << int(scene.mode) << " " << scene.scale << " logo " << scene.logo
                                        << " background " << scene.background);
        const Frame direct = RenderOnDc(scene, nullptr);
        BackgroundCache cache;
        const Frame first = RenderOnDc(scene, &cache);
        ASSERT_TRUE(cache.backdrop);
        const Frame second = RenderOnDc(scene, &cache);
        ASSERT_EQ(direct.pixels.size(), first.pixels.size());
        int differing = 0;
        for (size_t i = 0; i < direct.pixels.size(); ++i) {
            differing += direct.pixels[i] != first.pixels[i];
            differing += direct.pixels[i] != second.pixels[i];
        }
        EXPECT_EQ(differing, 0);
    }
    // A new size or scale draws the backdrop anew.
    BackgroundCache cache;
    RenderOnDc({}, &cache);
    EXPECT_EQ(cache.key.width, 540);
    RenderOnDc({.scale = 1.5}, &cache);
    EXPECT_EQ(cache.key.width, 810);
    EXPECT_EQ(cache.key.scale, 1.5);
    BITMAP info{};
    ASSERT_TRUE(::GetObjectW(cache.backdrop.get(), sizeof(info), &info));
    EXPECT_EQ(info.bmWidth, 810);
}

// A bitmap like the window's paint buffer (compatible with the screen), read back as a frame.
Frame ReadScreenBitmap(HBITMAP bitmap, SIZE size) {
    Frame frame{size.cx, size.cy, {}};
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), size.cx, -size.cy, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    frame.pixels.resize(size_t(size.cx) * size.cy);
    WindowDc screen(nullptr);
    EXPECT_EQ(::GetDIBits(screen.get(), bitmap, 0, size.cy, frame.pixels.data(), &info, DIB_RGB_COLORS), size.cy);
    for (uint32_t& pixel : frame.pixels) pixel |= 0xFF000000u;
    return frame;
}

// The launcher paints its first frame on a thread of its own, into a bitmap like the screen's,
// and the window's first paint copies it: it must hold exactly what the window's paint draws.
TEST(FrameAhead, PaintedOnAnotherThreadHoldsThePixelsOfTheWindowsPaint) {
    const Scene scenes[] = {
        {},
        {.scale = 1.5, .logo = false},
        {.hover = HitZone::Install},
        {.mode = RunMode::UpdateMode, .scale = 1.25, .run = RunPhase::Fetching},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(testing::Message() << int(scene.mode) << " " << scene.scale << " hover " << int(scene.hover));
        ApplySceneSetup(scene);
        const SIZE size = SceneSize(scene);
        // The window's own paint: everything drawn into its buffer, on this thread.
        WindowDc screen(nullptr);
        UniqueMemoryDc dc(::CreateCompatibleDC(screen.get()));
        UniqueBitmap buffer(::CreateCompatibleBitmap(screen.get(), size.cx, size.cy));
        ASSERT_TRUE(buffer);
        {
            ScopedSelect select(dc.get(), buffer.get());
            PaintFrame(dc.get(), size.cx, size.cy, nullptr);
        }
        const Frame direct = ReadScreenBitmap(buffer.get(), size);

        BackgroundCache cache;
        FrameAhead ahead;
        std::thread painter([&] {
            WindowDc reference(nullptr);
            ahead = PaintFrameAhead(reference.get(), size.cx, size.cy, cache);
        });
        painter.join();
        ASSERT_TRUE(ahead.bitmap);
        EXPECT_EQ(ahead.hover, scene.hover);
        EXPECT_EQ(ahead.progress, CurrentProgressPicture());
        EXPECT_EQ(ahead.key.width, size.cx);
        EXPECT_TRUE(cache.backdrop);
        const Frame painted = ReadScreenBitmap(ahead.bitmap.get(), size);
        int differing = 0;
        for (size_t i = 0; i < direct.pixels.size(); ++i) differing += painted.pixels[i] != direct.pixels[i];
        EXPECT_EQ(differing, 0);
    }
}

// A 32 bpp DIB of width x height in its own memory DC, filled with one colour.
struct DibCanvas {
    UniqueMemoryDc dc{::CreateCompatibleDC(nullptr)};
    UniqueBitmap bitmap;
    std::unique_ptr<ScopedSelect> select;
    uint32_t* bits = nullptr;
    int width = 0, height = 0;

    DibCanvas(int w, int h, uint32_t fill) : width(w), height(h) {
        BITMAPINFO info{};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* memory = nullptr;
        bitmap.reset(::CreateDIBSection(dc.get(), &info, DIB_RGB_COLORS, &memory, nullptr, 0));
        bits = static_cast<uint32_t*>(memory);
        if (bits) std::fill(bits, bits + size_t(w) * h, fill);
        select = std::make_unique<ScopedSelect>(dc.get(), bitmap.get());
    }
    Frame Take() const {
        ::GdiFlush();
        Frame frame{width, height, {}};
        for (int i = 0; i < width * height; ++i) frame.pixels.push_back(0xFF000000u | (bits[i] & 0xFFFFFFu));
        return frame;
    }
};

TEST(BackgroundCache, RepaintingTheProgressAreaAloneGivesTheWholeNewFrame) {
    // Each pair differs only in what a run's progress changes, as from one tick to the next.
    const std::pair<Scene, Scene> ticks[] = {
        {{.run = RunPhase::Fetching}, {.run = RunPhase::Downloading}},
        {{.run = RunPhase::Downloading},
         {.run = RunPhase::Downloading, .file = L"maps/Город/terrain.pak", .downloaded = 7340032}},
        {{.scale = 1.5, .run = RunPhase::Downloading, .hover = HitZone::Close},
         {.scale = 1.5, .run = RunPhase::Overrun, .hover = HitZone::Close}},
        {{.mode = RunMode::UpdateMode, .scale = 1.25, .run = RunPhase::Fetching},
         {.mode = RunMode::UpdateMode, .scale = 1.25, .run = RunPhase::Downloading}},
        {{.mode = RunMode::UpdateMode, .run = RunPhase::Downloading},
         {.mode = RunMode::UpdateMode, .run = RunPhase::Downloading, .file = L"a", .downloaded = 10485760}},
    };
    for (const auto& [before, after] : ticks) {
        SCOPED_TRACE(testing::Message() << int(before.mode) << " " << before.scale << " " << int(before.run) << " -> "
                                        << int(after.run));
        const Frame expected = RenderOnDc(after, nullptr);
        ApplySceneSetup(before);
        const SIZE size = SceneSize(before);
        BackgroundCache cache;
        DibCanvas window(size.cx, size.cy, 0);
        PaintFrame(window.dc.get(), size.cx, size.cy, &cache);
        SetRunPhase(after);
        // A fresh buffer's pixels are undefined: outside the area they must not matter.
        DibCanvas buffer(size.cx, size.cy, 0xFFFF00FF);
        const RECT area = ProgressArea();
        PaintFrame(buffer.dc.get(), size.cx, size.cy, &cache, &area);
        ASSERT_TRUE(::BitBlt(window.dc.get(), area.left, area.top, area.right - area.left, area.bottom - area.top,
                             buffer.dc.get(), area.left, area.top, SRCCOPY));
        const Frame repainted = window.Take();
        ASSERT_EQ(repainted.pixels.size(), expected.pixels.size());
        int differing = 0;
        for (size_t i = 0; i < expected.pixels.size(); ++i) differing += repainted.pixels[i] != expected.pixels[i];
        EXPECT_EQ(differing, 0);
        // The pair's pictures differ, so the area's repaint is what made the frames equal.
        EXPECT_NE(RenderOnDc(before, nullptr).pixels, expected.pixels);
    }
}

TEST(ProgressPicture, ChangesWithTheTextsAndTheFillOnly) {
    ApplySceneSetup({.run = RunPhase::Downloading});
    const ProgressPicture first = CurrentProgressPicture();
    EXPECT_EQ(CurrentProgressPicture(), first);
    AddDownloadedBytes(1);  // a byte moves the fill by a fraction of a pixel, which smoothing shows
    const ProgressPicture second = CurrentProgressPicture();
    EXPECT_NE(second, first);
    EXPECT_EQ(second.statusLine, first.statusLine);
    SetStatusText(L"other");
    EXPECT_NE(CurrentProgressPicture(), second);
    ApplySceneSetup({.run = RunPhase::Fetching});
    EXPECT_EQ(CurrentProgressPicture().fillWidth, 0.0f);
}

// The resource decoded as GDI+ decodes it, kept with its decoder and stream.
std::unique_ptr<Gdiplus::Bitmap> DecodeResourceAsItIs(const wchar_t* name) {
    const HRSRC resource = ::FindResourceW(nullptr, name, MAKEINTRESOURCEW(10));
    if (!resource) return nullptr;
    const DWORD size = ::SizeofResource(nullptr, resource);
    const void* bytes = ::LockResource(::LoadResource(nullptr, resource));
    ComPtr<IStream> stream;
    if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, stream.put())) || !stream) return nullptr;
    ULONG written = 0;
    stream->Write(bytes, size, &written);
    const LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    return std::make_unique<Gdiplus::Bitmap>(stream.get(), FALSE);
}

std::vector<uint8_t> PixelBytes(Gdiplus::Bitmap& bitmap) {
    const Gdiplus::PixelFormat format = bitmap.GetPixelFormat();
    const int width = int(bitmap.GetWidth()), height = int(bitmap.GetHeight());
    const size_t row = size_t(width) * Gdiplus::GetPixelFormatSize(format) / 8;
    Gdiplus::Rect all(0, 0, width, height);
    Gdiplus::BitmapData data{};
    std::vector<uint8_t> bytes;
    if (bitmap.LockBits(&all, Gdiplus::ImageLockModeRead, format, &data) != Gdiplus::Ok) return bytes;
    for (int y = 0; y < height; ++y) {
        const auto* line = static_cast<const uint8_t*>(data.Scan0) + ptrdiff_t(y) * data.Stride;
        bytes.insert(bytes.end(), line, line + row);
    }
    bitmap.UnlockBits(&data);
    return bytes;
}

TEST(DrawingKit, PictureCopiesHoldTheDecodedPixelsExactly) {
    for (const wchar_t* name : {L"HEROIMG", L"BRANDLOGO"}) {
        SCOPED_TRACE(testing::Message() << (name[0] == L'H' ? "hero" : "logo"));
        const std::unique_ptr<Gdiplus::Bitmap> kept = LoadPictureResource(name);
        const std::unique_ptr<Gdiplus::Bitmap> decoded = DecodeResourceAsItIs(name);
        ASSERT_TRUE(kept && decoded && decoded->GetLastStatus() == Gdiplus::Ok);
        EXPECT_EQ(kept->GetPixelFormat(), decoded->GetPixelFormat());
        EXPECT_EQ(kept->GetWidth(), decoded->GetWidth());
        EXPECT_EQ(kept->GetHeight(), decoded->GetHeight());
        EXPECT_EQ(kept->GetHorizontalResolution(), decoded->GetHorizontalResolution());
        const std::vector<uint8_t> keptBytes = PixelBytes(*kept);
        EXPECT_FALSE(keptBytes.empty());
        EXPECT_TRUE(keptBytes == PixelBytes(*decoded));
    }
    // And the scene drawn from the pictures as decoded is the scene drawn from the copies.
    const Frame fromCopies = Render({.scale = 1.25});
    uiImages.background = DecodeResourceAsItIs(L"HEROIMG");
    uiImages.logo = DecodeResourceAsItIs(L"BRANDLOGO");
    const Frame fromDecoded = Render({.scale = 1.25});
    uiImages = UiImages{};
    EXPECT_TRUE(fromCopies.pixels == fromDecoded.pixels);
}

TEST(DrawingKit, PicturesAndFontsFromTheProgramItself) {
    ApplySceneSetup({.scale = 1.5});
    ASSERT_TRUE(uiImages.logo);
    ASSERT_TRUE(uiImages.background);
    EXPECT_EQ(uiImages.logo->GetWidth(), 721u);
    EXPECT_EQ(uiImages.logo->GetHeight(), 376u);
    EXPECT_DOUBLE_EQ(uiImages.logoWidth, 180.25);
    EXPECT_DOUBLE_EQ(uiImages.logoHeight, 94.0);
    EXPECT_EQ(uiImages.background->GetWidth(), 1800u);
    EXPECT_EQ(uiImages.background->GetHeight(), 1013u);
    EXPECT_EQ(LoadPictureResource(L"NOSUCHPICTURE"), nullptr);

    ASSERT_TRUE(uiFonts.badgeFont && uiFonts.titleFont && uiFonts.captionFont && uiFonts.statusFont &&
                uiFonts.buttonFont && uiFonts.detailFont);
    EXPECT_FLOAT_EQ(uiFonts.badgeFont->GetSize(), 42);
    EXPECT_FLOAT_EQ(uiFonts.buttonFont->GetSize(), 20);
    EXPECT_FLOAT_EQ(uiFonts.detailFont->GetSize(), 17);
    EXPECT_EQ(uiFonts.badgeFont->GetStyle(), Gdiplus::FontStyleBoldItalic);
    EXPECT_EQ(uiFonts.badgeFont->GetUnit(), Gdiplus::UnitPixel);
}

TEST(DrawingKit, TextStaysOnOneLineInsideItsRectangle) {
    ApplySceneSetup({});
    Gdiplus::Bitmap bitmap(200, 60, PixelFormat32bppARGB);
    Gdiplus::Graphics surface(&bitmap);
    surface.Clear(Gdiplus::Color(0xFF000000));
    DrawTextInRect(surface, L"", 10, 10, 190, 50, uiFonts.buttonFont.get(), 0xFFFFFFFF, Gdiplus::StringAlignmentNear,
                   false);
    DrawTextInRect(surface, L"Обзор…", 10, 10, 190, 50, nullptr, 0xFFFFFFFF, Gdiplus::StringAlignmentNear, false);
    EXPECT_EQ(BrightPixels(Read(bitmap), {0, 0, 200, 60}, 0x10), 0);

    // Far too long for the box: clipped at its edges, never wrapped onto a second line.
    DrawTextInRect(surface, L"УСТАНОВКА КЛИЕНТА... УСТАНОВКА КЛИЕНТА...", 10, 20, 110, 40,
                   uiFonts.buttonFont.get(), 0xFFFFFFFF, Gdiplus::StringAlignmentNear, false);
    const Frame f = Read(bitmap);
    EXPECT_GT(BrightPixels(f, {10, 20, 110, 40}, 0x10), 100);
    EXPECT_GT(BrightPixels(f, {100, 20, 110, 40}, 0x10), 5);  // the text runs up to the right edge
    EXPECT_EQ(BrightPixels(f, {0, 0, 200, 20}, 0x10) + BrightPixels(f, {0, 40, 200, 60}, 0x10) +
                  BrightPixels(f, {110, 0, 200, 60}, 0x10),
              0);
}

TEST(DrawingKit, RoundedRectWithoutRadiusIsAPlainRectangle) {
    Gdiplus::GraphicsPath plain, rounded;
    AddRoundedRect(plain, 10, 20, 30, 40, 0);
    AddRoundedRect(rounded, 10, 20, 30, 40, 9);
    EXPECT_EQ(plain.GetPointCount(), 4);
    EXPECT_GT(rounded.GetPointCount(), 4);
    Gdiplus::RectF bounds;
    for (Gdiplus::GraphicsPath* path : {&plain, &rounded}) {
        path->GetBounds(&bounds);
        EXPECT_NEAR(bounds.X, 10, 1e-3);
        EXPECT_NEAR(bounds.Y, 20, 1e-3);
        EXPECT_NEAR(bounds.Width, 30, 1e-3);
        EXPECT_NEAR(bounds.Height, 40, 1e-3);
    }
    EXPECT_FALSE(rounded.IsVisible(10.5f, 20.5f));  // the corner is cut off
    EXPECT_TRUE(plain.IsVisible(10.5f, 20.5f));
}

}  // namespace
