#pragma once
#include "app/launch_options.h"

#include <windows.h>

// Client-area device pixels; right and bottom lie outside (left <= x < right, top <= y < bottom).
struct LayoutMetrics {
    RECT CloseButtonRect{};
    RECT FolderFieldRect{};
    RECT BrowseButtonRect{};
    RECT InstallButtonRect{};
    RECT ProgressBarRect{};
    RECT FolderEditRect{};
    RECT BrandRect{};
    RECT StatusHeadlineRect{};
    RECT FolderCaptionRect{};
    RECT StatusLineRect{};
    RECT TitleTextRect{};
};

extern LayoutMetrics& layoutMetrics;
// Logical pixels per inch / 96, never below 1.0. Written by WM_CREATE and LayoutControls.
extern double uiScale;

// Logical window sizes per run mode.
SIZE LogicalWindowSize(RunMode mode);
double UiScaleFromDpi(int dpi);
// A logical value in device pixels: v * scale + 0.5, truncated (halves go upwards).
int ScaleBy(double v, double scale);
int Scaled(double v);  // with the current uiScale
RECT ScaleRect(int left, int top, int right, int bottom, double scale);
int WindowDpi(HWND window);  // LOGPIXELSX of the window's (or the screen's, for null) context

// The rectangles of a run mode at a scale; update mode leaves the install panel all zero.
LayoutMetrics ComputeLayout(RunMode mode, double scale);
void LayoutControls(HWND mainWindow);

inline bool PointInRect(const RECT& r, int x, int y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}
