// Starts a program and reads back, from the screen, the first frame its window shows, and the frame
// it shows once it has settled, to compare the two pixel for pixel:
//   first_frame PROGRAM [ARGUMENTS...]
// The screen is read where the launcher's install window lies (centred, at the screen's scale),
// as fast as it can be, from before the start until it changes; that change is the first frame.
// Settled means: the window's folder field exists, the program waits for input, and two reads in a
// row are alike. Prints one JSON line: the window's rectangle on the screen, the number of pixels
// in which the two frames differ (with where, and a few of them: x, y, first, settled), and how many pixels of the folder field are near the field's text
// colour in each. The program is then ended.
#include "tool_support.h"

#include "shared/records.h"
#include "window/layout.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class ScreenPart {
public:
    explicit ScreenPart(RECT where) : where_(where) {
        screen_ = GetDC(nullptr);
        memory_ = CreateCompatibleDC(screen_);
        BITMAPINFO info{};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), Width(), -Height(), 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        bitmap_ = CreateDIBSection(memory_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
        old_ = SelectObject(memory_, bitmap_);
    }
    ~ScreenPart() {
        SelectObject(memory_, old_);
        DeleteObject(bitmap_);
        DeleteDC(memory_);
        ReleaseDC(nullptr, screen_);
    }
    int Width() const { return where_.right - where_.left; }
    int Height() const { return where_.bottom - where_.top; }
    std::vector<unsigned> Read() {
        BitBlt(memory_, 0, 0, Width(), Height(), screen_, where_.left, where_.top, SRCCOPY);
        GdiFlush();
        const auto* p = static_cast<const unsigned*>(bits_);
        std::vector<unsigned> pixels(p, p + Width() * Height());
        for (unsigned& pixel : pixels) pixel &= 0xFFFFFF;
        return pixels;
    }

private:
    RECT where_;
    HDC screen_ = nullptr;
    HDC memory_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    void* bits_ = nullptr;
};

// Pixels inside r (window coordinates) within a few steps of the field's text colour.
int TextPixels(const std::vector<unsigned>& frame, int width, const RECT& r) {
    const int red = GetRValue(kEditTextColour), green = GetGValue(kEditTextColour), blue = GetBValue(kEditTextColour);
    int count = 0;
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            const unsigned p = frame[size_t(y) * width + x];
            const int b = p & 0xFF, g = p >> 8 & 0xFF, rr = p >> 16 & 0xFF;
            if (std::abs(rr - red) < 48 && std::abs(g - green) < 48 && std::abs(b - blue) < 48) ++count;
        }
    }
    return count;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    SetProcessDPIAware();
    const double scale = UiScaleFromDpi(WindowDpi(nullptr));
    const SIZE size = WindowSizeAt(RunMode::InstallMode, scale);
    const int left = (GetSystemMetrics(SM_CXSCREEN) - size.cx) / 2, top = (GetSystemMetrics(SM_CYSCREEN) - size.cy) / 2;
    const RECT where{left, top, left + size.cx, top + size.cy};
    ScreenPart part(where);

    // A window of an earlier program may still be leaving the screen: start from a steady picture.
    std::vector<unsigned> before = part.Read();
    for (int i = 0; i < 200; ++i) {
        Sleep(20);
        std::vector<unsigned> now = part.Read();
        if (now == before) break;
        before = std::move(now);
    }

    std::wstring commandLine = L"\"" + std::wstring(argv[1]) + L"\"";
    for (int i = 2; i < argc; ++i) commandLine += L" \"" + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(argv[1], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return 1;
    }
    const DWORD started = GetTickCount();
    std::vector<unsigned> first;
    while (GetTickCount() - started < 60000) {
        std::vector<unsigned> now = part.Read();
        if (now != before) {
            first = std::move(now);
            break;
        }
    }

    HWND field = nullptr;
    std::vector<unsigned> settled;
    if (!first.empty()) {
        field = PollForWindow([] {
            const HWND window = FindWindowW(kWindowClassName, nullptr);
            return window ? FindWindowExW(window, nullptr, L"Edit", nullptr) : nullptr;
        }, 30000);
        WaitForInputIdle(process.hProcess, 30000);
        std::vector<unsigned> last = part.Read();
        while (GetTickCount() - started < 60000) {
            Sleep(50);
            std::vector<unsigned> now = part.Read();
            if (now == last) {
                settled = std::move(now);
                break;
            }
            last = std::move(now);
        }
    }
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (first.empty() || settled.empty()) return 3;

    int differing = 0;
    RECT where_differing{size.cx, size.cy, 0, 0};
    std::string samples;
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i] == settled[i]) continue;
        const LONG x = LONG(i % size.cx), y = LONG(i / size.cx);
        where_differing = RECT{std::min(where_differing.left, x), std::min(where_differing.top, y),
                               std::max(where_differing.right, x + 1), std::max(where_differing.bottom, y + 1)};
        if (differing++ < 8) {
            char sample[64];
            std::snprintf(sample, sizeof sample, "%s[%ld, %ld, \"%06x\", \"%06x\"]", samples.empty() ? "" : ", ", x, y,
                          first[i], settled[i]);
            samples += sample;
        }
    }
    const LayoutMetrics layout = ComputeLayout(RunMode::InstallMode, scale);
    WriteStdout("{\"window\": " + RectJson(where) + ", \"differing\": " + std::to_string(differing) +
                (differing ? ", \"differingIn\": " + RectJson(where_differing) + ", \"samples\": [" + samples + "]" : "") +
                ", \"field\": " + (field ? "true" : "false") +
                ", \"firstTextPixels\": " + std::to_string(TextPixels(first, size.cx, layout.FolderEditRect)) +
                ", \"settledTextPixels\": " + std::to_string(TextPixels(settled, size.cx, layout.FolderEditRect)) +
                "}\n");
    return 0;
}
