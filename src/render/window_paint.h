#pragma once
#include <windows.h>

// Draws the whole client area through one off-screen buffer.
void PaintWindow(HWND window);
