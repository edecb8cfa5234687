// Test helper: describes the launcher's window and its child controls as JSON (UTF-8), the way
// an accessibility tool would see them.
// usage: window_info.exe <window title> <timeout_ms>     exit 0 found, 3 not found in time
#include <windows.h>

#include <cwchar>
#include <string>

#include "tool_support.h"

namespace {

// Rectangles of the controls in their parent's client coordinates, as the launcher lays them out.
BOOL CALLBACK DescribeChild(HWND child, LPARAM lParam) {
    auto* out = reinterpret_cast<std::string*>(lParam);
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    if (out->back() != '[') *out += ", ";
    *out += ControlJson(child, r);
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const HWND window =
        PollForWindow([&] { return FindWindowW(L"OrvexLauncherWnd", argv[1]); }, static_cast<DWORD>(_wtoi(argv[2])));
    if (!window) return 3;
    RECT frame{}, client{};
    GetWindowRect(window, &frame);
    GetClientRect(window, &client);
    std::string out = "{\"rect\": " + RectJson(frame) + ", \"client\": " + RectJson(client) +
                      ", \"style\": " + std::to_string(GetWindowLongW(window, GWL_STYLE) & 0xFFFFFFFFu) +
                      ", \"children\": [";
    EnumChildWindows(window, DescribeChild, reinterpret_cast<LPARAM>(&out));
    out += "]}\n";
    WriteStdout(out);
    return 0;
}
