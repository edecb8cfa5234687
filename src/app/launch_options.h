#pragma once
#include <functional>
#include <string>
#include <vector>

enum class RunMode { InstallMode, UpdateMode };

// Written during start-up only; read-only once the window exists.
struct LaunchOptions {
    RunMode runMode = RunMode::InstallMode;
    bool noExec = false;
    bool dirFromCommandLine = false;
};

// What the command line says, before the run mode is known.
struct CommandLineOptions {
    bool noExec = false;
    bool dirFromCommandLine = false;
    std::wstring dirValue;  // the argument after "--dir", verbatim; empty when none was given
};

extern LaunchOptions& launchOptions;
// The directory a run brings up to date. Changed only by an install click while no run is busy.
extern std::wstring& installDir;

inline constexpr wchar_t kClientExeName[] = L"Orvex.exe";
inline constexpr wchar_t kLauncherCopyName[] = L"Orvex-Launcher.exe";
inline constexpr wchar_t kShortcutName[] = L"Orvex.lnk";

// args[0] is the program path; options are looked for from args[1] on.
CommandLineOptions ParseCommandLine(const std::vector<std::wstring>& args);
// The process's own arguments (CommandLineToArgvW); empty when the split fails.
std::vector<std::wstring> ProcessArguments();

// The directory part of a module path: everything before the last '\' or '/', or "." when
// there is none.
std::wstring ExeDirectoryFromPath(const std::wstring& modulePath);
std::wstring ExeDirectory();

// True when the path exists and is not a directory.
bool IsExistingFile(const std::wstring& path);
using FileProbe = std::function<bool(const std::wstring&)>;
RunMode DecideRunMode(const std::wstring& exeDirectory, const FileProbe& isFile);

// localAppData is empty when the folder could not be obtained.
std::wstring ChooseInstallDir(RunMode mode, const std::wstring& dirValue,
                              const std::wstring& exeDirectory, const std::wstring& localAppData);
std::wstring LocalAppDataFolder();

// A file name joined to a directory with a separator of its own, even when the directory ends
// with one (stored shortcuts and the worker rely on exactly this form).
std::wstring JoinPath(const std::wstring& directory, const std::wstring& name);
