/*
 * Computes the scene's rectangles, font sizes and progress texts from the arguments alone, without
 * drawing or reading shared state itself. Fixed design measures are brought to device pixels with
 * the given scale. StatusLineText builds on ProgressText, which takes its percentage from
 * ProgressPercent; ProgressFillFraction serves the bar from the same two counters.
 */
#include "render/scene_geometry.h"

#include "shared/records.h"

#include <algorithm>
#include <cwchar>

std::array<CornerArc, 4> RoundedRectCorners(float x, float y, float width, float height, float radius) {
    // For 100 x 40 with radius 30 the diameter is cut from 60 to 40, so the arcs meet without
    // overlapping.
    const float d = std::min(height, std::min(width, 2.0f * radius));
    return {{
        {{x, y, d, d}, 180.0f},
        {{x + width - d, y, d, d}, 270.0f},
        {{x + width - d, y + height - d, d, d}, 0.0f},
        {{x, y + height - d, d, d}, 90.0f},
    }};
}

SourceRect BackgroundSourceRect(double pictureWidth, double pictureHeight, int width, int height) {
    // The larger ratio keeps the crop inside the picture. For 1600 x 900 shown at 800 x 500 the
    // ratios are 0.5 and 0.556, so the crop is 1440 x 900 at x = 80. The picture's sizes must be
    // above zero.
    const double s = std::max(width / pictureWidth, height / pictureHeight);
    SourceRect r;
    r.width = width / s;
    r.height = height / s;
    r.x = (pictureWidth - r.width) * 0.5;
    // A little above centre: the picture's subject sits in its upper half.
    r.y = (pictureHeight - r.height) * 0.48;
    return r;
}

FloatRect LogoPlacement(const RECT& brandRect, double scale, double logoWidth, double logoHeight) {
    // 1 when the brand area is 42 units high at this scale, such as 63 pixels at 1.5; otherwise
    // size and offset shrink or grow together.
    const float k = static_cast<float>((brandRect.bottom - brandRect.top) / (42.0 * scale));
    const float width = static_cast<float>(logoWidth * scale) * k;
    const float height = static_cast<float>(logoHeight * scale) * k;
    const float offset = static_cast<float>(26.0 * scale) * k;
    return FloatRect{brandRect.left - offset, brandRect.top - offset, width, height};
}

FloatRect BadgeGeometry(const RECT& brandRect, RunMode mode, double scale, float textWidth) {
    const bool install = mode == RunMode::InstallMode;
    const float w = static_cast<float>(brandRect.right - brandRect.left);
    const float h = static_cast<float>(brandRect.bottom - brandRect.top);
    const float bh = static_cast<float>(ScaleBy(install ? 46 : 40, scale));
    const float m = static_cast<float>(ScaleBy(install ? 40 : 32, scale));
    // Text 120 wide in install mode at scale 1 gives a 160 x 46 pill. The height is the lower
    // limit and wins even over a narrower brand area, so a text width of 0 gives a circle.
    const float bw = std::max(bh, std::min(w, textWidth + m));
    return FloatRect{static_cast<float>(brandRect.left), brandRect.top + (h - bh) * 0.5f, bw, bh};
}

UiFontSizes FontSizesFor(RunMode mode, double scale) {
    UiFontSizes s;
    s.badge = ScaleBy(mode == RunMode::InstallMode ? 28 : 22, scale);
    s.title = ScaleBy(13, scale);
    s.caption = ScaleBy(10, scale);
    s.status = ScaleBy(13, scale);
    s.button = ScaleBy(13, scale);
    s.detail = ScaleBy(11, scale);
    return s;
}

CloseGlyph CloseGlyphFor(const RECT& r, double scale) {
    CloseGlyph g;
    // Integer division keeps the centre on a whole coordinate: edges 10 and 33 give 21.
    g.cx = static_cast<float>((r.left + r.right) / 2);
    g.cy = static_cast<float>((r.top + r.bottom) / 2);
    g.arm = static_cast<float>(ScaleBy(5, scale));
    // A 1-pixel cross looks faint when smoothed; 1.4 keeps it crisp until scaling takes over.
    g.penWidth = std::max(1.4f, static_cast<float>(ScaleBy(1, scale)));
    return g;
}

double ProgressFillFraction(int64_t downloaded, int64_t total) {
    // Also keeps a zero total out of the division below.
    if (total <= 0 || downloaded <= 0) return 0.0;
    return std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(total));
}

// Expects total above 0, which StatusLineText checks before the figures are made.
int ProgressPercent(int64_t downloaded, int64_t total) {
    // Clamp before the conversion: a counter far above the total must not overflow the int.
    const double percent = std::min(100.0, downloaded * 100.0 / static_cast<double>(total));
    return static_cast<int>(percent);
}

std::wstring ProgressText(int64_t downloaded, int64_t total) {
    constexpr int64_t kMegabyte = 1048576;
    wchar_t buffer[96] = {};
    // The tenth comes from the remainder: 1572864 leaves 524288, times 10 over a megabyte is 5,
    // hence "1.5". The remainder is below a megabyte, so the product cannot overflow.
    std::swprintf(buffer, 96, L"   %lld.%lld / %lld.%lld МБ  (%d%%)",
                  static_cast<long long>(downloaded / kMegabyte),
                  static_cast<long long>((downloaded % kMegabyte) * 10 / kMegabyte),
                  static_cast<long long>(total / kMegabyte),
                  static_cast<long long>((total % kMegabyte) * 10 / kMegabyte), ProgressPercent(downloaded, total));
    return buffer;
}

std::wstring StatusLineText(RunMode mode, bool busy, bool hasResult, const std::wstring& statusText,
                            int64_t downloaded, int64_t total) {
    // Once a run has left a result, the status text stays in place of the hint.
    std::wstring line = (mode == RunMode::InstallMode && !busy && !hasResult) ? std::wstring(kIdleHint) : statusText;
    if (total > 0) line += ProgressText(downloaded, total);
    return line;
}
