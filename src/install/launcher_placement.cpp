/*
 * Replaces the running executable with a downloaded part file through renames alone. The path from
 * RunningLauncherPath is what the aside path is derived from and what NamesRunningLauncher
 * compares a target with. An empty path means it could not be read, and then no target matches. No
 * state is kept between calls.
 */
#include "install/launcher_placement.h"

#include "install/selection.h"
#include "shared/records.h"
#include "shared/text.h"

#include <windows.h>

#include <vector>

std::wstring RunningLauncherPath() {
    // A path longer than MAX_PATH would come back cut short: grow the buffer until it fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // A truncated result comes back as the full buffer size, so only a smaller length proves
        // the path is whole.
        if (length < buffer.size()) return std::wstring(buffer.data(), length);
        // Doubling from 260 ends at 33280, the last size tried.
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring LauncherAsidePath(const std::wstring& runningLauncher) {
    const size_t separator = runningLauncher.find_last_of(L"\\/");
    const std::wstring folder = separator == std::wstring::npos ? L"." : runningLauncher.substr(0, separator);
    return JoinPath(folder, kLauncherAsideName);
}

bool NamesRunningLauncher(const std::wstring& localPath, const std::wstring& runningLauncher) {
    // Without the empty test, a path whose key is empty, such as ".", would match an unknown
    // launcher.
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
    // Saved before the put-back, whose own failure would overwrite the thread's last error.
    result.error = ::GetLastError();
    // Whatever the failed move may have left at localPath gives way to the launcher that runs.
    if (!::MoveFileExW(asidePath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        result.putBack = false;
        result.putBackError = ::GetLastError();
    }
    return result;
}
