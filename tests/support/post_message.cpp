// Test helper: posts a registered window message (by its name) to the launcher's main window, as
// the system sends one such as "TaskbarButtonCreated".
// usage: post_message.exe <message name>      prints the window's handle; exit 0 posted, 3 no window
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    const HWND window = FindWindowW(L"OrvexLauncherWnd", nullptr);
    if (!window) return 3;
    const UINT message = RegisterWindowMessageW(argv[1]);
    if (!message || !PostMessageW(window, message, 0, 0)) return 1;
    std::printf("%llu\n", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)));
    return 0;
}
