#include "app/launch_options.h"
#include "app/log.h"
#include "app/old_launcher.h"
#include "render/drawing_kit.h"
#include "render/field_preview.h"
#include "shared/owners.h"
#include "shared/text.h"
#include "window/first_frame.h"
#include "window/folder_guard.h"
#include "window/keyboard.h"
#include "window/layout.h"
#include "window/window_proc.h"

#include "version.h"

#include <windows.h>

namespace {

POINT CentredOrigin(SIZE size) {
    // Signed division: a window larger than the screen gets a negative position.
    return POINT{(::GetSystemMetrics(SM_CXSCREEN) - size.cx) / 2, (::GetSystemMetrics(SM_CYSCREEN) - size.cy) / 2};
}

void RegisterWindowClass(HINSTANCE instance) {
    const HICON icon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = MainWindowProc;
    wc.hInstance = instance;
    wc.hIcon = icon;
    wc.hIconSm = icon;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClassName;
    ::RegisterClassExW(&wc);
}

void PostAutomaticInstallClick(HWND window) {
    const RECT& r = layoutMetrics.InstallButtonRect;
    const int x = (r.left + r.right) / 2;
    const int y = (r.top + r.bottom) / 2;
    ::PostMessageW(window, WM_LBUTTONDOWN, 0, MAKELPARAM(x & 0xFFFF, y & 0xFFFF));
}

// Two spellings of one folder as the launcher compares its own paths: ASCII case aside, trailing
// backslashes aside.
bool IsSameFolder(std::wstring a, std::wstring b) {
    while (!a.empty() && a.back() == L'\\') a.pop_back();
    while (!b.empty() && b.back() == L'\\') b.pop_back();
    return !a.empty() && EqualIgnoringAsciiCase(a, b);
}

int RunMessageLoop() {
    MSG msg{};
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (TranslateWindowKey(msg)) continue;  // Tab, Enter, Space, Escape: the window's own
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    // First of all: DLLs loaded from here on (our delay-loaded imports and whatever system DLLs
    // pull in) come from System32 only, never from the folder this file runs from (a download
    // folder, the client's folder), where a planted DLL of the same name would run its code.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Which launcher ran, before anything else is logged: after a self-update or beside an old
    // copy, a player's log must tell the versions apart.
    WriteLog(L"launcher %s started", ORVEX_VERSION_WIDE);
    const CommandLineOptions options = ParseCommandLine(ProcessArguments());
    launchOptions.noExec = options.noExec;
    launchOptions.verify = options.verify;
    launchOptions.dirFromCommandLine = options.dirFromCommandLine;

    ::SetProcessDPIAware();
    const GdiplusSession gdiplus;

    const std::wstring exeDirectory = ExeDirectory();
    launchOptions.runMode = DecideRunMode(exeDirectory, IsExistingFile);
    // One launcher per install folder, from the moment the folder is known: an update's is its own
    // folder, "--dir" names one; otherwise the install click decides. A second start for it brings
    // the first to the front and ends here, before it has a window.
    const std::wstring dirValue = FolderTextForInstall(options.dirValue);
    const bool folderKnown = launchOptions.runMode == RunMode::UpdateMode || !dirValue.empty();
    if (folderKnown &&
        !GuardFolder(launchOptions.runMode == RunMode::UpdateMode ? exeDirectory : FullyQualifiedFolder(dirValue))) {
        WriteLog(L"another launcher is on this folder: brought it to the front");
        return 0;
    }
    // The pictures decode while the window is made, so that the first frame waits as little as it
    // can; they are begun for the common scale (96 dpi) before the display's own is even known.
    if (gdiplus) StartLoadingUiImages(LogicalWindowSize(launchOptions.runMode));
    const double scale = UiScaleFromDpi(WindowDpi(nullptr));
    const SIZE size = WindowSizeAt(launchOptions.runMode, scale);
    const bool needsDefault = launchOptions.runMode == RunMode::InstallMode && options.dirValue.empty();
    // A relative "--dir" names a folder below the directory the launcher was started from; the
    // install needs it absolute (SHCreateDirectoryExW refuses a relative one, and the shortcuts
    // and the client's start must not depend on where they are started from).
    installDir = ChooseInstallDir(launchOptions.runMode, FullyQualifiedFolder(options.dirValue), exeDirectory,
                                  needsDefault ? LocalAppDataFolder() : std::wstring());
    // A copy a self-update set aside lies only beside the installed launcher: in update mode, or
    // where a setup file runs from the very folder it installs into. Anywhere else (a download
    // folder) a file of that name is not ours.
    if (launchOptions.runMode == RunMode::UpdateMode || IsSameFolder(exeDirectory, installDir)) {
        RemoveOldLauncherCopy(exeDirectory);
    }
    if (launchOptions.runMode == RunMode::InstallMode) PrepareFolderField(scale);
    // The fonts and the whole first frame follow on a thread of their own, while this one makes
    // the window. It starts only now that this thread has connected to the display.
    if (gdiplus) StartFirstFrame(launchOptions.runMode, scale);

    RegisterWindowClass(instance);

    const POINT origin = CentredOrigin(size);
    // WS_CLIPCHILDREN keeps the whole-window paint off the folder field: without it every
    // progress repaint would draw over the field and make it paint itself again, ten times a
    // second for the length of a run.
    // WS_SYSMENU and WS_MINIMIZEBOX, without a caption: the window draws no frame of its own, but
    // Alt+Space and the taskbar button minimize and restore it like any other.
    constexpr DWORD kStyle = WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX;
    const HWND window = ::CreateWindowExW(0, kWindowClassName, kWindowTitle, kStyle, origin.x, origin.y, size.cx,
                                          size.cy, nullptr, nullptr, instance, nullptr);
    if (!window) {
        // No window means nothing could ever end the message loop.
        return 1;
    }
    PublishGuardedWindow(window);
    ::ShowWindow(window, SW_SHOW);
    ::UpdateWindow(window);
    // The first frame showed the folder field's text, drawn by the window: the control takes over
    // now, the common controls loaded for it.
    if (fieldPreview.active) CreateFolderField(window);
    LoadCommonControls();
    // COM serves what comes after the first frame (the folder picker, the taskbar button, the
    // shortcuts, the client's start), so the frame does not wait for it.
    const ComApartment apartment;
    if (launchOptions.runMode == RunMode::InstallMode && !options.dirValue.empty()) PostAutomaticInstallClick(window);

    return RunMessageLoop();
}
