/*
 * Tries the delete outright and judges the result afterwards, with no existence check before it;
 * every outcome except a missing copy is logged.
 */
#include "app/old_launcher.h"

#include "app/log.h"
#include "shared/records.h"
#include "shared/text.h"

#include <windows.h>

void RemoveOldLauncherCopy(const std::wstring& exeDirectory) {
    const std::wstring path = JoinPath(exeDirectory, kLauncherAsideName);
    if (::DeleteFileW(path.c_str())) {
        WriteLog(L"old launcher removed %s", path.c_str());
        return;
    }
    // Read before WriteLog, whose own system calls can overwrite it.
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;  // the usual start
    WriteLog(L"old launcher kept %s err=%lu", path.c_str(), static_cast<unsigned long>(error));
}
