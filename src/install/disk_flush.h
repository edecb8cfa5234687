#pragma once
// Making a written file's bytes durable before it takes the place of another.
#include <windows.h>

// Asks the system to write the file's data to the disk (FlushFileBuffers) and waits until it has.
// A part file moved into place without it can, after a power cut, keep its full size with zeros
// where the bytes were, and a selection by size would never fetch it again. False with the
// platform's error in GetLastError when the flush failed. Alone in its unit: the benchmark's
// launcher without the flush links its own definition in its place.
bool FlushToDisk(HANDLE file);
