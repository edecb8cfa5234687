/*
 * Compares the running module's path with the launcher's place in installDir and, when they differ
 * and the release put none there, copies the file over whatever holds that name.
 */
#include "finish/self_copy.h"

#include "shared/records.h"
#include "shared/text.h"

#include <windows.h>

bool ShouldCopyLauncher(const std::wstring& runningLauncher, const std::wstring& target, bool releaseLauncherInPlace) {
    return !releaseLauncherInPlace && !EqualIgnoringAsciiCase(runningLauncher, target);
}

void CopyLauncherToInstallDir(bool releaseLauncherInPlace) {
    wchar_t source[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, source, MAX_PATH);
    const std::wstring target = JoinPath(installDir, kLauncherCopyName);
    if (!ShouldCopyLauncher(source, target, releaseLauncherInPlace)) return;
    ::CopyFileW(source, target.c_str(), FALSE);
}
