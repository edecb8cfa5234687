#include "install/disk_flush.h"

bool FlushToDisk(HANDLE file) { return ::FlushFileBuffers(file) != FALSE; }
