#include "window/layout.h"

#include "shared/owners.h"

SIZE LogicalWindowSize(RunMode mode) {
    return mode == RunMode::InstallMode ? SIZE{540, 234} : SIZE{440, 140};
}

SIZE WindowSizeAt(RunMode mode, double scale) {
    const SIZE logical = LogicalWindowSize(mode);
    return SIZE{ScaleBy(logical.cx, scale), ScaleBy(logical.cy, scale)};
}

double UiScaleFromDpi(int dpi) {
    const double scale = dpi / 96.0;
    return scale < 1.0 ? 1.0 : scale;
}

RECT ScaleRect(int left, int top, int right, int bottom, double scale) {
    return RECT{ScaleBy(left, scale), ScaleBy(top, scale), ScaleBy(right, scale), ScaleBy(bottom, scale)};
}

int WindowDpi(HWND window) {
    WindowDc dc(window);
    return dc ? ::GetDeviceCaps(dc.get(), LOGPIXELSX) : 96;
}

LayoutMetrics ComputeLayout(RunMode mode, double scale) {
    LayoutMetrics m;
    if (mode == RunMode::InstallMode) {
        m.CloseButtonRect = ScaleRect(500, 8, 528, 36, scale);
        m.BrandRect = ScaleRect(22, 10, 282, 42, scale);
        m.TitleTextRect = ScaleRect(22, 10, 282, 42, scale);
        m.FolderCaptionRect = ScaleRect(30, 64, 330, 78, scale);
        m.FolderFieldRect = ScaleRect(30, 82, 414, 120, scale);
        m.FolderEditRect = ScaleRect(42, 93, 402, 115, scale);
        m.BrowseButtonRect = ScaleRect(422, 82, 510, 120, scale);
        m.InstallButtonRect = ScaleRect(30, 134, 510, 176, scale);
        m.ProgressBarRect = ScaleRect(30, 186, 510, 192, scale);
        m.StatusLineRect = ScaleRect(30, 196, 510, 214, scale);
    } else {
        m.CloseButtonRect = ScaleRect(400, 8, 428, 36, scale);
        m.BrandRect = ScaleRect(22, 12, 282, 42, scale);
        m.TitleTextRect = ScaleRect(22, 12, 222, 32, scale);
        m.StatusHeadlineRect = ScaleRect(26, 60, 414, 80, scale);
        m.ProgressBarRect = ScaleRect(26, 88, 414, 96, scale);
        m.StatusLineRect = ScaleRect(26, 104, 414, 122, scale);
    }
    return m;
}

void LayoutControls(HWND mainWindow) {
    uiScale = UiScaleFromDpi(WindowDpi(mainWindow));
    layoutMetrics = ComputeLayout(launchOptions.runMode, uiScale);
    if (uiState.folderEdit) {
        const RECT& r = layoutMetrics.FolderEditRect;
        ::MoveWindow(uiState.folderEdit, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    }
}
