// Test helper: reads a ".lnk" file back through the platform's shell-link object and prints what
// it holds as JSON (UTF-8), the way the shell sees the shortcut.
// usage: read_shortcut.exe <path.lnk>     exit 0 read, 1 not loadable
#include "shared/owners.h"

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

#include "tool_support.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    const ComApartment apartment;  // declared first: the interfaces below are released before it ends
    ComPtr<IShellLinkW> link;
    ComPtr<IPersistFile> file;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid())) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, file.putVoid())) &&
        SUCCEEDED(file->Load(argv[1], STGM_READ))) {
        wchar_t target[MAX_PATH] = {}, directory[MAX_PATH] = {}, description[MAX_PATH] = {};
        wchar_t icon[MAX_PATH] = {}, arguments[MAX_PATH] = {};
        int iconIndex = -1, showCommand = 0;
        WORD hotkey = 0;
        link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
        link->GetWorkingDirectory(directory, MAX_PATH);
        link->GetDescription(description, MAX_PATH);
        link->GetIconLocation(icon, MAX_PATH, &iconIndex);
        link->GetArguments(arguments, MAX_PATH);
        link->GetShowCmd(&showCommand);
        link->GetHotkey(&hotkey);
        const std::string out = "{\"target\": " + JsonString(target) + ", \"workingDirectory\": " + JsonString(directory) +
                                ", \"description\": " + JsonString(description) + ", \"iconLocation\": " + JsonString(icon) +
                                ", \"iconIndex\": " + std::to_string(iconIndex) + ", \"arguments\": " +
                                JsonString(arguments) + ", \"showCommand\": " + std::to_string(showCommand) +
                                ", \"hotkey\": " + std::to_string(hotkey) + "}\n";
        WriteStdout(out);
        return 0;
    }
    return 1;
}
