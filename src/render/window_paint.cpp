#include "render/window_paint.h"

#include "owners.h"

#include <gdiplus.h>

// Placeholder until window painting lands: the plain fallback background only.
void PaintWindow(HWND window) {
    RECT client{};
    ::GetClientRect(window, &client);
    const int w = client.right - client.left;
    const int h = client.bottom - client.top;
    if (w <= 0 || h <= 0) return;
    WindowDc dc(window);
    Gdiplus::Graphics graphics(dc.get());
    Gdiplus::LinearGradientBrush brush(Gdiplus::Point(0, 0), Gdiplus::Point(0, h), Gdiplus::Color(0xFF111017),
                                       Gdiplus::Color(0xFF0D0D12));
    graphics.FillRectangle(&brush, 0, 0, w, h);
}
