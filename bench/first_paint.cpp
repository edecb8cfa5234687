// Time from process start to its first frame on the screen, the same way for any GUI program
// whose window covers the middle of the screen: the middle of the screen is read back before
// CreateProcess and then again and again until it differs, that is, until the new window's first
// paint has reached the screen. The program is then ended; it never gets further than that.
//   first_paint PROGRAM [ARGUMENTS...]
// Prints one JSON line: seconds from CreateProcess to the changed frame, and whether the
// program had also reached its first idle moment (WaitForInputIdle) by then.
#include "bench_common.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 160;   // the part of the screen read back: small enough to read in well
constexpr int kHeight = 80;   // under a millisecond, inside any window of the launcher's size

class ScreenMiddle {
public:
    ScreenMiddle() {
        screen_ = ::GetDC(nullptr);
        memory_ = ::CreateCompatibleDC(screen_);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = kWidth;
        info.bmiHeader.biHeight = -kHeight;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        bitmap_ = ::CreateDIBSection(memory_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
        old_ = ::SelectObject(memory_, bitmap_);
        x_ = (::GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2;
        y_ = (::GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2;
    }
    ~ScreenMiddle() {
        ::SelectObject(memory_, old_);
        ::DeleteObject(bitmap_);
        ::DeleteDC(memory_);
        ::ReleaseDC(nullptr, screen_);
    }
    std::vector<unsigned char> Read() {
        ::BitBlt(memory_, 0, 0, kWidth, kHeight, screen_, x_, y_, SRCCOPY);
        ::GdiFlush();
        const auto* p = static_cast<const unsigned char*>(bits_);
        return std::vector<unsigned char>(p, p + kWidth * kHeight * 4);
    }

private:
    HDC screen_ = nullptr;
    HDC memory_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    void* bits_ = nullptr;
    int x_ = 0, y_ = 0;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::wstring commandLine = L"\"" + std::wstring(argv[1]) + L"\"";
    for (int i = 2; i < argc; ++i) commandLine += L" \"" + std::wstring(argv[i]) + L"\"";
    ScreenMiddle middle;
    // A window of an earlier run may still be leaving the screen: start from a steady picture.
    std::vector<unsigned char> before = middle.Read();
    for (int i = 0; i < 200; ++i) {
        ::Sleep(20);
        std::vector<unsigned char> now = middle.Read();
        if (now == before) break;
        before = std::move(now);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    const double start = NowSeconds();
    if (!::CreateProcessW(argv[1], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
        return 1;
    }
    double seconds = -1;
    while (NowSeconds() - start < 60) {
        if (middle.Read() != before) {
            seconds = NowSeconds() - start;
            break;
        }
        ::Sleep(1);
    }
    const bool idle = ::WaitForInputIdle(process.hProcess, 0) == 0;
    ::TerminateProcess(process.hProcess, 0);
    ::WaitForSingleObject(process.hProcess, 10000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    std::printf("{\"seconds\": %.4f, \"idle\": %s, \"changed\": %s}\n", seconds, idle ? "true" : "false",
                seconds >= 0 ? "true" : "false");
    return seconds >= 0 ? 0 : 3;
}
