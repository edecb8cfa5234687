#include "render/drawing_kit.h"

#include "render/scene_geometry.h"
#include "shared/owners.h"
#include "shared/records.h"

#include <cstring>
#include <string>

// Allocated and never deleted, so no destructor touches a GDI+ object at process exit, after GDI+
// has been shut down. ReleaseUiResources empties the contents instead.
UiFonts& uiFonts = *new UiFonts();
UiImages& uiImages = *new UiImages();

namespace {

// GDI+ constructors report failure through GetLastStatus, not by throwing, so a broken font
// becomes null here. UnitPixel keeps the size independent of the surface's DPI; scaling is already
// in the pixel count.
std::unique_ptr<Gdiplus::Font> MakeFont(const Gdiplus::FontFamily& family, int pixels, int style) {
    auto font = std::make_unique<Gdiplus::Font>(&family, static_cast<Gdiplus::REAL>(pixels), style,
                                                Gdiplus::UnitPixel);
    if (font->GetLastStatus() != Gdiplus::Ok) return nullptr;
    return font;
}

// The first family of kUiFontFamilies that this system has.
std::unique_ptr<Gdiplus::FontFamily> FindUiFontFamily(std::wstring& name) {
    // The order of the list is the order of preference, and name receives the family that was
    // really found.
    for (const wchar_t* candidate : kUiFontFamilies) {
        auto family = std::make_unique<Gdiplus::FontFamily>(candidate);
        if (family->GetLastStatus() == Gdiplus::Ok && family->IsAvailable()) {
            name = candidate;
            return family;
        }
    }
    name.clear();
    return nullptr;
}

}  // namespace

void CreateUiFonts() {
    // The old fonts go first, so a second call rebuilds the set. Without a usable family every
    // font stays null, and DrawTextInRect then draws nothing.
    uiFonts = UiFonts{};
    const std::unique_ptr<Gdiplus::FontFamily> family = FindUiFontFamily(uiFonts.familyName);
    if (!family) return;
    const UiFontSizes sizes = FontSizesFor(launchOptions.runMode, uiScale);
    uiFonts.badgeFont = MakeFont(*family, sizes.badge, Gdiplus::FontStyleBoldItalic);
    uiFonts.titleFont = MakeFont(*family, sizes.title, Gdiplus::FontStyleBold);
    uiFonts.captionFont = MakeFont(*family, sizes.caption, Gdiplus::FontStyleRegular);
    uiFonts.statusFont = MakeFont(*family, sizes.status, Gdiplus::FontStyleRegular);
    uiFonts.buttonFont = MakeFont(*family, sizes.button, Gdiplus::FontStyleBold);
    uiFonts.detailFont = MakeFont(*family, sizes.detail, Gdiplus::FontStyleRegular);
}

// Returns null when the resource is missing, empty or not decodable. The bytes are copied because
// a stream over global memory needs a movable block of its own, which resource memory is not.
std::unique_ptr<Gdiplus::Bitmap> LoadPictureResource(const wchar_t* name) {
    const HRSRC resource = ::FindResourceW(nullptr, name, MAKEINTRESOURCEW(10));  // RT_RCDATA
    if (!resource) return nullptr;
    const DWORD size = ::SizeofResource(nullptr, resource);
    const HGLOBAL loaded = size ? ::LoadResource(nullptr, resource) : nullptr;
    const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
    if (!bytes) return nullptr;

    UniqueGlobal block(::GlobalAlloc(GMEM_MOVEABLE, size));
    if (!block) return nullptr;
    void* target = ::GlobalLock(block.get());
    if (!target) return nullptr;
    std::memcpy(target, bytes, size);
    ::GlobalUnlock(block.get());

    // The stream frees the block when its last reference goes, which the picture holds.
    ComPtr<IStream> stream;
    // TRUE hands the block to the stream, but only if the call succeeds. Until then UniqueGlobal
    // still owns it and frees it on the early return; releasing it sooner would leak it on
    // failure, and not releasing it would free it twice.
    if (FAILED(::CreateStreamOnHGlobal(block.get(), TRUE, stream.put())) || !stream) return nullptr;
    block.release();

    const auto decoded = std::make_unique<Gdiplus::Bitmap>(stream.get(), FALSE);
    if (decoded->GetLastStatus() != Gdiplus::Ok) return nullptr;
    // A decoded picture keeps its decoder, and with it the stream and (under Wine) the decoder's own
    // copy of the pixels: megabytes for the hero picture. A copy of its pixels in the same format
    // draws the same and holds nothing else.
    std::unique_ptr<Gdiplus::Bitmap> picture(
        decoded->Clone(0, 0, static_cast<INT>(decoded->GetWidth()), static_cast<INT>(decoded->GetHeight()),
                       decoded->GetPixelFormat()));
    if (!picture || picture->GetLastStatus() != Gdiplus::Ok) return nullptr;
    return picture;
}

namespace {

// The background for a client area of that size: the prepared part of the picture where one was
// made for it, else the whole picture, which the painter crops and scales.
std::unique_ptr<Gdiplus::Bitmap> LoadBackgroundFor(SIZE clientSize, bool& prepared) {
    prepared = false;
    if (clientSize.cx > 0 && clientSize.cy > 0) {
        // A client area of 960 by 600 looks for HEROIMG960X600. An empty size skips the search and
        // gets the whole picture.
        const std::wstring name =
            L"HEROIMG" + std::to_wstring(clientSize.cx) + L"X" + std::to_wstring(clientSize.cy);
        if (::FindResourceW(nullptr, name.c_str(), MAKEINTRESOURCEW(10))) {
            std::unique_ptr<Gdiplus::Bitmap> part = LoadPictureResource(name.c_str());
            // The name is only a promise: a part that fails to decode or has other dimensions is
            // dropped in favour of the whole picture, so prepared is true only for an exact match.
            if (part && static_cast<LONG>(part->GetWidth()) == clientSize.cx &&
                static_cast<LONG>(part->GetHeight()) == clientSize.cy) {
                prepared = true;
                return part;
            }
        }
    }
    return LoadPictureResource(L"HEROIMG");
}

// Gives a zero size while there is no main window, which makes LoadBackgroundFor choose the whole
// picture.
SIZE MainClientSize() {
    RECT client{};
    if (!uiState.mainWindow || !::GetClientRect(uiState.mainWindow, &client)) return SIZE{};
    return SIZE{client.right - client.left, client.bottom - client.top};
}

// The pictures being decoded ahead: written by the decoding thread only until it has ended, and
// read only after that, by the thread that takes them.
struct EarlyPictures {
    JoinedThread thread;
    SIZE clientSize{};
    std::unique_ptr<Gdiplus::Bitmap> logo;
    std::unique_ptr<Gdiplus::Bitmap> background;
    bool prepared = false;
};
EarlyPictures& earlyPictures = *new EarlyPictures();

int ScreenDpi() {
    const HDC screen = ::GetDC(nullptr);
    // Without a screen DC the display counts as unscaled, and a prepared part is kept.
    if (!screen) return 96;
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
    ::ReleaseDC(nullptr, screen);
    return dpi;
}

// Touches nothing but earlyPictures, so it needs no lock: clientSize is set before the thread
// starts, and the results are read after it has ended.
DWORD WINAPI DecodePictures(void*) {
    earlyPictures.background = LoadBackgroundFor(earlyPictures.clientSize, earlyPictures.prepared);
    earlyPictures.logo = LoadPictureResource(L"BRANDLOGO");
    // A display at a larger scale draws the whole picture: decode that too, still ahead of the window.
    if (earlyPictures.prepared && ScreenDpi() > 96) {
        // At 120 DPI, for example, the window is larger than the 96 DPI size the part was made
        // for. Should this decoding fail, background is null and LoadUiImagesFor tries again
        // itself.
        earlyPictures.background = LoadPictureResource(L"HEROIMG");
        earlyPictures.prepared = false;
    }
    return 0;
}

// Waits for the decoding thread, if one was started, and takes what it made.
void TakeEarlyPictures(EarlyPictures& taken) {
    if (!earlyPictures.thread) return;
    earlyPictures.thread.Join();
    taken.clientSize = earlyPictures.clientSize;
    taken.logo = std::move(earlyPictures.logo);
    taken.background = std::move(earlyPictures.background);
    taken.prepared = earlyPictures.prepared;
}

}  // namespace

void StartLoadingUiImages(SIZE clientSizeAt96Dpi) {
    if (earlyPictures.thread || uiImages.logo || uiImages.background) return;
    earlyPictures.clientSize = clientSizeAt96Dpi;
    earlyPictures.thread.Start(DecodePictures, nullptr);
}

void LoadUiImages() { LoadUiImagesFor(MainClientSize()); }

// Fills only what is still missing: a background already in place is kept even when size has
// changed, until ReleaseUiResources clears it. Early pictures that are not used are freed on
// return.
void LoadUiImagesFor(SIZE size) {
    EarlyPictures early;
    TakeEarlyPictures(early);
    if (!uiImages.logo) {
        uiImages.logo = early.logo ? std::move(early.logo) : LoadPictureResource(L"BRANDLOGO");
        if (uiImages.logo) {
            // The logo is laid out at a quarter of its pixel size: 400 by 120 pixels give 100 by
            // 30.
            uiImages.logoWidth = uiImages.logo->GetWidth() * 0.25;
            uiImages.logoHeight = uiImages.logo->GetHeight() * 0.25;
        }
    }
    if (!uiImages.background) {
        // A prepared part fits only the size it was made for.
        const bool fits = early.background && (!early.prepared || (early.clientSize.cx == size.cx &&
                                                                   early.clientSize.cy == size.cy));
        bool prepared = false;
        uiImages.background = fits ? std::move(early.background) : LoadBackgroundFor(size, prepared);
    }
}

// Waits for a decoding that nobody collected, so that no thread is still inside GDI+ when the
// caller shuts it down. Its pictures are freed with the local owner.
void ReleaseUiResources() {
    EarlyPictures early;
    TakeEarlyPictures(early);
    uiFonts = UiFonts{};
    uiImages = UiImages{};
}

void AddRoundedRect(Gdiplus::GraphicsPath& path, float x, float y, float width, float height, float radius) {
    if (radius <= 0) {
        path.AddRectangle(Gdiplus::RectF(x, y, width, height));
        return;
    }
    // GDI+ joins each arc to the end of the one before with a straight line, which supplies three
    // sides; CloseFigure adds the fourth. The corners must therefore come in order around the
    // outline.
    for (const CornerArc& arc : RoundedRectCorners(x, y, width, height, radius)) {
        path.AddArc(arc.square.x, arc.square.y, arc.square.width, arc.square.height, arc.startAngle, 90.0f);
    }
    path.CloseFigure();
}

void SetThreeStops(Gdiplus::LinearGradientBrush& brush, const Gdiplus::ARGB (&stops)[3], Gdiplus::REAL middle) {
    brush.SetWrapMode(Gdiplus::WrapModeTile);
    const Gdiplus::Color colours[3] = {Gdiplus::Color(stops[0]), Gdiplus::Color(stops[1]), Gdiplus::Color(stops[2])};
    const Gdiplus::REAL positions[3] = {0.0f, middle, 1.0f};
    // Replaces the two colours the brush was built with. GDI+ requires the positions to start at 0
    // and end at 1, so middle has to lie between them.
    brush.SetInterpolationColors(colours, positions, 3);
}

void FillAccentGradient(Gdiplus::Graphics& surface, const Gdiplus::GraphicsPath& path, float x, float y,
                        float width, float height, bool highlighted) {
    const AccentGradient& ramp = highlighted ? kAccentHighlighted : kAccentNormal;
    // The gradient runs along the diagonal of the given rectangle, not of the path, so both should
    // describe the same area. The two points must differ, as they define the gradient's line.
    Gdiplus::LinearGradientBrush brush(Gdiplus::PointF(x, y), Gdiplus::PointF(x + width, y + height),
                                       Gdiplus::Color(ramp.stops[0]), Gdiplus::Color(ramp.stops[2]));
    SetThreeStops(brush, ramp.stops, kAccentMiddle);
    surface.FillPath(&brush, &path);
}

void DrawTextInRect(Gdiplus::Graphics& surface, const std::wstring& text, int left, int top, int right, int bottom,
                    const Gdiplus::Font* font, Gdiplus::ARGB colour, Gdiplus::StringAlignment alignment, bool trim) {
    // A font that could not be made costs the text but not the rest of the painting.
    if (!font || text.empty()) return;
    Gdiplus::StringFormat format(0, LANG_NEUTRAL);
    format.SetAlignment(alignment);
    format.SetLineAlignment(Gdiplus::StringAlignmentCenter);
    format.SetFormatFlags(Gdiplus::StringFormatFlagsNoWrap);
    if (trim) format.SetTrimming(Gdiplus::StringTrimmingEllipsisCharacter);
    Gdiplus::SolidBrush brush{Gdiplus::Color(colour)};
    const Gdiplus::RectF layout(static_cast<float>(left), static_cast<float>(top), static_cast<float>(right - left),
                                static_cast<float>(bottom - top));
    surface.DrawString(text.c_str(), static_cast<INT>(text.size()), font, layout, &format, &brush);
}

// Paints from back to front: glow, body, outline, label. The label uses the shared button font
// when font is null; if that is missing too, the button appears without text.
void DrawButton(Gdiplus::Graphics& surface, int left, int top, int right, int bottom, bool primary, bool hovered,
                const std::wstring& label, const Gdiplus::Font* font) {
    const float x = static_cast<float>(left), y = static_cast<float>(top);
    const float width = static_cast<float>(right - left), height = static_cast<float>(bottom - top);
    Gdiplus::GraphicsPath body;
    AddRoundedRect(body, x, y, width, height, static_cast<float>(Scaled(9)));
    const Gdiplus::Font* labelFont = font ? font : uiFonts.buttonFont.get();

    if (primary) {
        if (hovered) {
            // The ring's pen straddles a line 2 px outside the body, so it glows from the body's
            // edge outwards; drawn first, the body then covers its inner half.
            const float a = static_cast<float>(Scaled(2)), b = static_cast<float>(Scaled(4));
            Gdiplus::GraphicsPath ring;
            // Before scaling, a 100 by 40 body gets a 104 by 44 ring path. Its radius of 11 is the
            // body's 9 plus the 2 of distance, which keeps the gap even around the corners.
            AddRoundedRect(ring, x - a, y - a, width + b, height + b, static_cast<float>(Scaled(11)));
            Gdiplus::Pen glow(Gdiplus::Color(0x5A5478FF), static_cast<float>(Scaled(4)));
            surface.DrawPath(&glow, &ring);
        }
        FillAccentGradient(surface, body, x, y, width, height, hovered);
        DrawTextInRect(surface, label, left, top, right, bottom, labelFont, 0xFF0A0A10, Gdiplus::StringAlignmentCenter,
                       false);
        return;
    }
    Gdiplus::SolidBrush fill{Gdiplus::Color(hovered ? 0xFF22242F : 0xFF16161E)};
    surface.FillPath(&fill, &body);
    Gdiplus::Pen outline(Gdiplus::Color(hovered ? 0xFF606482 : 0xFF3C3E56), 1.0f);
    // The pen is centred on the path, so half of the line lies inside the body; filling afterwards
    // would cover that half.
    surface.DrawPath(&outline, &body);
    DrawTextInRect(surface, label, left, top, right, bottom, labelFont, hovered ? 0xFFF4F4FA : 0xFFDEE0E9,
                   Gdiplus::StringAlignmentCenter, false);
}
