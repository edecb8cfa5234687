#pragma once

// "Orvex.lnk" on the desktop and in the start-menu programs folder, both starting the launcher
// copy in InstallDir. Every failure is silent and skips only that one shortcut.
void CreateShortcuts();
