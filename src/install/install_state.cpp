#include "install/install_state.h"

#include "install/selection.h"

InstallState& installState = *new InstallState();

void BeginRun(const std::wstring& initialStatus) {
    installState.resultCode.store(static_cast<int32_t>(RunResult::None));
    installState.busy = true;
    installState.downloadedBytes.store(0);
    installState.totalBytes.store(0);
    installState.errorText.clear();
    installState.clientMayStart = true;
    installState.launcherFromRelease = false;
    SetStatusText(initialStatus);
}

void ResetAfterFailure(const std::wstring& status) {
    installState.resultCode.store(static_cast<int32_t>(RunResult::None));
    installState.busy = false;
    installState.downloadedBytes.store(0);
    installState.totalBytes.store(0);
    SetStatusText(status);
}

void SetStatusText(const std::wstring& text) {
    // Copy outside the lock so that no allocation happens while the other thread waits.
    std::wstring copy = text;
    ScopedLock lock(installState.statusLock);
    installState.statusText.swap(copy);
}

std::wstring CopyStatusText() {
    ScopedLock lock(installState.statusLock);
    return installState.statusText;
}

void SetErrorText(const std::wstring& text) { installState.errorText = text; }

void AddToTotalBytes(int64_t bytes) { installState.totalBytes.store(AddSizes(installState.totalBytes.load(), bytes)); }

void StartCounting(int64_t total) {
    // A frame between the two stores shows nothing done of the old total, never more than all of the new.
    installState.downloadedBytes.store(0);
    installState.totalBytes.store(total);
}

void AddDownloadedBytes(int64_t n) { installState.downloadedBytes.fetch_add(n); }

ProgressCounts ReadProgress() {
    return ProgressCounts{installState.downloadedBytes.load(), installState.totalBytes.load()};
}

void FinishRun(RunResult result) {
    installState.resultCode.store(static_cast<int32_t>(result), std::memory_order_release);
}

RunResult LoadResult() {
    return static_cast<RunResult>(installState.resultCode.load(std::memory_order_acquire));
}
