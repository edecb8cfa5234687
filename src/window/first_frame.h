#pragma once
// The window's first frame, painted on a thread of its own while the main thread makes the window:
// the fonts, the pictures and the scene for the screen's scale are ready when the window first
// paints, which then only copies the frame.
#include "shared/records.h"

// Begins it for the run mode and the window's scale; needs GDI+ started and the process's DPI
// awareness set, and the folder field prepared in install mode (whose first frame it draws, if
// it can). Nothing else may touch the scale, the layout, the fonts, the pictures, the paint cache
// or the field's first frame until FinishFirstFrame has returned.
void StartFirstFrame(RunMode mode, double scale);
// Waits for the thread, if one was started. Returns the scale it painted for, or 0 when it did not
// run (the caller then makes the fonts and pictures itself).
double FinishFirstFrame();
