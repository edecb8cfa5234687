#pragma once
// The arithmetic of the painted scene, free of any drawing call, so that it can be checked by
// tables: rounded-corner squares, the background crop, the logo and badge placement, font
// sizes, the close glyph and the progress figures.
#include "shared/records.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

struct FloatRect {
    float x = 0, y = 0, width = 0, height = 0;
};

// One corner arc of a rounded rectangle: its d x d bounding square and its start angle in
// degrees (clockwise from +x, y down); every arc sweeps 90 degrees.
struct CornerArc {
    FloatRect square;
    float startAngle = 0;
};
// The four corner arcs in path order (top left, top right, bottom right, bottom left). The
// diameter is min(height, width, 2 * radius), so a large radius gives half circles of the
// smaller side. Callers add a plain rectangle instead when radius <= 0.
std::array<CornerArc, 4> RoundedRectCorners(float x, float y, float width, float height, float radius);

// The part of a picture (in picture pixels) that covers a width x height client area without
// distortion: centred horizontally, 48 % of the vertical excess above, 52 % below.
struct SourceRect {
    double x = 0, y = 0, width = 0, height = 0;
};
SourceRect BackgroundSourceRect(double pictureWidth, double pictureHeight, int width, int height);

// Where the logo is drawn: scaled with the brand area's height and shifted up-left, so that the
// picture's own transparent margin lines the wordmark up with the brand area.
FloatRect LogoPlacement(const RECT& brandRect, double scale, double logoWidth, double logoHeight);

// The fallback badge (a pill with the product name) for a brand area and a measured text width.
FloatRect BadgeGeometry(const RECT& brandRect, RunMode mode, double scale, float textWidth);

// Pixel em sizes of the six UI fonts.
struct UiFontSizes {
    int badge = 0, title = 0, caption = 0, status = 0, button = 0, detail = 0;
};
UiFontSizes FontSizesFor(RunMode mode, double scale);

// The close button's cross: centre, arm length and pen width.
struct CloseGlyph {
    float cx = 0, cy = 0, arm = 0, penWidth = 0;
};
CloseGlyph CloseGlyphFor(const RECT& closeButtonRect, double scale);

// The share of the progress track that is filled, 0 when nothing is known yet, at most 1.
double ProgressFillFraction(int64_t downloaded, int64_t total);
// Whole percent, cut (not rounded) and never above 100.
int ProgressPercent(int64_t downloaded, int64_t total);
// "   1.5 / 10.0 МБ  (15%)": megabytes with the tenth cut, appended to the status line.
std::wstring ProgressText(int64_t downloaded, int64_t total);

inline constexpr wchar_t kIdleHint[] = L"Нажмите «Установить», чтобы скачать файлы Orvex";
// What the status line shows: the hint while install mode waits for the user, else the status
// text, followed by the progress figures once the total is known.
std::wstring StatusLineText(RunMode mode, bool busy, bool hasResult, const std::wstring& statusText,
                            int64_t downloaded, int64_t total);
