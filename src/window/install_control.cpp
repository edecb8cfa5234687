#include "window/install_control.h"

#include "finish/client_launch.h"
#include "finish/self_copy.h"
#include "finish/shortcuts.h"
#include "install/install_state.h"
#include "install/install_worker.h"
#include "install/run_texts.h"
#include "shared/records.h"

namespace {

constexpr UINT kPollPeriodMs = 100;
constexpr DWORD kWorkerExitWaitMs = 2000;

void InvalidateWhole() { ::InvalidateRect(uiState.mainWindow, nullptr, FALSE); }

// A run that could not even start ends like any failed run: the user sees why and may retry.
void FailRunBeforeWorker() {
    SetErrorText(kRunStartFailed);
    FinishRun(RunResult::Failed);
}

void FinishSucceededRun() {
    if (launchOptions.runMode == RunMode::InstallMode) {
        CopyLauncherToInstallDir();
        if (!launchOptions.dirFromCommandLine) CreateShortcuts();
    }
    LaunchClient();
    ::DestroyWindow(uiState.mainWindow);
}

void FinishFailedRun() {
    const std::wstring& text = installState.errorText.empty() ? std::wstring(kDownloadFailedFallback)
                                                              : installState.errorText;
    ::MessageBoxW(uiState.mainWindow, text.c_str(), kMessageTitle, MB_OK | MB_ICONERROR);
    ResetAfterFailure(kStatusRetry);
    uiState.hoverZone = HitZone::None;
    if (uiState.folderEdit) {
        ::ShowWindow(uiState.folderEdit, SW_SHOW);
        ::EnableWindow(uiState.folderEdit, TRUE);
    }
    InvalidateWhole();
}

}  // namespace

void StartInstall() {
    if (installState.busy) return;
    BeginRun(kStatusFetchingList);
    if (uiState.folderEdit) ::EnableWindow(uiState.folderEdit, FALSE);
    uiState.hoverZone = HitZone::None;
    InvalidateWhole();
    // The timer comes first so that a worker which cannot be created is still noticed and
    // reported by PollInstall instead of leaving the window busy for ever.
    if (!::SetTimer(uiState.mainWindow, kPollTimerId, kPollPeriodMs, nullptr)) {
        FailRunBeforeWorker();
        PollInstall();
        return;
    }
    installState.workerThread.reset(::CreateThread(nullptr, 0, InstallWorker, nullptr, 0, nullptr));
    if (!installState.workerThread) FailRunBeforeWorker();
}

void PollInstall() {
    const RunResult result = LoadResult();
    if (result == RunResult::None) {
        InvalidateWhole();
        return;
    }
    ::KillTimer(uiState.mainWindow, kPollTimerId);
    if (installState.workerThread) {
        ::WaitForSingleObject(installState.workerThread.get(), kWorkerExitWaitMs);
        installState.workerThread.reset();
    }
    if (result == RunResult::Succeeded) {
        FinishSucceededRun();
    } else {
        FinishFailedRun();
    }
}
