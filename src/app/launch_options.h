#pragma once
// Start-up decisions: the command line, the run mode and the install directory.
#include "shared/records.h"

#include <functional>
#include <string>
#include <vector>

// What the command line says, before the run mode is known.
struct CommandLineOptions {
    bool noExec = false;
    bool verify = false;
    bool dirFromCommandLine = false;
    std::wstring dirValue;  // the argument after "--dir", verbatim; empty when none was given
};

// args[0] is the program path; options are looked for from args[1] on.
CommandLineOptions ParseCommandLine(const std::vector<std::wstring>& args);
// The process's own arguments (CommandLineToArgvW); empty when the split fails.
std::vector<std::wstring> ProcessArguments();

// The directory part of a module path: everything before the last '\' or '/', or "." when
// there is none.
std::wstring ExeDirectoryFromPath(const std::wstring& modulePath);
std::wstring ExeDirectory();

using FileProbe = std::function<bool(const std::wstring&)>;
RunMode DecideRunMode(const std::wstring& exeDirectory, const FileProbe& isFile);

// localAppData is empty when the folder could not be obtained.
std::wstring ChooseInstallDir(RunMode mode, const std::wstring& dirValue,
                              const std::wstring& exeDirectory, const std::wstring& localAppData);
std::wstring LocalAppDataFolder();
