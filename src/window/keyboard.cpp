#include "window/keyboard.h"

#include "install/install_state.h"
#include "render/scene_paint.h"
#include "render/window_paint.h"
#include "window/accessible.h"
#include "window/window_proc.h"

namespace {

struct KeyboardState {
    HitZone focusedButton = HitZone::None;  // meaningful while the main window itself has the focus
    FocusStop remembered = FocusStop::None;  // where the focus was when the window was last deactivated
    bool activatedOnce = false;
    bool cuesShown = false;                  // WM_UPDATEUISTATE cleared UISF_HIDEFOCUS
    bool inputSeen = false;                  // a key or a click has reached the window
    bool caretHeld = false;                  // the field's caret is hidden by us, once
    bool caretPlaced = false;                // the caret has been put at the end of the text (or by a click)
    HitZone spaceDown = HitZone::None;       // Space went down on this button; it acts when it comes up
    WNDPROC fieldProc = nullptr;             // the EDIT class's own procedure
};
KeyboardState& keys = *new KeyboardState();

constexpr FocusStop kTabOrder[] = {FocusStop::Field, FocusStop::Browse, FocusStop::Install, FocusStop::Close};

HitZone ZoneOf(FocusStop stop) {
    switch (stop) {
        case FocusStop::Browse: return HitZone::Browse;
        case FocusStop::Install: return HitZone::Install;
        case FocusStop::Close: return HitZone::Close;
        default: return HitZone::None;
    }
}

FocusStop StopOf(HitZone zone) {
    switch (zone) {
        case HitZone::Browse: return FocusStop::Browse;
        case HitZone::Install: return FocusStop::Install;
        case HitZone::Close: return FocusStop::Close;
        default: return FocusStop::None;
    }
}

bool FieldEnabled() { return uiState.folderEdit && ::IsWindowEnabled(uiState.folderEdit); }

bool IsLive(FocusStop stop) { return StopIsLive(stop, launchOptions.runMode, installState.busy, FieldEnabled()); }

FocusStop FirstStop() {
    return launchOptions.runMode == RunMode::InstallMode && !installState.busy ? FocusStop::Field : FocusStop::Close;
}

// The cue follows the focused drawn button while the window has the focus and the cues are shown.
void RefreshFocusCue() {
    const HWND window = uiState.mainWindow;
    const HitZone cue = keys.cuesShown && window && ::GetFocus() == window ? keys.focusedButton : HitZone::None;
    if (cue == focusCue) return;
    focusCue = cue;
    if (window) InvalidateWhole(window);
}

void ShowKeyboardCues() {
    if (keys.cuesShown || !uiState.mainWindow) return;
    ::SendMessageW(uiState.mainWindow, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
}

bool IsOurWindow(HWND window) {
    return window && uiState.mainWindow && (window == uiState.mainWindow || ::IsChild(uiState.mainWindow, window));
}

void RevealCaret(bool byKey) {
    keys.inputSeen = true;
    const HWND field = uiState.folderEdit;
    if (!field || ::GetFocus() != field) return;
    // A key types at the end of the folder, as a keyboard user expects to find the caret; a click
    // puts the caret where it lands.
    if (byKey && !keys.caretPlaced) {
        const int length = ::GetWindowTextLengthW(field);
        ::SendMessageW(field, EM_SETSEL, length, length);
    }
    keys.caretPlaced = true;
    if (keys.caretHeld) {
        keys.caretHeld = false;
        ::ShowCaret(field);
    }
}

bool KeyIsRepeat(const MSG& message) { return (message.lParam & (1 << 30)) != 0; }

bool HandleKeyDown(const MSG& message) {
    const FocusStop stop = CurrentFocusStop();
    switch (message.wParam) {
        case VK_TAB:
            if (::GetKeyState(VK_CONTROL) < 0 || ::GetKeyState(VK_MENU) < 0) return false;
            MoveFocusTo(NextStop(stop, ::GetKeyState(VK_SHIFT) < 0, launchOptions.runMode, installState.busy,
                                 FieldEnabled()));
            return true;
        case VK_ESCAPE:
            if (!KeyIsRepeat(message)) ::PostMessageW(uiState.mainWindow, WM_CLOSE, 0, 0);
            return true;
        case VK_RETURN:
            if (KeyIsRepeat(message)) return true;
            if (stop == FocusStop::Field) {
                PressButton(HitZone::Install);  // Enter in the field means install
            } else if (stop != FocusStop::None) {
                PressButton(ZoneOf(stop));
            }
            return true;
        case VK_SPACE:
            if (ZoneOf(stop) == HitZone::None) return false;  // typed into the field
            if (!KeyIsRepeat(message)) keys.spaceDown = ZoneOf(stop);
            return true;
        default: return false;
    }
}

LRESULT CALLBACK FolderFieldProc(HWND field, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_GETOBJECT:
            if (const LRESULT answer = AnswerFieldObject(field, wParam, lParam)) return answer;
            break;
        case WM_SETFOCUS: {
            const LRESULT result = ::CallWindowProcW(keys.fieldProc, field, message, wParam, lParam);
            // Until the player has pressed a key or clicked, the field looks as the window drew it
            // without the control: no caret, which would blink where nothing did before.
            if (!keys.inputSeen) {
                ::HideCaret(field);
                keys.caretHeld = true;
            }
            return result;
        }
        case WM_KILLFOCUS: keys.caretHeld = false; break;
        case WM_NCDESTROY: {
            ReleaseFieldObject();
            const WNDPROC own = keys.fieldProc;
            ::SetWindowLongPtrW(field, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(own));
            return ::CallWindowProcW(own, field, message, wParam, lParam);
        }
        default: break;
    }
    return ::CallWindowProcW(keys.fieldProc, field, message, wParam, lParam);
}

}  // namespace

bool StopIsLive(FocusStop stop, RunMode mode, bool busy, bool fieldEnabled) {
    switch (stop) {
        case FocusStop::Close: return true;
        case FocusStop::Field: return mode == RunMode::InstallMode && !busy && fieldEnabled;
        case FocusStop::Browse:
        case FocusStop::Install: return mode == RunMode::InstallMode && !busy;
        case FocusStop::None: return false;
    }
    return false;
}

FocusStop NextStop(FocusStop from, bool backwards, RunMode mode, bool busy, bool fieldEnabled) {
    constexpr int count = sizeof(kTabOrder) / sizeof(kTabOrder[0]);
    int at = -1;
    for (int i = 0; i < count; ++i) {
        if (kTabOrder[i] == from) at = i;
    }
    // From nowhere, Tab starts at the first stop and Shift+Tab at the last.
    if (at < 0) at = backwards ? 0 : count - 1;
    for (int step = 1; step <= count; ++step) {
        const int i = ((at + (backwards ? -step : step)) % count + count) % count;
        if (StopIsLive(kTabOrder[i], mode, busy, fieldEnabled)) return kTabOrder[i];
    }
    return FocusStop::Close;
}

FocusStop CurrentFocusStop() {
    const HWND focus = ::GetFocus();
    if (!focus) return FocusStop::None;
    if (focus == uiState.folderEdit) return FocusStop::Field;
    if (focus == uiState.mainWindow) return StopOf(keys.focusedButton);
    return FocusStop::None;
}

HitZone FocusedButton() { return CurrentFocusStop() == FocusStop::None ? HitZone::None : keys.focusedButton; }

void MoveFocusTo(FocusStop stop) {
    const HWND window = uiState.mainWindow;
    if (!window) return;
    keys.spaceDown = HitZone::None;
    // The field's first frame is drawn by the window until the control is made, moments later:
    // the window holds the focus for it meanwhile, on no button (and tells no reader of one).
    if (stop == FocusStop::Field && !uiState.folderEdit && launchOptions.runMode == RunMode::InstallMode &&
        !installState.busy) {
        keys.focusedButton = HitZone::None;
        if (::GetFocus() != window) ::SetFocus(window);
        RefreshFocusCue();
        return;
    }
    if (!IsLive(stop)) stop = NextStop(stop, false, launchOptions.runMode, installState.busy, FieldEnabled());
    if (stop == FocusStop::Field) {
        keys.focusedButton = HitZone::None;
        ::SetFocus(uiState.folderEdit);  // the system tells screen readers of the field's focus
        RefreshFocusCue();
        return;
    }
    keys.focusedButton = ZoneOf(stop);
    if (::GetFocus() != window) ::SetFocus(window);
    RefreshFocusCue();
    AnnounceFocus(keys.focusedButton);
}

bool TranslateWindowKey(const MSG& message) {
    if (!IsOurWindow(message.hwnd)) return false;
    switch (message.message) {
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
            if (message.hwnd == uiState.folderEdit) RevealCaret(false);
            return false;
        case WM_SYSKEYDOWN:
            RevealCaret(true);
            ShowKeyboardCues();
            return false;
        case WM_KEYDOWN:
            RevealCaret(true);
            ShowKeyboardCues();
            return HandleKeyDown(message);
        case WM_KEYUP:
            if (message.wParam != VK_SPACE || keys.spaceDown == HitZone::None) return false;
            {
                const HitZone pressed = keys.spaceDown;
                keys.spaceDown = HitZone::None;
                if (pressed == FocusedButton()) PressButton(pressed);
            }
            return true;
        default: return false;
    }
}

void OnActivate(WPARAM wParam) {
    if (LOWORD(wParam) == WA_INACTIVE) {
        const FocusStop now = CurrentFocusStop();
        if (now != FocusStop::None) keys.remembered = now;
        return;
    }
    if (HIWORD(wParam)) return;  // activated while minimized: the focus waits for the restore
    if (!keys.activatedOnce) {
        keys.activatedOnce = true;
        if (keys.remembered == FocusStop::None) keys.remembered = FirstStop();
    }
    // Not DefWindowProc's way, which gives the focus to the window itself.
    const FocusStop back = keys.remembered == FocusStop::None ? FirstStop() : keys.remembered;
    if (CurrentFocusStop() != back) MoveFocusTo(back);
}

void OnFocusChanged() { RefreshFocusCue(); }

void OnChangeUiState(HWND window, WPARAM wParam) {
    // A top-level window passes the change to itself and, through DefWindowProc, its children.
    ::SendMessageW(window, WM_UPDATEUISTATE, wParam, 0);
}

void OnUpdateUiState(WPARAM wParam) {
    if (HIWORD(wParam) & UISF_HIDEFOCUS) {
        if (LOWORD(wParam) == UIS_CLEAR) keys.cuesShown = true;
        if (LOWORD(wParam) == UIS_SET) keys.cuesShown = false;
    }
    RefreshFocusCue();
}

void AttachFolderField(HWND field) {
    if (!field || keys.fieldProc) return;
    keys.fieldProc = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(field, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FolderFieldProc)));
    // Where the field comes after the window's first activation, the focus starts in it all the same.
    if (keys.inputSeen) return;
    keys.remembered = FocusStop::Field;
    if (::GetActiveWindow() == uiState.mainWindow) MoveFocusTo(FocusStop::Field);
}
