#pragma once
#include <string>

// Character by character, A-Z matching a-z and nothing else folded (Cyrillic case counts).
bool EqualIgnoringAsciiCase(const std::wstring& a, const std::wstring& b);
// Leaves "Orvex-Launcher.exe" in InstallDir unless the launcher already runs from there.
void CopyLauncherToInstallDir();
