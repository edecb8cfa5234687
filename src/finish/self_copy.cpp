#include "finish/self_copy.h"

#include "shared/records.h"
#include "shared/text.h"

#include <windows.h>

bool ShouldCopyLauncher(const std::wstring& runningLauncher, const std::wstring& target, bool releaseLauncherInPlace) {
    return !releaseLauncherInPlace && !EqualIgnoringAsciiCase(runningLauncher, target);
}

void CopyLauncherToInstallDir(bool releaseLauncherInPlace) {
    const std::wstring source = RunningModulePath();
    const std::wstring target = JoinPath(installDir, kLauncherCopyName);
    if (!ShouldCopyLauncher(source, target, releaseLauncherInPlace)) return;
    ::CopyFileW(source.c_str(), target.c_str(), FALSE);
}
