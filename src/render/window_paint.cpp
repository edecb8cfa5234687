#include "render/window_paint.h"

#include "install/install_state.h"
#include "render/drawing_kit.h"
#include "render/scene_paint.h"
#include "shared/records.h"

BackgroundCache& backgroundCache = *new BackgroundCache();

namespace {

BackdropKey CurrentBackdropKey(int width, int height) {
    const bool panelFixed = launchOptions.runMode == RunMode::InstallMode && installState.busy &&
                            uiState.hoverZone == HitZone::None;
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
    UniqueGdiObject backdrop(::CreateCompatibleBitmap(target, width, height));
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

bool CopyBackdrop(HDC target, int width, int height, const BackgroundCache& cache) {
    UniqueMemoryDc dc(::CreateCompatibleDC(target));
    if (!dc) return false;
    ScopedSelect select(dc.get(), cache.backdrop.get());
    return ::BitBlt(target, 0, 0, width, height, dc.get(), 0, 0, SRCCOPY) != FALSE;
}

}  // namespace

void PaintFrame(HDC target, int width, int height, BackgroundCache* cache) {
    // The cached backdrop and the live parts over it are the same two steps PaintScene takes.
    if (cache && EnsureBackdrop(target, width, height, *cache) && CopyBackdrop(target, width, height, *cache)) {
        Gdiplus::Graphics surface(target);
        PrepareSurface(surface);
        PaintLiveParts(surface, cache->key.withInstallPanel);
        return;
    }
    Gdiplus::Graphics surface(target);
    PaintScene(surface, width, height);
}

void PaintWindow(HWND window) {
    RECT client{};
    ::GetClientRect(window, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    if (width <= 0 || height <= 0) return;

    // The window's own context, not the paint call's: the copy below replaces the whole client
    // area whatever the update region was.
    WindowDc windowDc(window);
    if (!windowDc) return;
    UniqueMemoryDc memoryDc(::CreateCompatibleDC(windowDc.get()));
    if (!memoryDc) return;
    UniqueGdiObject buffer(::CreateCompatibleBitmap(windowDc.get(), width, height));
    if (!buffer) return;
    ScopedSelect select(memoryDc.get(), buffer.get());
    PaintFrame(memoryDc.get(), width, height, &backgroundCache);
    ::BitBlt(windowDc.get(), 0, 0, width, height, memoryDc.get(), 0, 0, SRCCOPY);
}
