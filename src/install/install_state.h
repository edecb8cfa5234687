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
void SetTotalBytes(int64_t total);
// The counters start again from 0 of total: the files checked, then the files downloaded.
void StartCounting(int64_t total);
void AddDownloadedBytes(int64_t n);
void FinishRun(RunResult result);
RunResult LoadResult();
