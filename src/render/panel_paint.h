#pragma once
#include "shared/gdiplus_include.h"

// The lower half of the scene: the install panel or the update headline, the progress bar and
// the status line, drawn from InstallState.
void PaintInstallPanel(Gdiplus::Graphics& surface);
void PaintStatusHeadline(Gdiplus::Graphics& surface);
void PaintProgressBar(Gdiplus::Graphics& surface);
void PaintStatusLine(Gdiplus::Graphics& surface);
