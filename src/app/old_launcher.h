#pragma once
// The copy a self-update left beside the launcher: see kLauncherAsideName.
#include <string>

// Deletes exeDirectory's "Orvex-Launcher.exe.old", quietly: a copy still in use (the launcher that
// set it aside has not ended yet) stays for the next start, and the run goes on either way.
void RemoveOldLauncherCopy(const std::wstring& exeDirectory);
