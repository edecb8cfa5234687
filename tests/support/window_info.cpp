// Test helper: describes the launcher's window and its child controls as JSON (UTF-8), the way
// an accessibility tool would see them.
// usage: window_info.exe <window title> <timeout_ms>     exit 0 found, 3 not found in time
#include <windows.h>

#include <cwchar>
#include <string>

#include "tool_json.h"

namespace {

// WM_GETTEXT, not GetWindowTextW: for another process's control the latter returns only the
// caption the system keeps, never an edit control's contents.
std::wstring TextOf(HWND window) {
    wchar_t text[1024] = {};
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &copied);
    return std::wstring(text, copied);
}

std::string RectJson(RECT r) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "[%ld, %ld, %ld, %ld]", r.left, r.top, r.right, r.bottom);
    return buffer;
}

BOOL CALLBACK DescribeChild(HWND child, LPARAM lParam) {
    auto* out = reinterpret_cast<std::string*>(lParam);
    HWND parent = GetParent(child);
    wchar_t className[64] = {};
    GetClassNameW(child, className, 64);
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    if (out->back() != '[') *out += ", ";
    *out += "{\"class\": " + JsonString(className) + ", \"id\": " + std::to_string(GetDlgCtrlID(child)) +
            ", \"rect\": " + RectJson(r) + ", \"text\": " + JsonString(TextOf(child)) +
            ", \"enabled\": " + (IsWindowEnabled(child) ? "true" : "false") +
            ", \"visible\": " + (IsWindowVisible(child) ? "true" : "false") + "}";
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const DWORD timeout = static_cast<DWORD>(_wtoi(argv[2]));
    const DWORD start = GetTickCount();
    HWND window = nullptr;
    while (!(window = FindWindowW(L"OrvexLauncherWnd", argv[1]))) {
        if (GetTickCount() - start > timeout) return 3;
        Sleep(50);
    }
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
