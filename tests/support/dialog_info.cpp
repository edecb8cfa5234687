// Test helper: waits for a dialog of any process that shows a given text in one of its controls
// (the folder dialog shows its title above the folder tree, not as its caption) and prints the
// dialog and its controls as JSON (UTF-8), with screen rectangles, so that a test can click them
// with the real mouse.
// usage: dialog_info.exe <text> <timeout_ms>     exit 0 found, 3 none within the time
#include <windows.h>

#include <cwchar>
#include <string>

#include "tool_json.h"

namespace {

struct Search {
    const wchar_t* text;
    HWND found;
};

std::wstring TextOf(HWND window) {
    wchar_t text[1024] = {};
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &copied);
    return std::wstring(text, copied);
}

std::string RectJson(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "[%ld, %ld, %ld, %ld]", r.left, r.top, r.right, r.bottom);
    return buffer;
}

BOOL CALLBACK HasText(HWND child, LPARAM lParam) {
    auto* search = reinterpret_cast<Search*>(lParam);
    if (TextOf(child) == search->text) {
        search->found = child;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK FindDialog(HWND window, LPARAM lParam) {
    auto* search = reinterpret_cast<Search*>(lParam);
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    if (wcscmp(className, L"#32770") != 0 || !IsWindowVisible(window)) return TRUE;
    Search inner{search->text, nullptr};
    EnumChildWindows(window, HasText, reinterpret_cast<LPARAM>(&inner));
    if (!inner.found) return TRUE;
    search->found = window;
    return FALSE;
}

BOOL CALLBACK DescribeChild(HWND child, LPARAM lParam) {
    auto* out = reinterpret_cast<std::string*>(lParam);
    wchar_t className[64] = {};
    GetClassNameW(child, className, 64);
    if (out->back() != '[') *out += ", ";
    *out += "{\"class\": " + JsonString(className) + ", \"id\": " + std::to_string(GetDlgCtrlID(child)) +
            ", \"rect\": " + RectJson(child) + ", \"text\": " + JsonString(TextOf(child)) +
            ", \"enabled\": " + (IsWindowEnabled(child) ? "true" : "false") +
            ", \"visible\": " + (IsWindowVisible(child) ? "true" : "false") + "}";
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    Search search{argv[1], nullptr};
    const DWORD timeout = static_cast<DWORD>(_wtoi(argv[2]));
    const DWORD start = GetTickCount();
    while (!search.found) {
        EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&search));
        if (search.found) break;
        if (GetTickCount() - start > timeout) return 3;
        Sleep(50);
    }
    std::string out = "{\"caption\": " + JsonString(TextOf(search.found)) + ", \"rect\": " + RectJson(search.found) +
                      ", \"controls\": [";
    EnumChildWindows(search.found, DescribeChild, reinterpret_cast<LPARAM>(&out));
    out += "]}\n";
    WriteStdout(out);
    return 0;
}
