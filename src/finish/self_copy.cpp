#include "finish/self_copy.h"

#include "app/launch_options.h"

#include <windows.h>

namespace {
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
}  // namespace

bool EqualIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

void CopyLauncherToInstallDir() {
    wchar_t source[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, source, MAX_PATH);
    const std::wstring target = JoinPath(installDir, kLauncherCopyName);
    if (EqualIgnoringAsciiCase(source, target)) return;
    ::CopyFileW(source, target.c_str(), FALSE);
}
