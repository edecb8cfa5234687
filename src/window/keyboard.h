#pragma once
// The window for a player without a mouse: where the keyboard focus is (the folder field or one of
// the drawn buttons), Tab and Shift+Tab between them, Enter, Space and Escape, and the focus cue,
// which shows only once a key has been used ("show focus after a key", WM_UPDATEUISTATE).
// User-interface thread only.
#include "shared/records.h"

#include <windows.h>

// The places the keyboard focus can rest, in Tab order.
enum class FocusStop { None, Field, Browse, Install, Close };

// Pure: whether a stop takes the focus in this state (update mode: the close button alone; while a
// run is busy, or with the field disabled, the inert ones are skipped).
bool StopIsLive(FocusStop stop, RunMode mode, bool busy, bool fieldEnabled);
// Pure: the stop Tab (or Shift+Tab, backwards) moves to from a stop; it wraps round.
FocusStop NextStop(FocusStop from, bool backwards, RunMode mode, bool busy, bool fieldEnabled);

FocusStop CurrentFocusStop();
// Gives the keyboard focus to a stop: the field itself, or the window with that drawn button as
// its focused one; tells screen readers. A stop that is not live gives way to the next live one.
void MoveFocusTo(FocusStop stop);
// The drawn button with the keyboard focus, or None.
HitZone FocusedButton();

// The keys the window handles itself, taken from the message loop before they are translated:
// true when the message has been handled and must not be dispatched.
bool TranslateWindowKey(const MSG& message);

// The main window's focus messages: WM_ACTIVATE puts the focus back where it was (at the first
// activation: in the field, or on the close button in update mode), as a dialog does;
// WM_SETFOCUS and WM_KILLFOCUS show and hide the cue.
void OnActivate(WPARAM wParam);
void OnFocusChanged();
// WM_CHANGEUISTATE and WM_UPDATEUISTATE of the main window.
void OnChangeUiState(HWND window, WPARAM wParam);
void OnUpdateUiState(WPARAM wParam);

// Makes the folder field answer for itself as a screen reader asks and keep its caret hidden until
// the first key or click (its text is then as the window drew it before the control was there).
void AttachFolderField(HWND field);
