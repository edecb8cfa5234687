#pragma once
// A manifest entry that names the running launcher's own file. Windows refuses to replace or
// delete a running image (error 5) but lets it be renamed, so such an entry is placed by renaming
// the running image aside first; the release's launcher takes over at the next start, which
// deletes the copy set aside.
#include <cstdint>
#include <string>
#include <string_view>

// Where the running launcher's image goes while the release's launcher takes its name:
// "Orvex-Launcher.exe.old" in the running launcher's folder, whatever the launcher's own name.
std::wstring LauncherAsidePath(const std::wstring& runningLauncher);
// Whether localPath names the running launcher's file, compared as two manifest entries that name
// one local file are (LocalFileKey).
bool NamesRunningLauncher(const std::wstring& localPath, const std::wstring& runningLauncher);

// Whether header (a file's first bytes) begins a program the running launcher may hand over to:
// "MZ", "PE\0\0" where the DOS header points, the given machine, PE32+ and the Windows GUI
// subsystem. Anything else (an error page served with its right hash, a console tool, a build for
// another processor) would leave the shortcuts with a launcher that cannot start.
bool IsLauncherImageHeader(std::string_view header, uint16_t machine);
// The same for the file at path, against the running launcher's own machine.
bool IsLauncherOfOwnKind(const std::wstring& path);

struct LauncherPlacement {
    const wchar_t* failedStep = nullptr;  // "set-aside" or "place"; none when the launcher is placed
    unsigned long error = 0;              // of the move that failed
    bool putBack = true;                  // false when the image set aside could not get its name back
    unsigned long putBackError = 0;
    bool copiedBack = false;              // when the put-back failed: the image set aside was copied to localPath
    unsigned long copyBackError = 0;
};

// Renames the running image at localPath to asidePath (over an older copy there), then moves the
// part file to localPath; when that move fails, the image is renamed back, so that a failed
// placement leaves the running launcher under its name; should that rename fail too, the image set
// aside is copied there (a running image can be read), so that the shortcuts still find a launcher.
// The part file is the caller's.
LauncherPlacement PlaceOverRunningLauncher(const std::wstring& partPath, const std::wstring& localPath,
                                           const std::wstring& asidePath);
