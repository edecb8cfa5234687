// Test helper: reads a ".lnk" file back through the platform's shell-link object and prints what
// it holds as JSON (UTF-8), the way the shell sees the shortcut.
// usage: read_shortcut.exe <path.lnk>     exit 0 read, 1 not loadable
#include "owners.h"

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

std::string Json(const std::wstring& text) {
    std::string out = "\"";
    for (char c : Utf8(text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int exitCode = 1;
    {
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
            const std::string out = "{\"target\": " + Json(target) + ", \"workingDirectory\": " + Json(directory) +
                                    ", \"description\": " + Json(description) + ", \"iconLocation\": " + Json(icon) +
                                    ", \"iconIndex\": " + std::to_string(iconIndex) + ", \"arguments\": " +
                                    Json(arguments) + ", \"showCommand\": " + std::to_string(showCommand) +
                                    ", \"hotkey\": " + std::to_string(hotkey) + "}\n";
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
            exitCode = 0;
        }
    }
    CoUninitialize();
    return exitCode;
}
