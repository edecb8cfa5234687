#pragma once
#include <string>

inline constexpr wchar_t kFolderDialogTitle[] = L"Выберите папку для установки Orvex";

// The text proposed for a chosen folder: "\Orvex" appended unless its last component already is
// "Orvex" (ASCII case ignored). A drive root such as "C:\" gives "C:\Orvex", one separator.
std::wstring ProposeInstallDir(const std::wstring& chosen);
// Shows the folder dialog and puts the proposal into the folder field; InstallDir is untouched.
void BrowseForInstallDir();
