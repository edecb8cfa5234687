#pragma once
#include <windows.h>
// <gdiplus.h> uses PROPID without including its declaration (MinGW-w64); <objidl.h> provides it.
#include <objidl.h>
#include <gdiplus.h>

#include <memory>

// The background picture scaled to one client size, kept so that a paint while a run is busy
// copies it instead of resampling 1800 x 1013 pixels (tens of milliseconds under Wine) again.
struct BackgroundCache {
    std::unique_ptr<Gdiplus::Bitmap> scaled;
    const Gdiplus::Image* source = nullptr;
    int width = 0;
    int height = 0;
};

// Never destroyed, like the pictures it is made from.
extern BackgroundCache& backgroundCache;

// Draws the whole client area through one off-screen buffer, copied to the window once.
void PaintWindow(HWND window);

// Paints the scene for the current state (run mode, uiScale, layoutMetrics, hover zone, fonts,
// pictures, InstallState) onto any surface of width x height device pixels. With a cache the
// background is scaled once per size and reused; without one it is scaled on every call.
void PaintScene(Gdiplus::Graphics& surface, int width, int height, BackgroundCache* cache);
