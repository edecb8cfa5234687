// Test helper: waits for a message box with a given title, prints its text (UTF-8) and presses
// its default button, as a user reading it and clicking OK would.
// usage: message_box.exe <title> <timeout_ms>     exit 0 found, 3 none within the time
#include <windows.h>

#include <cwchar>
#include <string>

#include "tool_support.h"

namespace {

struct Search {
    const wchar_t* title;
    HWND found;
};

BOOL CALLBACK FindDialog(HWND window, LPARAM lParam) {
    auto* search = reinterpret_cast<Search*>(lParam);
    wchar_t className[64] = {};
    wchar_t title[256] = {};
    GetClassNameW(window, className, 64);
    GetWindowTextW(window, title, 256);
    if (wcscmp(className, L"#32770") == 0 && wcscmp(title, search->title) == 0 && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const HWND box = PollForWindow(
        [&] {
            Search search{argv[1], nullptr};
            EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&search));
            return search.found;
        },
        static_cast<DWORD>(_wtoi(argv[2])));
    if (!box) return 3;
    wchar_t text[2048] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 2048);  // the message box's text control
    WriteStdout(EncodeUtf8(text));
    // The box's single button is OK (IDOK); a warning or error box closes with it.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return 0;
}
