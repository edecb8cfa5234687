#include "install/launcher_placement.h"

#include "install/selection.h"
#include "shared/records.h"
#include "shared/text.h"

#include <windows.h>


std::wstring LauncherAsidePath(const std::wstring& runningLauncher) {
    return JoinPath(ParentFolder(runningLauncher), kLauncherAsideName);
}

bool NamesRunningLauncher(const std::wstring& localPath, const std::wstring& runningLauncher) {
    return !runningLauncher.empty() && LocalFileKey(localPath) == LocalFileKey(runningLauncher);
}

LauncherPlacement PlaceOverRunningLauncher(const std::wstring& partPath, const std::wstring& localPath,
                                           const std::wstring& asidePath) {
    LauncherPlacement result;
    if (!::MoveFileExW(localPath.c_str(), asidePath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        result.failedStep = L"set-aside";
        result.error = ::GetLastError();
        return result;
    }
    if (::MoveFileExW(partPath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING)) return result;
    result.failedStep = L"place";
    result.error = ::GetLastError();
    // Whatever the failed move may have left at localPath gives way to the launcher that runs.
    if (!::MoveFileExW(asidePath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        result.putBack = false;
        result.putBackError = ::GetLastError();
    }
    return result;
}
