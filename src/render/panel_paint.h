#pragma once
#include "install/install_state.h"
#include "shared/gdiplus_include.h"

#include <windows.h>

#include <string>

// What the progress area shows, from one read of InstallState's status text and counters, so
// that a frame's headline, bar and line agree: two equal pictures paint the same pixels there.
struct ProgressPicture {
    std::wstring headline;    // the status text, as the update-mode headline shows it
    std::wstring statusLine;  // the status line with its megabyte figures
    float fillWidth = 0;      // the progress fill's width exactly as it is drawn, in device pixels
    bool operator==(const ProgressPicture&) const = default;
};
ProgressPicture CurrentProgressPicture();
// The same from counters already read, as a tick that shows them on the taskbar too read them.
ProgressPicture ProgressPictureFor(const ProgressCounts& counts);

// The texts the panel draws, as a screen reader is to name them.
const wchar_t* InstallButtonLabel(bool busy);  // "УСТАНОВИТЬ", or "УСТАНОВКА КЛИЕНТА..." while a run is busy
const wchar_t* BrowseButtonLabel();            // "Обзор…"
const wchar_t* FolderCaption();                // "Папка установки"

// The lower half of the scene: the install panel or the update headline, the progress bar and
// the status line. The panel is drawn from InstallState, the rest from one progress picture.
void PaintInstallPanel(Gdiplus::Graphics& surface);
void PaintStatusHeadline(Gdiplus::Graphics& surface, const ProgressPicture& progress);
void PaintProgressBar(Gdiplus::Graphics& surface, const ProgressPicture& progress);
void PaintStatusLine(Gdiplus::Graphics& surface, const ProgressPicture& progress);

// The part of the client area that a run's progress changes: the progress bar, the status line
// and (in update mode) the headline, with a margin for their smoothed edges. No other pixel
// depends on InstallState's texts and counters.
RECT ProgressArea();
