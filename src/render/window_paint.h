#pragma once
// The window's paint: one off-screen buffer per paint, and the cached backdrop that a paint while
// a run is busy copies instead of drawing it again.
#include "render/panel_paint.h"
#include "shared/gdiplus_include.h"
#include "shared/owners.h"
#include "shared/records.h"

// The parts of the scene that stay the same from paint to paint (the scaled, darkened picture,
// the accent line, the border, the brand) for one client size and scale. A paint while a run is
// busy copies them instead of resampling the 1800 x 1013 picture and the logo again, which under
// Wine costs tens of milliseconds.
struct BackdropKey {
    int width = 0;
    int height = 0;
    double scale = 0;
    int mode = 0;
    const void* background = nullptr;
    const void* logo = nullptr;
    const void* titleFont = nullptr;
    const void* badgeFont = nullptr;
    // While a run is busy the install panel cannot change (fixed label, no hover), so it is
    // copied with the rest instead of being drawn ten times a second.
    bool withInstallPanel = false;
    const void* captionFont = nullptr;
    const void* buttonFont = nullptr;
    bool operator==(const BackdropKey&) const = default;
};
struct BackgroundCache {
    UniqueBitmap backdrop;  // a GDI bitmap like the paint buffer, so that copying it is exact
    BackdropKey key;
};

// Never destroyed, like the pictures it is made from.
extern BackgroundCache& backgroundCache;

// A whole frame painted ahead of the window's first paint, with the state it shows: the window's
// first paint copies it when nothing it depends on has changed since, and paints anew otherwise.
struct FrameAhead {
    UniqueBitmap bitmap;  // a GDI bitmap like the paint buffer
    BackdropKey key;      // the size, scale, mode, pictures and fonts it was drawn with
    HitZone hover = HitZone::None;
    HitZone focusCue = HitZone::None;
    bool busy = false;
    ProgressPicture progress;
    bool withField = false;  // the folder field's text drawn in, for want of its control
};

// Paints the whole scene of width x height as the window's paint would paint it now, into a
// bitmap compatible with reference (the backdrop into cache on the way), without any window. Any
// thread, while no other thread paints or changes the scene's state; none when GDI fails.
FrameAhead PaintFrameAhead(HDC reference, int width, int height, BackgroundCache& cache);
// Hands a frame painted ahead to the window's first paint. Written before the window paints.
void OfferFirstFrame(FrameAhead frame);

// Draws the client area's part within area (the paint call's rectangle: all of it, or only the
// progress area while a run moves on) through one off-screen buffer, copied to the window once.
void PaintWindow(HWND window, const RECT& area);

// Asks for a paint of the whole client area, without erasing it first: every paint covers each
// pixel it copies.
void InvalidateWhole(HWND window);

// Paints the scene into a device context of width x height pixels. With a cache the unchanging
// parts are drawn once per size and then copied; without one everything is drawn each time. Both
// give the same pixels. With area, only the pixels inside it are sure to be right (the cached
// backdrop is copied there alone); the rest of the target may hold anything.
void PaintFrame(HDC target, int width, int height, BackgroundCache* cache, const RECT* area = nullptr);
