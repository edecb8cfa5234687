// Test helper: waits for a dialog of any process that shows a given text in one of its controls
// (the folder dialog shows its title above the folder tree, not as its caption) and prints the
// dialog and its controls as JSON (UTF-8), with screen rectangles, so that a test can click them
// with the real mouse.
// usage: dialog_info.exe <text> <timeout_ms>     exit 0 found, 3 none within the time
#include <windows.h>

#include <cwchar>
#include <string>

#include "tool_support.h"

namespace {

struct Search {
    const wchar_t* text;
    HWND found;
};

RECT ScreenRect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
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
    if (out->back() != '[') *out += ", ";
    *out += ControlJson(child, ScreenRect(child));
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const HWND dialog = PollForWindow(
        [&] {
            Search search{argv[1], nullptr};
            EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&search));
            return search.found;
        },
        static_cast<DWORD>(_wtoi(argv[2])));
    if (!dialog) return 3;
    std::string out = "{\"caption\": " + JsonString(TextOf(dialog)) + ", \"rect\": " + RectJson(ScreenRect(dialog)) +
                      ", \"controls\": [";
    EnumChildWindows(dialog, DescribeChild, reinterpret_cast<LPARAM>(&out));
    out += "]}\n";
    WriteStdout(out);
    return 0;
}
