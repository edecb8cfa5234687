#include "finish/self_copy.h"

#include "shared/records.h"
#include "shared/text.h"

#include <windows.h>

void CopyLauncherToInstallDir() {
    wchar_t source[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, source, MAX_PATH);
    const std::wstring target = JoinPath(installDir, kLauncherCopyName);
    if (EqualIgnoringAsciiCase(source, target)) return;
    ::CopyFileW(source, target.c_str(), FALSE);
}
