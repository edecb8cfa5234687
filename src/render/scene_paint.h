#pragma once
// The scene on any GDI+ surface, drawn from the current state (run mode, uiScale, layoutMetrics,
// hover zone, fonts, pictures, InstallState). It is drawn in two steps, so that a window may keep
// the first one and repaint only the second: the backdrop, which stays the same from paint to
// paint, and the live parts over it.
#include "shared/gdiplus_include.h"
#include "shared/records.h"

// The drawn button (close, browse, install) that shows the keyboard focus cue, or None. The window
// sets it only while the keyboard has the focus on that button and its keyboard cues are shown,
// which they are only once a key has been used: a mouse user's window never draws one.
extern HitZone& focusCue;

// Smoothing and text rendering as every step expects them.
void PrepareSurface(Gdiplus::Graphics& surface);

// Background, accent line, border, brand (or the fallback title and badge); with the install
// panel as well while a run is busy, when it cannot change. The close button is left out: its
// look follows the pointer. The close button and the brand never overlap, so drawing the brand
// before it gives the same pixels.
void PaintBackdrop(Gdiplus::Graphics& surface, int width, int height, bool withInstallPanel);

// The close button, the install panel (unless the backdrop holds it) or the update headline, the
// progress bar and the status line; the last three from one progress picture.
void PaintLiveParts(Gdiplus::Graphics& surface, bool installPanelInBackdrop);

// The whole scene onto a surface of width x height device pixels: the two steps one after the other.
void PaintScene(Gdiplus::Graphics& surface, int width, int height);
