#include "install/wire/disk_flush.h"

bool FlushToDisk(HANDLE file, FetchReport& report) {
    if (::FlushFileBuffers(file)) return true;
    return FailCall(report, FetchFailure::LocalFile, L"FlushFileBuffers", ::GetLastError());
}
