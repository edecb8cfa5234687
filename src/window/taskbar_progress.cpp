#include "window/taskbar_progress.h"

#include "shared/owners.h"
#include "shared/records.h"

#include <shobjidl.h>

namespace {

struct ShownProgress {
    TaskbarProgress state = TaskbarProgress::None;
    int64_t downloaded = 0;
    int64_t total = 0;
    bool operator==(const ShownProgress&) const = default;
};

// The taskbar's object is made on first use, not at start-up: the first frame does not need it,
// and most runs in update mode have ended before a person looks at the taskbar.
ComPtr<ITaskbarList3>& Taskbar() {
    static ComPtr<ITaskbarList3>& taskbar = *new ComPtr<ITaskbarList3>();
    return taskbar;
}

ShownProgress wanted;  // what the button should show
ShownProgress told;    // what the taskbar was last told
bool everTold = false;

bool EnsureTaskbar() {
    ComPtr<ITaskbarList3>& taskbar = Taskbar();
    if (taskbar) return true;
    if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                  taskbar.putVoid())) ||
        !taskbar) {
        taskbar.reset();
        return false;
    }
    if (FAILED(taskbar->HrInit())) {
        taskbar.reset();
        return false;
    }
    return true;
}

TBPFLAG FlagFor(TaskbarProgress state) {
    switch (state) {
        case TaskbarProgress::Indeterminate: return TBPF_INDETERMINATE;
        case TaskbarProgress::Normal: return TBPF_NORMAL;
        case TaskbarProgress::Error: return TBPF_ERROR;
        case TaskbarProgress::None: break;
    }
    return TBPF_NOPROGRESS;
}

// Tells the taskbar what changed since it was last told; fresh tells it everything.
void Tell(bool fresh) {
    if (!fresh && everTold && wanted == told) return;
    // A button that has never shown anything already shows nothing.
    if (!everTold && wanted.state == TaskbarProgress::None) return;
    // A window not shown yet has no button; what it should show is told at the next change or
    // tick once it has one.
    const HWND window = uiState.mainWindow;
    if (!window || !::IsWindowVisible(window) || !EnsureTaskbar()) return;
    ITaskbarList3* taskbar = Taskbar().get();
    const bool stateChanged = fresh || !everTold || wanted.state != told.state;
    // Normal state shows the value: set it before the state, so the bar never shows a stale one,
    // and only when it is not the one the taskbar holds already (a change of state alone keeps it;
    // the states without a value were told as 0 of 0, which no Normal value is).
    // The error state keeps the value it had.
    if (wanted.state == TaskbarProgress::Normal &&
        (fresh || !everTold || wanted.downloaded != told.downloaded || wanted.total != told.total)) {
        taskbar->SetProgressValue(window, static_cast<ULONGLONG>(wanted.downloaded),
                                  static_cast<ULONGLONG>(wanted.total));
    }
    if (stateChanged) taskbar->SetProgressState(window, FlagFor(wanted.state));
    told = wanted;
    everTold = true;
}

}  // namespace

void ShowTaskbarProgress(TaskbarProgress state, int64_t downloaded, int64_t total) {
    wanted.state = state;
    if (state == TaskbarProgress::Normal) {
        wanted.total = total > 0 ? total : 0;
        wanted.downloaded = downloaded < 0 ? 0 : downloaded > wanted.total ? wanted.total : downloaded;
    } else if (state != TaskbarProgress::Error) {
        wanted.downloaded = wanted.total = 0;
    }
    Tell(false);
}

void ShowTaskbarDownload(int64_t downloaded, int64_t total) {
    if (total <= 0) {
        ShowTaskbarProgress(TaskbarProgress::Indeterminate);
    } else {
        ShowTaskbarProgress(TaskbarProgress::Normal, downloaded, total);
    }
}

bool IsTaskbarButtonCreated(UINT message) {
    static const UINT created = ::RegisterWindowMessageW(L"TaskbarButtonCreated");
    return created != 0 && message == created;
}

LRESULT OnTaskbarButtonCreated() {
    // A new taskbar (Explorer restarted) knows nothing of the old one's objects or of this button.
    Taskbar().reset();
    if (everTold || wanted.state != TaskbarProgress::None) Tell(true);
    return 0;
}
