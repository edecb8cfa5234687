#pragma once
#include <string>

// Whether the self-copy leaves "Orvex-Launcher.exe" in InstallDir: not when the launcher already
// runs from there, nor when the run put the release's own launcher there (releaseLauncherInPlace),
// which is newer than the setup file the player happened to start.
bool ShouldCopyLauncher(const std::wstring& runningLauncher, const std::wstring& target, bool releaseLauncherInPlace);

// Leaves "Orvex-Launcher.exe" in InstallDir, as ShouldCopyLauncher says.
void CopyLauncherToInstallDir(bool releaseLauncherInPlace);
