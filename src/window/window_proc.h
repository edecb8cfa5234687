#pragma once
#include "app/launch_options.h"
#include "window/layout.h"

#include <windows.h>

#include <string>

enum class HitZone { None = 0, Close = 1, Browse = 2, Install = 3 };

// User-interface thread only.
struct UiState {
    HWND mainWindow = nullptr;
    HWND folderEdit = nullptr;
    HFONT editFont = nullptr;
    HBRUSH editBrush = nullptr;
    HCURSOR handCursor = nullptr;
    HitZone hoverZone = HitZone::None;
    bool leaveTrackingArmed = false;
};

extern UiState& uiState;

inline constexpr wchar_t kWindowClassName[] = L"OrvexLauncherWnd";
inline constexpr wchar_t kWindowTitle[] = L"Orvex-Launcher";
inline constexpr wchar_t kMessageTitle[] = L"Orvex";
inline constexpr wchar_t kEmptyFolderWarning[] = L"Укажите папку установки.";
inline constexpr int kFolderEditId = 1001;
inline constexpr UINT_PTR kPollTimerId = 1;
inline constexpr COLORREF kEditTextColour = 0x00F4F0EE;
inline constexpr COLORREF kEditBackColour = 0x00150F0F;

// Pure: the zone under a client point for the given rectangles, mode and busy flag.
HitZone HitTestIn(const LayoutMetrics& layout, RunMode mode, bool busy, int x, int y);
// The zone under a client point, from the current layout, run mode and InstallState.
HitZone HitTest(int x, int y);
// Height of the drag strip at the top of the window, in device pixels.
int DragStripHeight(double scale);
// Pure: HTCAPTION or HTCLIENT for a client point.
LRESULT DragStripHitCode(const LayoutMetrics& layout, double scale, int x, int y);
// The folder text as an install click takes it: cut to 259 characters, trailing U+0020 removed.
std::wstring FolderTextForInstall(const std::wstring& fieldText);

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
