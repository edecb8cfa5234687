#pragma once
// Making a written file's bytes durable before it takes the place of another.
#include "install/wire/fetch_types.h"

#include <windows.h>

// Asks the system to write the file's data to the disk (FlushFileBuffers) and waits until it has.
// A part file moved into place without it can, after a power cut, keep its full size with zeros
// (or stale blocks) where the bytes were: a selection by size would never fetch it again, and the
// install record would vouch for bytes that never reached the disk. A failed flush fails the fetch
// as a local file error. Alone in its unit: the benchmark's launcher without the flush links its
// own definition in its place.
bool FlushToDisk(HANDLE file, FetchReport& report);
