#pragma once
#include <string>

// Leaves "Orvex-Launcher.exe" in InstallDir unless the launcher already runs from there.
void CopyLauncherToInstallDir();
