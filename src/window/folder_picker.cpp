/*
 * Shows the system folder dialog and puts the chosen folder, extended by the program's own folder
 * name where needed, into the edit field.
 */
#include "window/folder_picker.h"

#include "shared/owners.h"
#include "shared/records.h"
#include "shared/text.h"

#include <shlobj.h>

namespace {
constexpr wchar_t kFolderName[] = L"Orvex";
}

std::wstring ProposeInstallDir(const std::wstring& chosen) {
    if (chosen.empty()) return chosen;
    const size_t separator = chosen.find_last_of(L'\\');
    if (separator == std::wstring::npos) return chosen;
    // "D:\Games\orvex" stays as it is, while "D:\Games" becomes "D:\Games\Orvex" below.
    if (EqualIgnoringAsciiCase(chosen.substr(separator + 1), kFolderName)) return chosen;
    // A drive root already ends with its separator; the proposal keeps a single one.
    if (separator + 1 == chosen.size()) return chosen + kFolderName;
    return chosen + L"\\" + kFolderName;
}

void BrowseForInstallDir() {
    BROWSEINFOW info{};
    info.hwndOwner = uiState.mainWindow;
    info.lpszTitle = kFolderDialogTitle;
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    UniqueTaskMem itemList(::SHBrowseForFolderW(&info));
    // Cancelling the dialog gives null, and the field keeps its text.
    if (!itemList) return;
    wchar_t path[MAX_PATH] = {};
    // Fails for an item that has no file system path, again leaving the field alone.
    if (!::SHGetPathFromIDListW(static_cast<PCIDLIST_ABSOLUTE>(itemList.get()), path)) return;
    if (uiState.folderEdit) ::SetWindowTextW(uiState.folderEdit, ProposeInstallDir(path).c_str());
}
