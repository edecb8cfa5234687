// Paint cost per frame while a run is busy: the real PaintWindow on a real window, at one scale,
// with the background picture scaled once per size (as the launcher does) or on every paint.
//   paint_bench.exe SCALE FRAMES
// Prints one line per variant: median, 95th percentile and mean milliseconds per paint.
#include "render/drawing_kit.h"
#include "render/panel_paint.h"
#include "render/window_paint.h"
#include "shared/owners.h"

#include "scene_setup.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <numeric>
#include <vector>

namespace {

double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to, LARGE_INTEGER frequency) {
    return (to.QuadPart - from.QuadPart) * 1000.0 / frequency.QuadPart;
}

void Report(const wchar_t* variant, double scale, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
    std::wprintf(L"scale %.2f %-9ls median %7.2f ms  p95 %7.2f ms  mean %7.2f ms  (%zu frames)\n", scale, variant,
                 samples[samples.size() / 2], samples[samples.size() * 95 / 100], mean, samples.size());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const double scale = argc > 1 ? std::wcstod(argv[1], nullptr) : 1.0;
    const int frames = argc > 2 ? std::max(10, _wtoi(argv[2])) : 60;
    const GdiplusSession gdiplus;
    if (!gdiplus) return 1;

    // A large download just begun; each frame below adds a megabyte.
    const SceneSetup scene{.scale = scale,
                           .run = RunPhase::Downloading,
                           .file = L"data/world/terrain.pak",
                           .total = INT64_C(1288490188),
                           .downloaded = 0};
    ApplySceneSetup(scene);
    const SIZE size = SceneSize(scene);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OrvexPaintBench";
    ::RegisterClassExW(&wc);
    const HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"paint bench", WS_POPUP | WS_VISIBLE, 0, 0, size.cx,
                                          size.cy, nullptr, nullptr, wc.hInstance, nullptr);
    if (!window) return 1;
    uiState.mainWindow = window;

    LARGE_INTEGER frequency{};
    ::QueryPerformanceFrequency(&frequency);
    RECT client{};
    ::GetClientRect(window, &client);
    enum class Kind { Uncached, Cached, ProgressArea };
    for (const Kind kind : {Kind::Uncached, Kind::Cached, Kind::ProgressArea}) {
        const RECT area = kind == Kind::ProgressArea ? ProgressArea() : client;
        std::vector<double> samples;
        backgroundCache = BackgroundCache{};
        PaintWindow(window, client);  // warm-up: first use of fonts, and the cache's one scaling
        for (int i = 0; i < frames; ++i) {
            AddDownloadedBytes(1 << 20);
            if (kind == Kind::Uncached) backgroundCache = BackgroundCache{};
            LARGE_INTEGER start{}, end{};
            ::QueryPerformanceCounter(&start);
            PaintWindow(window, area);
            ::QueryPerformanceCounter(&end);
            samples.push_back(Milliseconds(start, end, frequency));
        }
        Report(kind == Kind::Uncached ? L"uncached" : kind == Kind::Cached ? L"cached" : L"progress area", scale,
               samples);
    }
    ::DestroyWindow(window);
    ReleaseUiResources();
    backgroundCache = BackgroundCache{};
    return 0;
}
