/*
 * Works out the launcher and client paths once, then writes the same shortcut into two shell
 * folders through COM's shell link object. COM must already be initialised on the calling thread,
 * or no link can be created.
 */
#include "finish/shortcuts.h"

#include "shared/owners.h"
#include "shared/records.h"
#include "shared/text.h"

#include <shlobj.h>
#include <shobjidl.h>

namespace {

constexpr wchar_t kShortcutDescription[] = L"Orvex";

void WriteShortcut(int folderId, const std::wstring& launcherPath, const std::wstring& iconPath) {
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, folderId, nullptr, SHGFP_TYPE_CURRENT, folder))) return;
    const std::wstring shortcutPath = JoinPath(folder, kShortcutName);

    ComPtr<IShellLinkW> link;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid()))) return;
    link->SetPath(launcherPath.c_str());
    link->SetWorkingDirectory(installDir.c_str());
    link->SetDescription(kShortcutDescription);
    if (!iconPath.empty()) link->SetIconLocation(iconPath.c_str(), 0);

    // The same object through its second interface: the link exists only in memory until Save
    // writes it.
    ComPtr<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, file.putVoid()))) return;
    file->Save(shortcutPath.c_str(), TRUE);
}

}  // namespace

void CreateShortcuts() {
    const std::wstring launcherPath = JoinPath(installDir, kLauncherCopyName);
    const std::wstring clientPath = JoinPath(installDir, kClientExeName);
    // The shortcut starts the launcher but wears the client's icon; without a client it falls back
    // to the launcher's.
    const std::wstring iconPath = IsExistingFile(clientPath) ? clientPath : launcherPath;
    WriteShortcut(CSIDL_DESKTOPDIRECTORY, launcherPath, iconPath);
    WriteShortcut(CSIDL_PROGRAMS, launcherPath, iconPath);
}
