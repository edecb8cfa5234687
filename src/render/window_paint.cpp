#include "render/window_paint.h"

#include "install/install_state.h"
#include "shared/owners.h"
#include "render/drawing_kit.h"
#include "render/panel_paint.h"
#include "render/scene_geometry.h"
#include "shared/records.h"

BackgroundCache& backgroundCache = *new BackgroundCache();

namespace {

constexpr wchar_t kProductName[] = L"Orvex";

void SetBlend(Gdiplus::LinearGradientBrush& brush, Gdiplus::ARGB first, Gdiplus::ARGB middle, Gdiplus::ARGB last,
              float middlePosition) {
    const Gdiplus::Color colours[3] = {Gdiplus::Color(first), Gdiplus::Color(middle), Gdiplus::Color(last)};
    const Gdiplus::REAL positions[3] = {0.0f, middlePosition, 1.0f};
    brush.SetInterpolationColors(colours, positions, 3);
}

void DrawScaledBackground(Gdiplus::Graphics& surface, Gdiplus::Image& picture, int width, int height) {
    const SourceRect src = BackgroundSourceRect(picture.GetWidth(), picture.GetHeight(), width, height);
    const Gdiplus::GraphicsState saved = surface.Save();
    surface.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    surface.DrawImage(&picture, Gdiplus::RectF(0, 0, static_cast<float>(width), static_cast<float>(height)),
                      static_cast<float>(src.x), static_cast<float>(src.y), static_cast<float>(src.width),
                      static_cast<float>(src.height), Gdiplus::UnitPixel);
    surface.Restore(saved);
}

void PaintBackground(Gdiplus::Graphics& surface, int width, int height) {
    Gdiplus::Image* picture = uiImages.background.get();
    if (!picture) {
        Gdiplus::LinearGradientBrush plain(Gdiplus::Point(0, 0), Gdiplus::Point(0, height), Gdiplus::Color(0xFF111017),
                                           Gdiplus::Color(0xFF0D0D12));
        surface.FillRectangle(&plain, 0, 0, width, height);
        return;
    }
    DrawScaledBackground(surface, *picture, width, height);
    // Darkest at the bottom, where the status texts lie; the picture shows most at 40 %.
    Gdiplus::LinearGradientBrush shade(Gdiplus::Point(0, 0), Gdiplus::Point(0, height), Gdiplus::Color(0x8C0A0A0E),
                                       Gdiplus::Color(0xE00A0A0E));
    shade.SetWrapMode(Gdiplus::WrapModeTile);
    SetBlend(shade, 0x8C0A0A0E, 0x590A0A0E, 0xE00A0A0E, 0.4f);
    surface.FillRectangle(&shade, 0, 0, width, height);
}

void PaintAccentLine(Gdiplus::Graphics& surface, int width) {
    const int inset = Scaled(22);
    const int y = Scaled(46);
    Gdiplus::LinearGradientBrush ramp(Gdiplus::Point(inset, 0), Gdiplus::Point(width - inset, 0),
                                      Gdiplus::Color(0x006E5BFF), Gdiplus::Color(0x0000F0C8));
    ramp.SetWrapMode(Gdiplus::WrapModeTile);
    SetBlend(ramp, 0x006E5BFF, 0x965A96FF, 0x0000F0C8, 0.55f);
    Gdiplus::Pen pen(&ramp, 1.0f);
    surface.DrawLine(&pen, inset, y, width - inset, y);
}

void PaintBorder(Gdiplus::Graphics& surface, int width, int height) {
    Gdiplus::Pen pen(Gdiplus::Color(0xFF343648), 1.0f);
    surface.DrawRectangle(&pen, 0, 0, width - 1, height - 1);
}

void PaintFallbackTitle(Gdiplus::Graphics& surface) {
    const RECT& r = layoutMetrics.TitleTextRect;
    DrawTextInRect(surface, kWindowTitle, r.left, r.top, r.right, r.bottom, uiFonts.titleFont.get(), 0xFF9AA0B2,
                   Gdiplus::StringAlignmentNear, false);
}

void PaintCloseButton(Gdiplus::Graphics& surface) {
    const RECT& r = layoutMetrics.CloseButtonRect;
    const bool hovered = uiState.hoverZone == HitZone::Close;
    if (hovered) {
        Gdiplus::GraphicsPath shape;
        AddRoundedRect(shape, static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right - r.left),
                       static_cast<float>(r.bottom - r.top), static_cast<float>(Scaled(8)));
        Gdiplus::SolidBrush red{Gdiplus::Color(0xFFE23E48)};
        surface.FillPath(&red, &shape);
    }
    const CloseGlyph g = CloseGlyphFor(r, uiScale);
    Gdiplus::Pen pen(Gdiplus::Color(hovered ? 0xFFFFFFFF : 0xFF9AA0B2), g.penWidth);
    surface.DrawLine(&pen, g.cx - g.arm, g.cy - g.arm, g.cx + g.arm, g.cy + g.arm);
    surface.DrawLine(&pen, g.cx - g.arm, g.cy + g.arm, g.cx + g.arm, g.cy - g.arm);
}

void PaintLogo(Gdiplus::Graphics& surface, Gdiplus::Image& logo) {
    const FloatRect place = LogoPlacement(layoutMetrics.BrandRect, uiScale, uiImages.logoWidth, uiImages.logoHeight);
    const Gdiplus::GraphicsState saved = surface.Save();
    surface.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    surface.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);
    surface.DrawImage(&logo, Gdiplus::RectF(place.x, place.y, place.width, place.height), 0.0f, 0.0f,
                      static_cast<float>(logo.GetWidth()), static_cast<float>(logo.GetHeight()), Gdiplus::UnitPixel);
    surface.Restore(saved);
}

void PaintBrandBadge(Gdiplus::Graphics& surface) {
    const Gdiplus::Font* font = uiFonts.badgeFont.get();
    float textWidth = 0;
    if (font) {
        Gdiplus::RectF box;
        surface.MeasureString(kProductName, 5, font, Gdiplus::PointF(0, 0), &box);
        textWidth = box.Width;
    }
    const FloatRect badge = BadgeGeometry(layoutMetrics.BrandRect, launchOptions.runMode, uiScale, textWidth);

    const float cx = badge.x + badge.width * 0.5f, cy = badge.y + badge.height * 0.5f;
    const float rx = 0.9f * badge.width, ry = 1.1f * badge.height;
    Gdiplus::GraphicsPath glowShape;
    glowShape.AddEllipse(cx - rx, cy - ry, 2 * rx, 2 * ry);
    Gdiplus::PathGradientBrush glow(&glowShape);
    glow.SetCenterColor(Gdiplus::Color(0x3A5696FF));
    Gdiplus::Color edge(0x005696FF);
    INT count = 1;
    glow.SetSurroundColors(&edge, &count);
    surface.FillPath(&glow, &glowShape);

    Gdiplus::GraphicsPath pill;
    AddRoundedRect(pill, badge.x, badge.y, badge.width, badge.height, badge.height * 0.5f);
    FillAccentGradient(surface, pill, badge.x, badge.y, badge.width, badge.height, false);
    DrawTextInRect(surface, kProductName, static_cast<int>(badge.x), static_cast<int>(badge.y),
                   static_cast<int>(badge.x + badge.width), static_cast<int>(badge.y + badge.height), font, 0xFF0A0A10,
                   Gdiplus::StringAlignmentCenter, false);
}

void PrepareSurface(Gdiplus::Graphics& surface) {
    surface.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    surface.SetTextRenderingHint(Gdiplus::TextRenderingHintClearTypeGridFit);
}

void PaintBrand(Gdiplus::Graphics& surface) {
    if (Gdiplus::Image* logo = uiImages.logo.get()) {
        PaintLogo(surface, *logo);
    } else {
        PaintBrandBadge(surface);
    }
}

// Everything of the upper scene but the close button, whose look follows the pointer. The close
// button and the brand never overlap, so the brand may be drawn before it.
// With the install panel as well while a run is busy; the panel lies below the close button's row.
void PaintBackdrop(Gdiplus::Graphics& surface, int width, int height, bool withInstallPanel) {
    PaintBackground(surface, width, height);
    PaintAccentLine(surface, width);
    PaintBorder(surface, width, height);
    if (!uiImages.logo) PaintFallbackTitle(surface);
    PaintBrand(surface);
    if (withInstallPanel) PaintInstallPanel(surface);
}

BackdropKey CurrentBackdropKey(int width, int height) {
    const bool panelFixed = launchOptions.runMode == RunMode::InstallMode && installState.busy &&
                            uiState.hoverZone == HitZone::None;
    return BackdropKey{width,
                       height,
                       uiScale,
                       static_cast<int>(launchOptions.runMode),
                       uiImages.background.get(),
                       uiImages.logo.get(),
                       uiFonts.titleFont.get(),
                       uiFonts.badgeFont.get(),
                       panelFixed,
                       uiFonts.captionFont.get(),
                       uiFonts.buttonFont.get()};
}

// Draws the backdrop for this state into the cache unless it is there already. It is drawn into
// a GDI bitmap of the same kind as the paint buffer, with the same operations as a direct paint,
// so that copying it gives exactly the pixels a direct paint would.
bool EnsureBackdrop(HDC target, int width, int height, BackgroundCache& cache) {
    const BackdropKey key = CurrentBackdropKey(width, height);
    if (cache.backdrop && cache.key == key) return true;
    cache = BackgroundCache{};
    UniqueMemoryDc dc(::CreateCompatibleDC(target));
    if (!dc) return false;
    UniqueGdiObject backdrop(::CreateCompatibleBitmap(target, width, height));
    if (!backdrop) return false;
    {
        ScopedSelect select(dc.get(), backdrop.get());
        // A fresh bitmap's content is undefined; the paint buffer's is not looked at either,
        // since the background covers every pixel opaquely.
        Gdiplus::Graphics surface(dc.get());
        if (surface.GetLastStatus() != Gdiplus::Ok) return false;
        PrepareSurface(surface);
        PaintBackdrop(surface, width, height, key.withInstallPanel);
    }
    cache.backdrop = std::move(backdrop);
    cache.key = key;
    return true;
}

void PaintForeground(Gdiplus::Graphics& surface, bool installPanelCopied) {
    if (launchOptions.runMode == RunMode::InstallMode) {
        if (!installPanelCopied) PaintInstallPanel(surface);
    } else {
        PaintStatusHeadline(surface);
    }
    PaintProgressBar(surface);
    PaintStatusLine(surface);
}

bool CopyBackdrop(HDC target, int width, int height, const BackgroundCache& cache) {
    UniqueMemoryDc dc(::CreateCompatibleDC(target));
    if (!dc) return false;
    ScopedSelect select(dc.get(), cache.backdrop.get());
    return ::BitBlt(target, 0, 0, width, height, dc.get(), 0, 0, SRCCOPY) != FALSE;
}

}  // namespace

void PaintScene(Gdiplus::Graphics& surface, int width, int height) {
    PrepareSurface(surface);
    PaintBackground(surface, width, height);
    PaintAccentLine(surface, width);
    PaintBorder(surface, width, height);
    if (!uiImages.logo) PaintFallbackTitle(surface);
    PaintCloseButton(surface);
    PaintBrand(surface);
    PaintForeground(surface, false);
}

void PaintFrame(HDC target, int width, int height, BackgroundCache* cache) {
    // The close button and the brand never overlap, so with the brand in the copied backdrop the
    // close button may follow it.
    if (cache && EnsureBackdrop(target, width, height, *cache) && CopyBackdrop(target, width, height, *cache)) {
        Gdiplus::Graphics surface(target);
        PrepareSurface(surface);
        PaintCloseButton(surface);
        PaintForeground(surface, cache->key.withInstallPanel);
        return;
    }
    Gdiplus::Graphics surface(target);
    PaintScene(surface, width, height);
}

void PaintWindow(HWND window) {
    RECT client{};
    ::GetClientRect(window, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    if (width <= 0 || height <= 0) return;

    // The window's own context, not the paint call's: the copy below replaces the whole client
    // area whatever the update region was.
    WindowDc windowDc(window);
    if (!windowDc) return;
    UniqueMemoryDc memoryDc(::CreateCompatibleDC(windowDc.get()));
    if (!memoryDc) return;
    UniqueGdiObject buffer(::CreateCompatibleBitmap(windowDc.get(), width, height));
    if (!buffer) return;
    ScopedSelect select(memoryDc.get(), buffer.get());
    PaintFrame(memoryDc.get(), width, height, &backgroundCache);
    ::BitBlt(windowDc.get(), 0, 0, width, height, memoryDc.get(), 0, 0, SRCCOPY);
}
