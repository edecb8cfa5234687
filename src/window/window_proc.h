#pragma once
// The main window's procedure and the pure rules of its input: hit zones, the drag strip, the
// folder text an install click takes.
#include "shared/records.h"

#include <windows.h>

#include <string>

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

// What a click on a zone (or a key, or a screen reader's default action on its button) does:
// close, browse, install; nothing for a zone that is inert now.
void PressButton(HitZone zone);

// The common controls, once; the folder field is one of them.
void LoadCommonControls();
// The folder field's font and its first frame as the window draws it, for the window's scale and
// the install folder; before the window is made.
void PrepareFolderField(double scale);
// Makes the folder field (once), in its place over the panel's field frame.
void CreateFolderField(HWND window);

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
