#include "window/install_control.h"

#include "finish/client_launch.h"
#include "finish/self_copy.h"
#include "finish/shortcuts.h"
#include "install/install_state.h"
#include "install/install_worker.h"
#include "install/run_texts.h"
#include "render/panel_paint.h"
#include "render/window_paint.h"
#include "shared/records.h"
#include "window/accessible.h"
#include "window/keyboard.h"
#include "window/taskbar_progress.h"

#include <optional>

namespace {

constexpr UINT kPollPeriodMs = 100;
constexpr DWORD kWorkerExitWaitMs = 2000;

// The progress a tick last asked the window to show (UI thread only); none before a run's first tick.
std::optional<ProgressPicture> requestedProgress;

// While a run moves on, only the progress area changes: a tick repaints it alone, and only when
// its picture would change. Each repaint costs the window a round of wineserver requests, which
// the worker's transfer shares.
void ShowProgress() {
    const ProgressCounts counts = ReadProgress();
    ShowTaskbarDownload(counts.downloaded, counts.total);
    ProgressPicture now = ProgressPictureFor(counts);
    if (requestedProgress == now) return;
    requestedProgress = std::move(now);
    const RECT area = ProgressArea();
    ::InvalidateRect(uiState.mainWindow, &area, FALSE);
    AnnounceRunChanges();
}

// A run that could not even start ends like any failed run: the user sees why and may retry.
void FailRunBeforeWorker() {
    SetErrorText(kRunStartFailed);
    FinishRun(RunResult::Failed);
}

void FinishSucceededRun() {
    ShowTaskbarProgress(TaskbarProgress::None);
    if (launchOptions.runMode == RunMode::InstallMode) {
        CopyLauncherToInstallDir(installState.launcherFromRelease);
        if (!launchOptions.dirFromCommandLine) CreateShortcuts();
    }
    LaunchClient(installState.clientMayStart);
    ::DestroyWindow(uiState.mainWindow);
}

void FinishFailedRun() {
    const std::wstring& text = installState.errorText.empty() ? std::wstring(kDownloadFailedFallback)
                                                              : installState.errorText;
    ShowTaskbarProgress(TaskbarProgress::Error);
    ::MessageBoxW(uiState.mainWindow, text.c_str(), kMessageTitle, MB_OK | MB_ICONERROR);
    ShowTaskbarProgress(TaskbarProgress::None);
    ResetAfterFailure(kStatusRetry);
    uiState.hoverZone = HitZone::None;
    if (uiState.folderEdit) {
        ::ShowWindow(uiState.folderEdit, SW_SHOW);
        ::EnableWindow(uiState.folderEdit, TRUE);
    }
    InvalidateWhole(uiState.mainWindow);
    AnnounceRunChanges();
    // After the message, the keyboard is back in the field, to change the folder or try again.
    if (launchOptions.runMode == RunMode::InstallMode) MoveFocusTo(FocusStop::Field);
}

}  // namespace

void StartInstall() {
    if (installState.busy) return;
    BeginRun(kStatusFetchingList);
    ShowTaskbarProgress(TaskbarProgress::Indeterminate);  // nothing to count before the manifest
    requestedProgress.reset();
    // The field and the two buttons are inert now: a focus on them moves to the close button, the
    // one thing left to press (and a disabled field would leave the keyboard nowhere).
    const FocusStop focus = CurrentFocusStop();
    if (focus == FocusStop::Field || focus == FocusStop::Browse || focus == FocusStop::Install) {
        MoveFocusTo(FocusStop::Close);
    }
    if (uiState.folderEdit) ::EnableWindow(uiState.folderEdit, FALSE);
    uiState.hoverZone = HitZone::None;
    InvalidateWhole(uiState.mainWindow);
    AnnounceRunChanges();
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
        ShowProgress();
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
