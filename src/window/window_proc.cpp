#include "window/window_proc.h"

#include "install/install_state.h"
#include "render/drawing_kit.h"
#include "render/field_preview.h"
#include "render/window_paint.h"
#include "shared/text.h"
#include "window/accessible.h"
#include "window/first_frame.h"
#include "window/folder_guard.h"
#include "window/folder_picker.h"
#include "window/install_control.h"
#include "window/keyboard.h"
#include "window/layout.h"
#include "window/taskbar_progress.h"

#include <commctrl.h>
#include <windowsx.h>

namespace {

constexpr int kTitleBarHeight = 42;
constexpr int kFolderTextBuffer = 260;

POINT CursorInClient(HWND window) {
    POINT p{};
    ::GetCursorPos(&p);
    ::ScreenToClient(window, &p);
    return p;
}

// Restore, Minimize and Close: the window cannot be moved by keys, sized or maximized.
void KeepSystemMenuShort(HWND window) {
    const HMENU menu = ::GetSystemMenu(window, FALSE);
    if (!menu) return;
    for (const UINT command : {SC_MOVE, SC_SIZE, SC_MAXIMIZE}) ::DeleteMenu(menu, command, MF_BYCOMMAND);
}

void OnCreate(HWND window) {
    uiState.mainWindow = window;
    const double scale = UiScaleFromDpi(WindowDpi(window));
    uiState.editBrush = ::CreateSolidBrush(kEditBackColour);
    uiState.handCursor = ::LoadCursorW(nullptr, IDC_HAND);
    const double painted = FinishFirstFrame();
    uiScale = scale;
    if (painted != scale) {
        if (painted != 0) {
            // Painted for another scale than the window's: none of it fits this one.
            ReleaseUiResources();
            backgroundCache = BackgroundCache{};
            OfferFirstFrame(FrameAhead{});
        }
        CreateUiFonts();
        fieldPreview.active = false;
    }
    // The field's font, place and margins too are the window's scale's.
    if (launchOptions.runMode == RunMode::InstallMode && fieldPreview.scale != scale) PrepareFolderField(scale);
    LoadUiImages();
    // Where the window cannot draw the field's first frame itself, the field is there for it.
    if (launchOptions.runMode == RunMode::InstallMode && !fieldPreview.active) CreateFolderField(window);
    LayoutControls(window);
    KeepSystemMenuShort(window);
    AnnounceRunChanges();  // what listeners know before the first run
    if (launchOptions.runMode == RunMode::UpdateMode) StartInstall();
}

void OnPaint(HWND window) {
    const ScopedPaint paint(window);
    PaintWindow(window, paint.area());
}

LRESULT OnSetCursor(HWND window, WPARAM wParam, LPARAM lParam) {
    if (LOWORD(lParam) == HTCLIENT) {
        const POINT p = CursorInClient(window);
        if (HitTest(p.x, p.y) != HitZone::None) {
            ::SetCursor(uiState.handCursor);
            return 1;
        }
    }
    return ::DefWindowProcW(window, WM_SETCURSOR, wParam, lParam);
}

LRESULT OnNcHitTest(HWND window) {
    const POINT p = CursorInClient(window);
    return DragStripHitCode(layoutMetrics, uiScale, p.x, p.y);
}

void OnMouseMove(HWND window) {
    const POINT p = CursorInClient(window);
    const HitZone zone = HitTest(p.x, p.y);
    if (zone != uiState.hoverZone) {
        uiState.hoverZone = zone;
        InvalidateWhole(window);
    }
    if (!uiState.leaveTrackingArmed) {
        TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, window, 0};
        ::TrackMouseEvent(&track);
        uiState.leaveTrackingArmed = true;
    }
}

void OnMouseLeave(HWND window) {
    uiState.leaveTrackingArmed = false;
    if (uiState.hoverZone != HitZone::None) {
        uiState.hoverZone = HitZone::None;
        InvalidateWhole(window);
    }
}

void OnInstallClick() {
    wchar_t buffer[kFolderTextBuffer] = {};
    if (uiState.folderEdit) ::GetWindowTextW(uiState.folderEdit, buffer, kFolderTextBuffer);
    const std::wstring text = FolderTextForInstall(buffer);
    if (text.empty()) {
        ::MessageBoxW(uiState.mainWindow, kEmptyFolderWarning, kMessageTitle, MB_OK | MB_ICONWARNING);
        MoveFocusTo(FocusStop::Field);  // where the folder is to be typed
        return;
    }
    const std::wstring folder = FullyQualifiedFolder(text);  // relative: below the current directory, as with "--dir"
    // Another launcher already on this folder has come to the front; this one gives way.
    if (!GuardFolder(folder)) {
        ::DestroyWindow(uiState.mainWindow);
        return;
    }
    installDir = folder;
    StartInstall();
}

void OnLeftButtonDown(LPARAM lParam) { PressButton(HitTest(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam))); }

LRESULT OnGetObject(HWND window, WPARAM wParam, LPARAM lParam) {
    if (const LRESULT answer = AnswerWindowObject(window, wParam, lParam)) return answer;
    return ::DefWindowProcW(window, WM_GETOBJECT, wParam, lParam);
}

void OnDestroy(HWND window) {
    ::KillTimer(window, kPollTimerId);
    ReleaseWindowObject();
    ::PostQuitMessage(0);
}

LRESULT OnControlColour(WPARAM wParam) {
    const HDC dc = reinterpret_cast<HDC>(wParam);
    ::SetTextColor(dc, kEditTextColour);
    ::SetBkColor(dc, kEditBackColour);
    return reinterpret_cast<LRESULT>(uiState.editBrush);
}

}  // namespace

void PressButton(HitZone zone) {
    if (zone != HitZone::Close && (launchOptions.runMode == RunMode::UpdateMode || installState.busy)) return;
    switch (zone) {
        case HitZone::Close: ::PostMessageW(uiState.mainWindow, WM_CLOSE, 0, 0); break;
        case HitZone::Browse: BrowseForInstallDir(); break;
        case HitZone::Install: OnInstallClick(); break;
        case HitZone::None: break;
    }
}

void LoadCommonControls() {
    static bool loaded = false;
    if (loaded) return;
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    loaded = ::InitCommonControlsEx(&controls) != FALSE;
}

void PrepareFolderField(double scale) {
    const int dpi = static_cast<int>(scale * 96 + 0.5);
    if (uiState.editFont) ::DeleteObject(uiState.editFont);
    uiState.editFont = ::CreateFontW(-::MulDiv(13, dpi, 96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, L"Segoe UI");
    fieldPreview = FieldPreview{};
    fieldPreview.font = uiState.editFont;
    fieldPreview.text = installDir;
    fieldPreview.control = ComputeLayout(RunMode::InstallMode, scale).FolderEditRect;
    fieldPreview.margin = FieldMarginAt(scale);
    fieldPreview.scale = scale;
}

void CreateFolderField(HWND window) {
    if (uiState.folderEdit) return;
    LoadCommonControls();
    uiState.folderEdit = ::CreateWindowExW(0, L"EDIT", installDir.c_str(), WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0,
                                           100, 20, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFolderEditId)),
                                           nullptr, nullptr);
    if (uiState.folderEdit) {
        if (uiState.editFont) {
            ::SendMessageW(uiState.folderEdit, WM_SETFONT, reinterpret_cast<WPARAM>(uiState.editFont), FALSE);
        }
        // Given, not taken from the font (as a new font would), so that the window's own drawing of
        // the field before the control was there puts the text where the control puts it.
        const int margin = FieldMarginAt(uiScale);
        ::SendMessageW(uiState.folderEdit, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(margin, margin));
        AttachFolderField(uiState.folderEdit);
    }
    fieldPreview.active = false;
    LayoutControls(window);
}

HitZone HitTestIn(const LayoutMetrics& layout, RunMode mode, bool busy, int x, int y) {
    if (PointInRect(layout.CloseButtonRect, x, y)) return HitZone::Close;
    if (mode == RunMode::UpdateMode || busy) return HitZone::None;
    if (PointInRect(layout.BrowseButtonRect, x, y)) return HitZone::Browse;
    if (PointInRect(layout.InstallButtonRect, x, y)) return HitZone::Install;
    return HitZone::None;
}

HitZone HitTest(int x, int y) {
    return HitTestIn(layoutMetrics, launchOptions.runMode, installState.busy, x, y);
}

int DragStripHeight(double scale) { return ScaleBy(kTitleBarHeight, scale); }

LRESULT DragStripHitCode(const LayoutMetrics& layout, double scale, int x, int y) {
    if (y >= DragStripHeight(scale)) return HTCLIENT;
    if (PointInRect(layout.CloseButtonRect, x, y)) return HTCLIENT;
    return HTCAPTION;
}

std::wstring FolderTextForInstall(const std::wstring& fieldText) {
    std::wstring text = fieldText.substr(0, kFolderTextBuffer - 1);
    while (!text.empty() && text.back() == L' ') text.pop_back();
    return text;
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: OnCreate(window); return 0;
        case WM_DESTROY: OnDestroy(window); return 0;
        case WM_SIZE:
            LayoutControls(window);
            InvalidateWhole(window);
            return 0;
        case WM_ACTIVATE: OnActivate(wParam); return 0;
        case WM_SETFOCUS:
        case WM_KILLFOCUS: OnFocusChanged(); return 0;
        case WM_PAINT: OnPaint(window); return 0;
        case WM_CLOSE: ::DestroyWindow(window); return 0;
        case WM_ERASEBKGND: return 1;
        case WM_SETCURSOR: return OnSetCursor(window, wParam, lParam);
        case WM_NCHITTEST: return OnNcHitTest(window);
        case WM_GETOBJECT: return OnGetObject(window, wParam, lParam);
        case WM_TIMER:
            if (wParam == kPollTimerId) PollInstall();
            return 0;
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORSTATIC: return OnControlColour(wParam);
        case WM_MOUSEMOVE: OnMouseMove(window); return 0;
        case WM_LBUTTONDOWN: OnLeftButtonDown(lParam); return 0;
        case WM_CHANGEUISTATE: OnChangeUiState(window, wParam); return 0;
        case WM_UPDATEUISTATE:
            OnUpdateUiState(wParam);
            return ::DefWindowProcW(window, message, wParam, lParam);
        case WM_MOUSELEAVE: OnMouseLeave(window); return 0;
        case kAccessiblePressMessage: PressButton(static_cast<HitZone>(wParam)); return 0;
        default:
            if (IsTaskbarButtonCreated(message)) return OnTaskbarButtonCreated();
            if (IsComeForwardMessage(message)) {
                OnComeForward(window);
                return 0;
            }
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}
