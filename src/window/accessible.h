#pragma once
// The window as a screen reader reads it: an MSAA IAccessible of its own, answered to WM_GETOBJECT
// (UI Automation reads it too, through its MSAA proxy). The drawn buttons, the progress bar and the
// status line are its simple elements; the folder field is the EDIT's own object, named after the
// caption the window draws above it. User-interface thread only.
#include "shared/records.h"

#include <windows.h>

// Posted to the main window by a screen reader's default action on a drawn button (wParam: the
// HitZone), so that the reader's call returns before any message box the press may show.
inline constexpr UINT kAccessiblePressMessage = WM_APP + 1;

// WM_GETOBJECT of the main window and of the folder field: the answer, or 0 for DefWindowProc.
LRESULT AnswerWindowObject(HWND window, WPARAM wParam, LPARAM lParam);
LRESULT AnswerFieldObject(HWND field, WPARAM wParam, LPARAM lParam);
// At WM_DESTROY of the window, and at the end of the field: the objects let go of it; a reader
// that still holds one gets "disconnected" from then on.
void ReleaseWindowObject();
void ReleaseFieldObject();

// Tells listeners that the keyboard focus is on a drawn button.
void AnnounceFocus(HitZone button);
// Tells listeners what a run changed since the last call: the buttons' availability and the
// install button's label, the progress value, the status line.
void AnnounceRunChanges();
