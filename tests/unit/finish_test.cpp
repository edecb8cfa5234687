/*
 * Checks when and how the running executable is copied into the install folder as the launcher.
 * EqualIgnoringAsciiCase is tested on pairs of paths, ShouldCopyLauncher on the decision alone,
 * and CopyLauncherToInstallDir on real files in a temporary folder. The last one takes its folder
 * from the global installDir, so each test sets that before the call. The executable being copied
 * here is the test program itself.
 */
#include "shared/records.h"
#include "finish/self_copy.h"
#include "shared/text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct CaseCompare {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
};

class EqualIgnoringAsciiCaseTest : public testing::TestWithParam<CaseCompare> {};

TEST_P(EqualIgnoringAsciiCaseTest, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(EqualIgnoringAsciiCase(GetParam().a, GetParam().b), GetParam().equal);
    // The swapped call checks that the result does not depend on the order of the arguments.
    EXPECT_EQ(EqualIgnoringAsciiCase(GetParam().b, GetParam().a), GetParam().equal);
}

// The comparison is one of text, not of files: a doubled or trailing backslash or a short 8.3 name
// makes two paths differ even where Windows would open the same folder.
INSTANTIATE_TEST_SUITE_P(Cases, EqualIgnoringAsciiCaseTest, testing::Values(
    CaseCompare{L"C:\\Games\\Orvex\\Orvex-Launcher.exe", L"C:\\Games\\Orvex\\Orvex-Launcher.exe", true},
    CaseCompare{L"C:\\Games\\Orvex\\Orvex-Launcher.exe", L"c:\\games\\orvex\\ORVEX-LAUNCHER.EXE", true},
    CaseCompare{L"", L"", true},
    // Cyrillic letters in another case are different characters here.
    CaseCompare{L"C:\\Игры\\Orvex-Launcher.exe", L"C:\\игры\\Orvex-Launcher.exe", false},
    CaseCompare{L"C:\\ИГРЫ\\Orvex-Launcher.exe", L"C:\\ИГРЫ\\orvex-launcher.exe", true},
    // Latin-1 letters are not folded either.
    CaseCompare{L"C:\\Jeux\\É\\a.exe", L"C:\\Jeux\\é\\a.exe", false},
    // Characters 0x20 apart that are not letters: '[' and '{', '@' and '`'.
    CaseCompare{L"C:\\[x]", L"C:\\{x]", false},
    CaseCompare{L"C:\\@", L"C:\\`", false},
    CaseCompare{L"C:\\Games\\\\Orvex", L"C:\\Games\\Orvex", false},
    CaseCompare{L"C:\\Games\\Orvex", L"C:\\Games\\Orvex\\", false},
    CaseCompare{L"C:\\GAMES~1\\Orvex", L"C:\\Games\\Orvex", false}));

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::wstring& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are on hand for
    // whatever opens the file next. Existing content is replaced.
    std::ofstream(std::filesystem::path(path), std::ios::binary) << bytes;
}

// A null module handle asks for the executable of the current process.
std::wstring OwnPath() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// A fresh folder in the temporary directory, removed with its files afterwards.
class SelfCopyTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, temp);
        // GetTempPathW returns a path that ends in a backslash, so the name is appended directly.
        // The process id keeps test processes running side by side apart.
        dir_ = std::wstring(temp) + L"orvex-self-copy-" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(dir_.c_str(), nullptr);
    }
    // RemoveDirectoryW takes only an empty folder, so the file has to go first. A test that leaves
    // a file under another name would leave the folder behind too.
    void TearDown() override {
        ::DeleteFileW((dir_ + L"\\Orvex-Launcher.exe").c_str());
        ::RemoveDirectoryW(dir_.c_str());
    }
    std::wstring dir_;
};

TEST_F(SelfCopyTest, CopiesTheRunningExecutableOverAnEarlierLauncher) {
    const std::wstring target = dir_ + L"\\Orvex-Launcher.exe";
    WriteAll(target, "an older launcher");
    installDir = dir_;
    CopyLauncherToInstallDir(false);
    const std::string copied = ReadAll(target);
    // Two unreadable files would both read as empty and compare equal; the size check rules that
    // out.
    EXPECT_GT(copied.size(), 1000u);
    EXPECT_EQ(copied, ReadAll(OwnPath()));
}

TEST_F(SelfCopyTest, LeavesTheLauncherTheReleasePlacedAlone) {
    const std::wstring target = dir_ + L"\\Orvex-Launcher.exe";
    WriteAll(target, "the release's launcher");
    installDir = dir_;
    // True says that the release placed a launcher, so the file already there must survive byte
    // for byte.
    CopyLauncherToInstallDir(true);
    EXPECT_EQ(ReadAll(target), "the release's launcher");
}

TEST(ShouldCopyLauncher, CopiesUnlessRunningThereOrTheReleasePlacedOne) {
    const std::wstring target = L"C:\\Games\\Orvex\\Orvex-Launcher.exe";
    EXPECT_TRUE(ShouldCopyLauncher(L"C:\\Downloads\\Orvex-Launcher.exe", target, false));
    EXPECT_FALSE(ShouldCopyLauncher(L"C:\\Downloads\\Orvex-Launcher.exe", target, true));
    // The running path and the target differ only in ASCII case, so they count as one file and
    // there is nothing to copy.
    EXPECT_FALSE(ShouldCopyLauncher(L"c:\\games\\orvex\\ORVEX-LAUNCHER.EXE", target, false));
    EXPECT_FALSE(ShouldCopyLauncher(target, target, true));
}

TEST_F(SelfCopyTest, AnInstallDirEndingInABackslashReachesTheSameFile) {
    installDir = dir_ + L"\\";
    CopyLauncherToInstallDir(false);
    EXPECT_EQ(ReadAll(dir_ + L"\\Orvex-Launcher.exe"), ReadAll(OwnPath()));
}

TEST_F(SelfCopyTest, AMissingInstallDirIsNotCreated) {
    installDir = dir_ + L"\\missing";
    CopyLauncherToInstallDir(false);
    // INVALID_FILE_ATTRIBUTES shows that the folder still does not exist: the copy neither creates
    // its target folder nor throws when it is missing.
    EXPECT_EQ(::GetFileAttributesW(installDir.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
