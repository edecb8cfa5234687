// Which background picture the window gets: the part prepared for its client size where there is
// one (drawn 1:1), the whole picture otherwise, whether decoded ahead on the decoding thread or
// when the window asks; and the prepared parts show what the whole picture shows there.
#include "render/drawing_kit.h"
#include "render/scene_geometry.h"
#include "shared/owners.h"
#include "shared/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

class DrawingEnvironment : public testing::Environment {
public:
    void SetUp() override { gdiplus_ = std::make_unique<GdiplusSession>(); }
    void TearDown() override {
        ReleaseUiResources();
        gdiplus_.reset();
    }

private:
    std::unique_ptr<GdiplusSession> gdiplus_;
};
const testing::Environment* const session = testing::AddGlobalTestEnvironment(new DrawingEnvironment);

constexpr SIZE kWhole{1800, 1013};

// A main window of that client size for the loading to look at; none for {0, 0}.
class MainWindow {
public:
    explicit MainWindow(SIZE client) {
        if (client.cx <= 0) return;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = ::DefWindowProcW;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"OrvexPictureLoadingTest";
        ::RegisterClassExW(&wc);
        window_ = ::CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, client.cx, client.cy, nullptr, nullptr,
                                    wc.hInstance, nullptr);
        uiState.mainWindow = window_;
    }
    ~MainWindow() {
        ReleaseUiResources();
        uiState.mainWindow = nullptr;
        if (window_) ::DestroyWindow(window_);
    }

private:
    HWND window_ = nullptr;
};

SIZE BackgroundSize() {
    Gdiplus::Bitmap* picture = uiImages.background.get();
    return picture ? SIZE{static_cast<LONG>(picture->GetWidth()), static_cast<LONG>(picture->GetHeight())} : SIZE{};
}

struct PictureCase {
    const char* name;
    SIZE client;        // the main window's client size; {0, 0}: no window
    SIZE decodedAhead;  // the 96-dpi size given to StartLoadingUiImages; {0, 0}: not started
    SIZE expected;
};

const PictureCase kCases[] = {
    {"no window: the whole picture", {0, 0}, {0, 0}, kWhole},
    {"install window at 96 dpi", {540, 234}, {0, 0}, {540, 234}},
    {"update window at 96 dpi", {440, 140}, {0, 0}, {440, 140}},
    {"install window at 144 dpi: the whole picture", {810, 351}, {0, 0}, kWhole},
    {"decoded ahead for the window it gets", {540, 234}, {540, 234}, {540, 234}},
    {"decoded ahead for 96 dpi, the window is larger", {810, 351}, {540, 234}, kWhole},
    {"decoded ahead for another mode's window", {440, 140}, {540, 234}, {440, 140}},
};

TEST(PictureLoading, TheWindowGetsThePartPreparedForItsSizeOrTheWholePicture) {
    for (const PictureCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const MainWindow window(c.client);
        if (c.decodedAhead.cx > 0) StartLoadingUiImages(c.decodedAhead);
        LoadUiImages();
        const SIZE got = BackgroundSize();
        EXPECT_EQ(got.cx, c.expected.cx);
        EXPECT_EQ(got.cy, c.expected.cy);
        ASSERT_TRUE(uiImages.logo);
        EXPECT_EQ(uiImages.logoWidth, uiImages.logo->GetWidth() * 0.25);
    }
}

std::vector<uint32_t> Pixels(Gdiplus::Bitmap& bitmap) {
    const int w = static_cast<int>(bitmap.GetWidth()), h = static_cast<int>(bitmap.GetHeight());
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    Gdiplus::Rect all(0, 0, w, h);
    Gdiplus::BitmapData data{};
    data.Width = w;
    data.Height = h;
    data.Stride = w * 4;
    data.PixelFormat = PixelFormat32bppARGB;
    data.Scan0 = pixels.data();
    bitmap.LockBits(&all, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeUserInputBuf, PixelFormat32bppARGB,
                    &data);
    bitmap.UnlockBits(&data);
    return pixels;
}

// The prepared part against the whole picture cropped and scaled to the same size the way the
// painter does it: the same picture, apart from the resampling (a stale or mis-cropped part shows
// as a large difference).
TEST(PictureLoading, PreparedPartsShowTheWholePicturesPart) {
    for (const SIZE size : {SIZE{540, 234}, SIZE{440, 140}}) {
        SCOPED_TRACE(size.cx);
        std::unique_ptr<Gdiplus::Bitmap> whole, part;
        {
            const MainWindow none(SIZE{});
            LoadUiImages();
            whole = std::move(uiImages.background);
        }
        {
            const MainWindow window(size);
            LoadUiImages();
            part = std::move(uiImages.background);
        }
        ASSERT_TRUE(whole && part);
        ASSERT_EQ(static_cast<LONG>(part->GetWidth()), size.cx);
        Gdiplus::Bitmap scaled(size.cx, size.cy, PixelFormat32bppARGB);
        {
            Gdiplus::Graphics surface(&scaled);
            surface.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
            const SourceRect src = BackgroundSourceRect(whole->GetWidth(), whole->GetHeight(), size.cx, size.cy);
            surface.DrawImage(whole.get(), Gdiplus::RectF(0, 0, static_cast<float>(size.cx), static_cast<float>(size.cy)),
                              static_cast<float>(src.x), static_cast<float>(src.y), static_cast<float>(src.width),
                              static_cast<float>(src.height), Gdiplus::UnitPixel);
        }
        const std::vector<uint32_t> a = Pixels(*part), b = Pixels(scaled);
        double difference = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            for (int shift : {0, 8, 16}) difference += std::abs(int(a[i] >> shift & 0xFF) - int(b[i] >> shift & 0xFF));
        }
        EXPECT_LT(difference / (a.size() * 3.0), 6.0);
    }
}

}  // namespace
