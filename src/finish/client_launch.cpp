#include "finish/client_launch.h"

#include "shared/records.h"
#include "shared/text.h"

#include <shellapi.h>

void LaunchClient(bool mayStart) {
    if (launchOptions.noExec) return;
    const std::wstring clientPath = JoinPath(installDir, kClientExeName);
    if (!mayStart || !IsExistingFile(clientPath)) {
        ::MessageBoxW(uiState.mainWindow, mayStart ? kClientMissing : kClientNotListed, kMessageTitle,
                      MB_OK | MB_ICONERROR);
        return;
    }
    ::ShellExecuteW(nullptr, L"open", clientPath.c_str(), nullptr, installDir.c_str(), SW_SHOWNORMAL);
}
