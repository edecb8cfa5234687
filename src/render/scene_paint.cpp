#include "render/scene_paint.h"

#include "render/drawing_kit.h"
#include "render/panel_paint.h"
#include "render/scene_geometry.h"
#include "shared/records.h"

HitZone& focusCue = *new HitZone(HitZone::None);

namespace {

constexpr wchar_t kProductName[] = L"Orvex";

void DrawScaledBackground(Gdiplus::Graphics& surface, Gdiplus::Image& picture, int width, int height) {
    const SourceRect src = BackgroundSourceRect(picture.GetWidth(), picture.GetHeight(), width, height);
    // Saved and restored so that the costly bicubic mode applies to this picture only.
    const Gdiplus::GraphicsState saved = surface.Save();
    surface.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    // The crop has the client area's proportions, so the picture is scaled evenly. UnitPixel makes
    // the source rectangle count picture pixels, whatever resolution the picture itself states.
    surface.DrawImage(&picture, Gdiplus::RectF(0, 0, static_cast<float>(width), static_cast<float>(height)),
                      static_cast<float>(src.x), static_cast<float>(src.y), static_cast<float>(src.width),
                      static_cast<float>(src.height), Gdiplus::UnitPixel);
    surface.Restore(saved);
}

void PaintBackground(Gdiplus::Graphics& surface, int width, int height) {
    Gdiplus::Image* picture = uiImages.background.get();
    // The plain gradient is dark already, so this path returns before the shade that keeps texts
    // readable over a picture.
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
    // One near-black at three opacities, about 55 %, 35 % and 88 %. The outer stops repeat the
    // brush's own end colours, as SetThreeStops expects.
    SetThreeStops(shade, {0x8C0A0A0E, 0x590A0A0E, 0xE00A0A0E}, 0.4f);
    surface.FillRectangle(&shade, 0, 0, width, height);
}

void PaintAccentLine(Gdiplus::Graphics& surface, int width) {
    const int inset = Scaled(22);
    const int y = Scaled(46);
    Gdiplus::LinearGradientBrush ramp(Gdiplus::Point(inset, 0), Gdiplus::Point(width - inset, 0),
                                      Gdiplus::Color(0x006E5BFF), Gdiplus::Color(0x0000F0C8));
    // The ends have alpha 0 but keep the ramp's violet and teal, so the line fades out at both
    // insets while its hue runs on. At width 800 and scale 1 it spans 22 to 778 and is strongest
    // near 438.
    SetThreeStops(ramp, {0x006E5BFF, 0x965A96FF, 0x0000F0C8}, 0.55f);
    Gdiplus::Pen pen(&ramp, 1.0f);
    surface.DrawLine(&pen, inset, y, width - inset, y);
}

void PaintBorder(Gdiplus::Graphics& surface, int width, int height) {
    Gdiplus::Pen pen(Gdiplus::Color(0xFF343648), 1.0f);
    // The right and bottom edges are drawn at x + width and y + height; without the - 1 they would
    // fall just outside the surface.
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
    // The red plate goes down before the cross, which turns white on it; without hover there is
    // only the grey cross.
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
    // This mode shifts coordinates by half a pixel, so it must not outlast the logo, or the thin
    // lines drawn later would move.
    surface.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);
    // The source is the whole bitmap, while the target comes from the quarter size in uiImages: an
    // 800-pixel logo is 200 wide at scale 1 and 400 at scale 2 when the brand area has its normal
    // height.
    surface.DrawImage(&logo, Gdiplus::RectF(place.x, place.y, place.width, place.height), 0.0f, 0.0f,
                      static_cast<float>(logo.GetWidth()), static_cast<float>(logo.GetHeight()), Gdiplus::UnitPixel);
    surface.Restore(saved);
}

void PaintBrandBadge(Gdiplus::Graphics& surface) {
    const Gdiplus::Font* font = uiFonts.badgeFont.get();
    float textWidth = 0;
    if (font) {
        Gdiplus::RectF box;
        // The 5 is the length of kProductName and must change with it. Without a font the width
        // stays 0, and the badge becomes a round shape with no text.
        surface.MeasureString(kProductName, 5, font, Gdiplus::PointF(0, 0), &box);
        textWidth = box.Width;
    }
    const FloatRect badge = BadgeGeometry(layoutMetrics.BrandRect, launchOptions.runMode, uiScale, textWidth);

    const float cx = badge.x + badge.width * 0.5f, cy = badge.y + badge.height * 0.5f;
    // The glow reaches past the pill: for 160 x 46 the radii are 144 and 50.6, which is 64 pixels
    // beyond each end and 27.6 above and below.
    const float rx = 0.9f * badge.width, ry = 1.1f * badge.height;
    Gdiplus::GraphicsPath glowShape;
    glowShape.AddEllipse(cx - rx, cy - ry, 2 * rx, 2 * ry);
    Gdiplus::PathGradientBrush glow(&glowShape);
    glow.SetCenterColor(Gdiplus::Color(0x3A5696FF));
    // Same colour as the centre with alpha 0, so the glow runs out without a visible rim. The
    // single entry serves the whole edge.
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

// A thin outline just inside the focused button's edge, dark on the bright install button and
// light on the dark ones, so that it shows on either without covering the label.
void PaintFocusCue(Gdiplus::Graphics& surface) {
    const RECT* r = nullptr;
    bool onBright = false;
    switch (focusCue) {
        case HitZone::Close: r = &layoutMetrics.CloseButtonRect; break;
        case HitZone::Browse: r = &layoutMetrics.BrowseButtonRect; break;
        case HitZone::Install:
            r = &layoutMetrics.InstallButtonRect;
            onBright = true;
            break;
        case HitZone::None: return;
    }
    if (launchOptions.runMode == RunMode::UpdateMode && focusCue != HitZone::Close) return;
    const float inset = static_cast<float>(Scaled(3));
    Gdiplus::GraphicsPath outline;
    AddRoundedRect(outline, static_cast<float>(r->left) + inset, static_cast<float>(r->top) + inset,
                   static_cast<float>(r->right - r->left) - 2 * inset, static_cast<float>(r->bottom - r->top) - 2 * inset,
                   static_cast<float>(Scaled(6)));
    Gdiplus::Pen pen(Gdiplus::Color(onBright ? 0xCC0A0A10 : 0xE6DEE0E9), static_cast<float>(Scaled(1)));
    surface.DrawPath(&pen, &outline);
}

void PaintBrand(Gdiplus::Graphics& surface) {
    if (Gdiplus::Image* logo = uiImages.logo.get()) {
        PaintLogo(surface, *logo);
    } else {
        PaintBrandBadge(surface);
    }
}

}  // namespace

// The settings belong to the Graphics object, so each new one needs this call. ClearType blends
// glyphs with what lies beneath, so the background must be there before the text.
void PrepareSurface(Gdiplus::Graphics& surface) {
    surface.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    surface.SetTextRenderingHint(Gdiplus::TextRenderingHintClearTypeGridFit);
}

void PaintBackdrop(Gdiplus::Graphics& surface, int width, int height, bool withInstallPanel) {
    PaintBackground(surface, width, height);
    PaintAccentLine(surface, width);
    PaintBorder(surface, width, height);
    // The same missing logo makes PaintBrand draw the badge, so title and badge appear together.
    if (!uiImages.logo) PaintFallbackTitle(surface);
    PaintBrand(surface);
    // The run mode is not checked here, so the caller passes true only in install mode.
    if (withInstallPanel) PaintInstallPanel(surface);
}

void PaintLiveParts(Gdiplus::Graphics& surface, bool installPanelInBackdrop) {
    const ProgressPicture progress = CurrentProgressPicture();
    PaintCloseButton(surface);
    if (launchOptions.runMode == RunMode::InstallMode) {
        if (!installPanelInBackdrop) PaintInstallPanel(surface);
    } else {
        PaintStatusHeadline(surface, progress);
    }
    PaintFocusCue(surface);
    PaintProgressBar(surface, progress);
    PaintStatusLine(surface, progress);
}

void PaintScene(Gdiplus::Graphics& surface, int width, int height) {
    PrepareSurface(surface);
    PaintBackdrop(surface, width, height, false);
    PaintLiveParts(surface, false);
}
