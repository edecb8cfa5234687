#pragma once
// The records that rooms on several floors share (the launch options, the install folder, the
// window's UI state and layout), declared once, and the constants that name the window, its
// messages and the files the launcher leaves behind. A shared record that one room writes lives
// with that room: installState in install/install_state.h, the fonts and pictures in
// render/drawing_kit.h, the backdrop cache in render/window_paint.h.
//
// Which room a line may include (higher floors include lower ones, never the other way):
//   app/  ->  window/  ->  render/  ->  install/, finish/  ->  shared/
// shared/ includes nothing of ours outside itself; only app/main.cpp includes window/; the install
// worker's one include upwards is the run log (app/log.h).
#include <windows.h>

#include <string>

enum class RunMode { InstallMode, UpdateMode };

// Written during start-up only; read-only once the window exists.
struct LaunchOptions {
    RunMode runMode = RunMode::InstallMode;
    bool noExec = false;
    bool dirFromCommandLine = false;
    bool verify = false;  // "--verify": every hashed file is checked by its bytes, whatever the record says
};

extern LaunchOptions& launchOptions;
// The directory a run brings up to date. Changed only by an install click while no run is busy.
extern std::wstring& installDir;

inline constexpr wchar_t kClientExeName[] = L"Orvex.exe";
inline constexpr wchar_t kLauncherCopyName[] = L"Orvex-Launcher.exe";
// Where a self-update puts the running launcher's image while the release's launcher takes its
// name (a running image can be renamed, not replaced); the next start beside it deletes it.
inline constexpr wchar_t kLauncherAsideName[] = L"Orvex-Launcher.exe.old";
inline constexpr wchar_t kShortcutName[] = L"Orvex.lnk";
// Every temporary or side file the launcher makes in an install folder has a last name ending in
// this (compared without regard to case): no release may list such a name, and a file of that shape
// is never taken for a part file or a release's file (one a crash left behind may stay).
inline constexpr wchar_t kReservedTempSuffix[] = L".orvex-tmp";
// A name of that shape no file had a moment ago: stem, a dot, 16 random hex digits and the
// suffix. Its file is to be made with CREATE_NEW, so that whatever stands at a name is never
// opened through it (under Wine a Unix link there looks like a plain file).
std::wstring FreshReservedTempName(const std::wstring& stem);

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

// Client-area device pixels; right and bottom lie outside (left <= x < right, top <= y < bottom).
struct LayoutMetrics {
    RECT CloseButtonRect{};
    RECT FolderFieldRect{};
    RECT BrowseButtonRect{};
    RECT InstallButtonRect{};
    RECT ProgressBarRect{};
    RECT FolderEditRect{};
    RECT BrandRect{};
    RECT StatusHeadlineRect{};
    RECT FolderCaptionRect{};
    RECT StatusLineRect{};
    RECT TitleTextRect{};
};

extern LayoutMetrics& layoutMetrics;
// Logical pixels per inch / 96, never below 1.0. Written by WM_CREATE and LayoutControls, and
// before the window exists by the thread that paints its first frame (as is layoutMetrics).
extern double uiScale;

// A logical value in device pixels: v * scale + 0.5, truncated (halves go upwards).
int ScaleBy(double v, double scale);
int Scaled(double v);  // with the current uiScale
