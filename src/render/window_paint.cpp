#include "render/window_paint.h"

#include "install/install_state.h"
#include "render/drawing_kit.h"
#include "render/field_preview.h"
#include "render/scene_paint.h"
#include "shared/records.h"

#include <utility>

BackgroundCache& backgroundCache = *new BackgroundCache();

namespace {

BackdropKey CurrentBackdropKey(int width, int height) {
    // (The focus cue can rest only on the close button then, which is drawn live.)
    const bool panelFixed = launchOptions.runMode == RunMode::InstallMode && installState.busy &&
                            uiState.hoverZone == HitZone::None && focusCue != HitZone::Browse &&
                            focusCue != HitZone::Install;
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
    UniqueBitmap backdrop(::CreateCompatibleBitmap(target, width, height));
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

bool CopyBackdrop(HDC target, const RECT& area, const BackgroundCache& cache) {
    UniqueMemoryDc dc(::CreateCompatibleDC(target));
    if (!dc) return false;
    ScopedSelect select(dc.get(), cache.backdrop.get());
    return ::BitBlt(target, area.left, area.top, area.right - area.left, area.bottom - area.top, dc.get(), area.left,
                    area.top, SRCCOPY) != FALSE;
}

// The frame painted ahead, until the first paint takes it.
FrameAhead& firstFrame = *new FrameAhead();

// Whether the frame shows exactly what a paint of a width x height client area would paint now.
bool ShowsTheCurrentScene(const FrameAhead& frame, int width, int height) {
    return frame.bitmap && frame.key == CurrentBackdropKey(width, height) && frame.hover == uiState.hoverZone &&
           frame.focusCue == focusCue &&
           frame.busy == installState.busy && frame.progress == CurrentProgressPicture() &&
           frame.withField == fieldPreview.active;
}

}  // namespace

FrameAhead PaintFrameAhead(HDC reference, int width, int height, BackgroundCache& cache) {
    FrameAhead frame;
    UniqueMemoryDc dc(::CreateCompatibleDC(reference));
    if (!dc || width <= 0 || height <= 0) return frame;
    UniqueBitmap bitmap(::CreateCompatibleBitmap(reference, width, height));
    if (!bitmap) return frame;
    {
        ScopedSelect select(dc.get(), bitmap.get());
        PaintFrame(dc.get(), width, height, &cache);
        if (fieldPreview.active) PaintFieldPreview(dc.get(), fieldPreview);
    }
    frame.bitmap = std::move(bitmap);
    frame.key = CurrentBackdropKey(width, height);
    frame.hover = uiState.hoverZone;
    frame.focusCue = focusCue;
    frame.busy = installState.busy;
    frame.progress = CurrentProgressPicture();
    frame.withField = fieldPreview.active;
    return frame;
}

void OfferFirstFrame(FrameAhead frame) { firstFrame = std::move(frame); }

void PaintFrame(HDC target, int width, int height, BackgroundCache* cache, const RECT* area) {
    const RECT whole{0, 0, width, height};
    // The cached backdrop and the live parts over it are the same two steps PaintScene takes. Each
    // pixel is the backdrop's with the live parts blended over it, so a pixel of the area is right
    // whatever the buffer holds outside it.
    if (cache && EnsureBackdrop(target, width, height, *cache) && CopyBackdrop(target, area ? *area : whole, *cache)) {
        Gdiplus::Graphics surface(target);
        PrepareSurface(surface);
        PaintLiveParts(surface, cache->key.withInstallPanel);
        return;
    }
    Gdiplus::Graphics surface(target);
    PaintScene(surface, width, height);
}

void InvalidateWhole(HWND window) { ::InvalidateRect(window, nullptr, FALSE); }

void PaintWindow(HWND window, const RECT& area) {
    RECT client{};
    ::GetClientRect(window, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    RECT copied{};
    if (width <= 0 || height <= 0 || !::IntersectRect(&copied, &client, &area)) return;

    // The window's own context, not the paint call's: the copy below replaces the whole area
    // whatever the update region within it was.
    WindowDc windowDc(window);
    if (!windowDc) return;
    // The frame painted ahead serves the first paint alone; a later one paints the scene it is.
    const FrameAhead ahead = std::exchange(firstFrame, FrameAhead{});
    if (ShowsTheCurrentScene(ahead, width, height)) {
        UniqueMemoryDc aheadDc(::CreateCompatibleDC(windowDc.get()));
        if (aheadDc) {
            ScopedSelect select(aheadDc.get(), ahead.bitmap.get());
            if (::BitBlt(windowDc.get(), copied.left, copied.top, copied.right - copied.left,
                         copied.bottom - copied.top, aheadDc.get(), copied.left, copied.top, SRCCOPY)) {
                return;
            }
        }
    }
    UniqueMemoryDc memoryDc(::CreateCompatibleDC(windowDc.get()));
    if (!memoryDc) return;
    UniqueBitmap buffer(::CreateCompatibleBitmap(windowDc.get(), width, height));
    if (!buffer) return;
    ScopedSelect select(memoryDc.get(), buffer.get());
    PaintFrame(memoryDc.get(), width, height, &backgroundCache, &copied);
    if (fieldPreview.active) PaintFieldPreview(memoryDc.get(), fieldPreview);
    ::BitBlt(windowDc.get(), copied.left, copied.top, copied.right - copied.left, copied.bottom - copied.top,
             memoryDc.get(), copied.left, copied.top, SRCCOPY);
}
