/*
 * Checks the choices made at start-up: options from the command line, the executable's folder from
 * its path, install or update mode from the files in that folder, and the folder to install to.
 * Tables of inputs and expected results cover much of it. DecideRunMode takes its file check as a
 * parameter, so some tests pass a lambda that records the probed paths, while others use real
 * files in a temporary folder.
 */
#include "app/launch_options.h"
#include "shared/text.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The flag dirFromCommandLine is kept apart from the value because an empty folder can be given on
// purpose: --dir followed by "" expects true with an empty value, no --dir at all expects false
// with the same value.
struct CommandLineCase {
    std::vector<std::wstring> args;
    bool noExec;
    bool dirFromCommandLine;
    std::wstring dirValue;
};

TEST(CommandLine, OptionsAreExactAndDirTakesTheNextArgument) {
    // Options match as whole words in exact case, at any place among unknown arguments. --dir
    // takes whatever comes next, so a following --noexec becomes the folder and is not acted on. A
    // --dir in last place is ignored, and of two the later one wins.
    const CommandLineCase cases[] = {
        {{L"L.exe"}, false, false, L""},
        {{L"L.exe", L"--noexec"}, true, false, L""},
        {{L"L.exe", L"x", L"y", L"--noexec"}, true, false, L""},
        {{L"L.exe", L"--NOEXEC"}, false, false, L""},
        {{L"L.exe", L"-noexec"}, false, false, L""},
        {{L"L.exe", L"---noexec"}, false, false, L""},
        {{L"L.exe", L"--DIR", L"C:\\G"}, false, false, L""},
        {{L"L.exe", L"--dir"}, false, false, L""},
        {{L"L.exe", L"--noexec", L"--dir"}, true, false, L""},
        {{L"L.exe", L"--dir", L"--noexec"}, false, true, L"--noexec"},
        {{L"L.exe", L"--dir", L"C:\\A", L"--dir", L"D:\\B"}, false, true, L"D:\\B"},
        {{L"L.exe", L"--dir", L""}, false, true, L""},
        {{L"L.exe", L"--dir", L"   "}, false, true, L"   "},
        {{L"L.exe", L"--dir=C:\\G"}, false, false, L""},
        {{L"L.exe", L"--dir", L"C:\\Games\\Orvex", L"--noexec"}, true, true, L"C:\\Games\\Orvex"},
        {{}, false, false, L""},
    };
    for (const auto& c : cases) {
        const CommandLineOptions o = ParseCommandLine(c.args);
        SCOPED_TRACE(testing::Message() << "case with " << c.args.size() << " args, dir value "
                                        << std::string(c.dirValue.begin(), c.dirValue.end()));
        EXPECT_EQ(o.noExec, c.noExec);
        EXPECT_EQ(o.dirFromCommandLine, c.dirFromCommandLine);
        EXPECT_EQ(o.dirValue, c.dirValue);
    }
}

TEST(CommandLine, VerifyIsExactAndGoesWithTheOtherOptions) {
    struct Case {
        std::vector<std::wstring> args;
        bool verify;
        bool noExec;
        std::wstring dirValue;
    };
    // The place of --verify makes no difference, before or after a complete --dir pair, as long as
    // --dir does not take it as its value.
    const Case cases[] = {
        {{L"L.exe", L"--verify"}, true, false, L""},
        {{L"L.exe", L"--dir", L"C:\\G", L"--verify", L"--noexec"}, true, true, L"C:\\G"},
        {{L"L.exe", L"--verify", L"--dir", L"C:\\G"}, true, false, L"C:\\G"},
        {{L"L.exe", L"--dir", L"--verify"}, false, false, L"--verify"},  // the folder's name, not the option
        {{L"L.exe", L"--VERIFY"}, false, false, L""},
        {{L"L.exe", L"-verify"}, false, false, L""},
        {{L"L.exe", L"--verify="}, false, false, L""},
    };
    for (const Case& c : cases) {
        const CommandLineOptions o = ParseCommandLine(c.args);
        SCOPED_TRACE(testing::Message() << "case with " << c.args.size() << " args");
        EXPECT_EQ(o.verify, c.verify);
        EXPECT_EQ(o.noExec, c.noExec);
        EXPECT_EQ(o.dirValue, c.dirValue);
    }
}

TEST(ExeDirectory, CutsAtTheLastSeparatorOfEitherKind) {
    // The result has no separator at its end, even for a file in a drive's root, where only "C:"
    // remains. A bare file name or an empty path gives ".", the current directory.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"C:\\Games\\Setup.exe", L"C:\\Games"},
        {L"C:\\Setup.exe", L"C:"},
        {L"C:/Games/x/Setup.exe", L"C:/Games/x"},
        {L"C:\\Games/x\\Setup.exe", L"C:\\Games/x"},
        {L"Setup.exe", L"."},
        {L"", L"."},
        {L"\\\\server\\share\\L.exe", L"\\\\server\\share"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(ExeDirectoryFromPath(path), expected);
}

TEST(ExeDirectory, FirstMarkerPathOfAForwardSlashPath) {
    // The probe answers false throughout, so no file seems to exist and only the paths asked for
    // matter. The folder keeps its forward slashes, and the marker is joined on with backslashes.
    std::vector<std::wstring> probed;
    DecideRunMode(ExeDirectoryFromPath(L"C:/Games/x/Setup.exe"), [&](const std::wstring& p) {
        probed.push_back(p);
        return false;
    });
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed.front(), L"C:/Games/x\\ui\\ui.pak");
}

// A real folder on disk beside a pretend launcher, with each marker a file, a directory or absent.
class RunModeOnDisk : public testing::Test {
protected:
    // Directory is a kind of its own because a folder that merely bears a marker's name must not
    // count as the marker.
    enum Kind { Missing, File, Directory };

    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        root_ = std::filesystem::path(temp) / (L"orvex-runmode-" + std::to_wstring(GetCurrentProcessId()));
        // Clears what an earlier process with the same id may have left behind.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void Make(const std::wstring& relative, Kind kind) {
        const auto path = root_ / relative;
        if (kind == Missing) return;
        // A directory marker is created itself; for a file only its parent folders are made, and
        // the next line adds an empty file. Its handle is closed at once, since it shares nothing
        // and would keep remove_all from deleting the file.
        std::filesystem::create_directories(kind == Directory ? path : path.parent_path());
        if (kind == File) CloseHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    }

    std::filesystem::path root_;
};

TEST_F(RunModeOnDisk, DecisionTable) {
    struct Case {
        Kind pak, index, client;
        RunMode expected;
    };
    // UpdateMode needs the client as a real file and at least one of the two ui markers as a real
    // file. In the fourth row ui.pak is a folder, so index.html decides; in the eighth both are
    // folders and the client alone is not enough.
    const Case cases[] = {
        {File, Missing, File, RunMode::UpdateMode},
        {File, Missing, Missing, RunMode::InstallMode},
        {File, Missing, Directory, RunMode::InstallMode},
        {Directory, File, File, RunMode::UpdateMode},
        {Missing, File, File, RunMode::UpdateMode},
        {Missing, File, Missing, RunMode::InstallMode},
        {Missing, Missing, File, RunMode::InstallMode},
        {Directory, Directory, File, RunMode::InstallMode},
        {Missing, Missing, Missing, RunMode::InstallMode},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // Each row starts from an empty folder, or markers left by the row before would count too.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        Make(L"ui\\ui.pak", c.pak);
        Make(L"ui\\index.html", c.index);
        Make(L"Orvex.exe", c.client);
        EXPECT_EQ(DecideRunMode(root_.wstring(), IsExistingFile), c.expected);
        ++n;
    }
}

TEST(RunMode, ClientIsNotProbedWithoutAUiMarker) {
    std::vector<std::wstring> probed;
    EXPECT_EQ(DecideRunMode(L"D:\\x", [&](const std::wstring& p) { probed.push_back(p); return false; }),
              RunMode::InstallMode);
    // Both ui markers are asked for, ui.pak first. With neither present the answer is settled, so
    // a probe for the client would show up as a third path.
    EXPECT_EQ(probed, (std::vector<std::wstring>{L"D:\\x\\ui\\ui.pak", L"D:\\x\\ui\\index.html"}));
}

TEST(InstallDir, RulesPerModeAndDirValue) {
    // Update mode stays in the executable's folder and ignores the value from the command line.
    // Install mode takes that value untouched, spaces and trailing separator included. Without one
    // it goes below the local application data folder, and if that is empty too, below the
    // executable's folder.
    EXPECT_EQ(ChooseInstallDir(RunMode::UpdateMode, L"D:\\Other", L"C:\\Games\\Orvex", L"C:\\L"), L"C:\\Games\\Orvex");
    EXPECT_EQ(ChooseInstallDir(RunMode::InstallMode, L" D:\\Other\\ ", L"C:\\Dl", L"C:\\L"), L" D:\\Other\\ ");
    EXPECT_EQ(ChooseInstallDir(RunMode::InstallMode, L"", L"C:\\Dl", L"C:\\Users\\u\\AppData\\Local"),
              L"C:\\Users\\u\\AppData\\Local\\Programs\\Orvex");
    EXPECT_EQ(ChooseInstallDir(RunMode::InstallMode, L"", L"C:\\Dl", L""), L"C:\\Dl\\Orvex");
}

TEST(InstallDir, DefaultIsUnderTheUsersLocalApplicationData) {
    const std::wstring local = LocalAppDataFolder();
    ASSERT_FALSE(local.empty());
    // Only this part of the path is checked, since what comes before it differs from user to user.
    EXPECT_NE(local.find(L"AppData\\Local"), std::wstring::npos);
    EXPECT_EQ(ChooseInstallDir(RunMode::InstallMode, L"", L"C:\\Dl", local), local + L"\\Programs\\Orvex");
}

TEST(InstallDir, RelativeFolderIsTakenBelowTheCurrentDirectory) {
    // The current directory belongs to the whole process, so it is saved here and put back after
    // the loop for the tests that follow.
    wchar_t saved[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, saved);
    // The rows need a known folder on drive C:, because a path that starts with a single backslash
    // or with "C:" alone is resolved against the current drive or that drive's directory.
    ASSERT_TRUE(::SetCurrentDirectoryW(L"C:\\windows"));
    struct Case { const wchar_t* given; const wchar_t* used; };
    // Relative paths come back absolute with backslashes, ".." resolved and a trailing separator
    // kept: "..\" climbs from C:\windows to the root of the drive.
    const Case cases[] = {
        {L"Games\\Orvex", L"C:\\windows\\Games\\Orvex"},
        {L"Games/Orvex", L"C:\\windows\\Games\\Orvex"},
        {L".\\Orvex\\", L"C:\\windows\\Orvex\\"},
        {L"..\\Orvex", L"C:\\Orvex"},
        {L"\\Games\\Orvex", L"C:\\Games\\Orvex"},   // rooted on the current drive
        {L"C:Orvex", L"C:\\windows\\Orvex"},          // the current directory of drive C:
        // Already absolute: kept exactly as given, no normalising.
        {L"D:\\Games\\..\\Orvex\\", L"D:\\Games\\..\\Orvex\\"},
        {L"d:/Games/Orvex", L"d:/Games/Orvex"},
        {L"\\\\server\\share\\Orvex", L"\\\\server\\share\\Orvex"},
        // Left for the install click's "Укажите папку установки." warning.
        {L"", L""},
        {L"   ", L"   "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FullyQualifiedFolder(c.given), c.used) << testing::PrintToString(std::wstring(c.given));
    }
    ::SetCurrentDirectoryW(saved);
}

TEST(JoinPath, AddsItsOwnSeparatorEvenAfterOne) {
    EXPECT_EQ(JoinPath(L"C:\\Games\\Orvex", L"Orvex.exe"), L"C:\\Games\\Orvex\\Orvex.exe");
    // The folder's end is not inspected, so a trailing separator is doubled.
    EXPECT_EQ(JoinPath(L"C:\\Games\\Orvex\\", L"Orvex.exe"), L"C:\\Games\\Orvex\\\\Orvex.exe");
}

}  // namespace
