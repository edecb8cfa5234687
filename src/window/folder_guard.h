#pragma once
// One launcher per install folder. Two launchers on one folder would download into the same part
// files, and the second would fail with a sharing violation that reads like a disk fault; a second
// start for a folder brings the launcher already on it to the front instead. The guard is a named
// mutex, owned by the launcher on the folder: the system lets go of it when that process ends,
// however it ends, so no stale lock is ever left behind.
#include <windows.h>

#include <string>

// The folder as the guard knows it: the full path (separators, "." and ".." resolved), each
// existing part by its long name, upper case, no trailing backslash.
std::wstring NormalisedFolder(const std::wstring& folder);
// Pure: the name of the guard's mutex for a normalised folder (the folder itself, or a hash of it
// where it would not fit a kernel object's name).
std::wstring FolderGuardName(const std::wstring& normalisedFolder);

// Takes the guard for folder, giving up the one for another folder this launcher held. False when
// another launcher holds it: that launcher has then been asked to come to the front (restored if
// minimized), and this one is to end. True also where no guard can be made at all.
bool GuardFolder(const std::wstring& folder);
// Makes the main window the one a second start for the guarded folder brings to the front.
void PublishGuardedWindow(HWND window);

// The message a second start posts to the launcher that holds the folder.
bool IsComeForwardMessage(UINT message);
void OnComeForward(HWND window);
