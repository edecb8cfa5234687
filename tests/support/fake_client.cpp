// Test and demo stand-in for the game client "Orvex.exe". When started it appends one JSON line
// to "fake_client_starts.txt" next to itself: its arguments, its working directory, the files of
// its own folder at that moment and whether the two "Orvex.lnk" shortcuts existed already, so a
// test can tell what the launcher had done before it started the client. Then it shows a small
// window of its own, which closes itself after two minutes so that nothing outlives a test run.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "tool_support.h"

namespace {

constexpr wchar_t kLogName[] = L"fake_client_starts.txt";
constexpr UINT_PTR kLifetimeTimer = 1;
constexpr UINT kLifetimeMs = 120000;

std::wstring ownDirectory;
std::wstring workingDirectory;

std::string JsonList(const std::vector<std::wstring>& items) {
    std::string out = "[";
    for (const auto& item : items) out += (out.size() > 1 ? ", " : "") + JsonString(item);
    return out + "]";
}

// Relative paths of every file below directory, with backslashes.
void ListFiles(const std::wstring& directory, const std::wstring& relative, std::vector<std::wstring>& out) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ListFiles(directory + L"\\" + name, path, out);
        } else if (path != kLogName) {
            out.push_back(path);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

bool ShortcutExists(int folderId) {
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, folderId, nullptr, SHGFP_TYPE_CURRENT, folder))) return false;
    return GetFileAttributesW((std::wstring(folder) + L"\\Orvex.lnk").c_str()) != INVALID_FILE_ATTRIBUTES;
}

void RecordStart() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> args;
    for (int i = 1; argv && i < count; ++i) args.emplace_back(argv[i]);
    if (argv) LocalFree(argv);
    std::vector<std::wstring> files;
    ListFiles(ownDirectory, L"", files);

    std::string line = "{\"pid\": " + std::to_string(GetCurrentProcessId()) + ", \"args\": " + JsonList(args) +
                       ", \"commandLine\": " + JsonString(GetCommandLineW()) + ", \"cwd\": " + JsonString(workingDirectory) +
                       ", \"files\": " + JsonList(files) +
                       ", \"desktopLink\": " + (ShortcutExists(CSIDL_DESKTOPDIRECTORY) ? "true" : "false") +
                       ", \"programsLink\": " + (ShortcutExists(CSIDL_PROGRAMS) ? "true" : "false") + "}\r\n";
    HANDLE file = CreateFileW((ownDirectory + L"\\" + kLogName).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

LRESULT CALLBACK ClientProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT ps{};
            HDC dc = BeginPaint(window, &ps);
            RECT r{};
            GetClientRect(window, &r);
            // Bright frame on a dark slate, so the window stands out even without a window manager.
            HBRUSH frame = CreateSolidBrush(RGB(60, 200, 180));
            HBRUSH slate = CreateSolidBrush(RGB(28, 32, 48));
            FillRect(dc, &r, frame);
            InflateRect(&r, -4, -4);
            FillRect(dc, &r, slate);
            DeleteObject(frame);
            DeleteObject(slate);
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, RGB(120, 220, 200));
            const std::wstring text = L"Orvex — demo client\nstarted in\n" + workingDirectory;
            InflateRect(&r, -16, -16);
            DrawTextW(dc, text.c_str(), -1, &r, DT_LEFT | DT_WORDBREAK);
            EndPaint(window, &ps);
            return 0;
        }
        case WM_TIMER:
            if (wParam == kLifetimeTimer) DestroyWindow(window);
            return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    ownDirectory = path;
    ownDirectory.resize(ownDirectory.find_last_of(L'\\'));
    wchar_t cwd[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);
    workingDirectory = cwd;
    RecordStart();

    WNDCLASSW wc{};
    wc.lpfnWndProc = ClientProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"OrvexFakeClient";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"Orvex Client", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_VISIBLE,
                                  80, 80, 420, 220, nullptr, nullptr, instance, nullptr);
    if (!window) return 1;
    SetTimer(window, kLifetimeTimer, kLifetimeMs, nullptr);
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
