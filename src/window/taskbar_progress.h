#pragma once
// The run's progress on the window's taskbar button, as Windows programs show it (ITaskbarList3).
// User-interface thread only; every call is best effort: without a taskbar nothing is shown.
#include <windows.h>

#include <cstdint>

enum class TaskbarProgress { None, Indeterminate, Normal, Error };

// What the button should show; the taskbar is told only when this differs from what it was last
// told. downloaded and total count for Normal only.
void ShowTaskbarProgress(TaskbarProgress state, int64_t downloaded = 0, int64_t total = 0);
// A running download as the button shows it: indeterminate until the total is known, then
// downloaded/total.
void ShowTaskbarDownload(int64_t downloaded, int64_t total);

// The "TaskbarButtonCreated" message: the taskbar (re)made the window's button, after Explorer
// started again for example; the button then shows nothing until told once more.
bool IsTaskbarButtonCreated(UINT message);
LRESULT OnTaskbarButtonCreated();
