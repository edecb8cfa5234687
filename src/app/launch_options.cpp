#include "app/launch_options.h"

#include "shared/owners.h"
#include "shared/text.h"

#include <shellapi.h>
#include <shlobj.h>

CommandLineOptions ParseCommandLine(const std::vector<std::wstring>& args) {
    CommandLineOptions options;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == L"--noexec") {
            options.noExec = true;
        } else if (args[i] == L"--verify") {
            options.verify = true;
        } else if (args[i] == L"--dir" && i + 1 < args.size()) {
            // Reached only when a value follows: a trailing "--dir" is ignored like an unknown
            // option, and the last of several wins.
            options.dirValue = args[i + 1];
            options.dirFromCommandLine = true;
            ++i;  // the value is never examined as an option
        }
    }
    return options;
}

std::vector<std::wstring> ProcessArguments() {
    std::vector<std::wstring> args;
    int count = 0;
    // The strings lie in the same block as the array, so they are copied out before argv releases
    // it.
    UniqueLocal argv(reinterpret_cast<HLOCAL>(::CommandLineToArgvW(::GetCommandLineW(), &count)));
    if (!argv) return args;
    auto* strings = static_cast<LPWSTR*>(argv.get());
    for (int i = 0; i < count; ++i) args.emplace_back(strings[i]);
    return args;
}

std::wstring ExeDirectoryFromPath(const std::wstring& modulePath) {
    return ParentFolder(modulePath);
}

std::wstring ExeDirectory() {
    return ExeDirectoryFromPath(RunningModulePath());
}

RunMode DecideRunMode(const std::wstring& exeDirectory, const FileProbe& isFile) {
    const bool uiMarker = isFile(exeDirectory + L"\\ui\\ui.pak") || isFile(exeDirectory + L"\\ui\\index.html");
    // Update mode needs both a UI file and the client beside the launcher; with either missing,
    // the run is an install.
    if (!uiMarker) return RunMode::InstallMode;
    return isFile(JoinPath(exeDirectory, kClientExeName)) ? RunMode::UpdateMode : RunMode::InstallMode;
}

std::wstring ChooseInstallDir(RunMode mode, const std::wstring& dirValue,
                              const std::wstring& exeDirectory, const std::wstring& localAppData) {
    // An update stays where the client already is, so "--dir" has no effect on it.
    if (mode == RunMode::UpdateMode) return exeDirectory;
    if (!dirValue.empty()) return dirValue;
    if (!localAppData.empty()) return localAppData + L"\\Programs\\Orvex";
    return exeDirectory + L"\\Orvex";
}

std::wstring LocalAppDataFolder() {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
    return path;
}
