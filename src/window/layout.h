#pragma once
// The window's rectangles per run mode and scale, and the scale from the screen's DPI.
#include "shared/records.h"

#include <windows.h>

// Logical window sizes per run mode.
SIZE LogicalWindowSize(RunMode mode);
// The main window's size in device pixels (its client area: the window has no frame).
SIZE WindowSizeAt(RunMode mode, double scale);
double UiScaleFromDpi(int dpi);
RECT ScaleRect(int left, int top, int right, int bottom, double scale);
int WindowDpi(HWND window);  // LOGPIXELSX of the window's (or the screen's, for null) context

// The rectangles of a run mode at a scale; update mode leaves the install panel all zero.
LayoutMetrics ComputeLayout(RunMode mode, double scale);
void LayoutControls(HWND mainWindow);

inline bool PointInRect(const RECT& r, int x, int y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}
