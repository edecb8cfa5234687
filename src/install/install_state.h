#pragma once
// The one record through which the window and the install worker talk about a run.
#include "shared/owners.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

enum class RunResult : int32_t { None = 0, Succeeded = 1, Failed = -1 };

struct InstallState {
    bool busy = false;                            // UI thread only
    std::atomic<int32_t> resultCode{0};           // the worker's last write (release)
    std::atomic<int64_t> downloadedBytes{0};
    std::atomic<int64_t> totalBytes{0};
    std::wstring statusText;                      // guarded by statusLock
    std::wstring errorText;                       // written before resultCode, read after it
    bool clientMayStart = true;                   // written before resultCode, read after it
    // The install folder holds the release's own Orvex-Launcher.exe, placed by the run or known by
    // its hash, which the self-copy then leaves alone.
    bool launcherFromRelease = false;             // written before resultCode, read after it
    CriticalSection statusLock;
    UniqueHandle workerThread;                    // UI thread only
};

// Never destroyed: a worker may still run while the process ends.
extern InstallState& installState;

void BeginRun(const std::wstring& initialStatus);
void ResetAfterFailure(const std::wstring& status);
void SetStatusText(const std::wstring& text);
std::wstring CopyStatusText();
void SetErrorText(const std::wstring& text);
// The counters start again from 0 of total: the files checked, then the files downloaded.
void StartCounting(int64_t total);
// The total grows (or shrinks) by bytes while the counting goes on, stopping at the ends of the
// 64-bit range: a delta refused, whose file then comes whole. The worker alone writes the total.
void AddToTotalBytes(int64_t bytes);
void AddDownloadedBytes(int64_t n);

// The counters as one read gives them: whatever a tick shows (the bar, its line, the taskbar)
// is drawn from one such pair, so that they agree.
struct ProgressCounts {
    int64_t downloaded = 0;
    int64_t total = 0;
};
ProgressCounts ReadProgress();
void FinishRun(RunResult result);
RunResult LoadResult();
