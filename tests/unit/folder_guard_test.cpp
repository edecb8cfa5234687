/*
 * Checks that a folder leads to one guard name however its path is spelt, and that the keyboard
 * focus moves through the window's live stops. The folder tests create a real directory, pass
 * variants of its path through NormalisedFolder and compare the names FolderGuardName makes from
 * the results. The name is then tested by itself against the limits of kernel objects. The focus
 * test is a table over NextStop and needs neither a folder nor a window.
 */
#include "window/folder_guard.h"
#include "window/keyboard.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

// A real folder with a long name, so that the system has a short (8.3) name for it too.
class NormalisedFolderTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        // The process id keeps two test processes running at once out of each other's folder.
        // GetTempPathW already ends its path with a backslash.
        base_ = std::wstring(temp) + L"orvex guard test " + std::to_wstring(GetCurrentProcessId());
        folder_ = base_ + L"\\Install Folder With A Long Name";
        ASSERT_TRUE(CreateDirectoryW(base_.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
    }
    void TearDown() override {
        // The inner folder goes first, because RemoveDirectoryW removes only an empty one.
        RemoveDirectoryW(folder_.c_str());
        RemoveDirectoryW(base_.c_str());
    }
    std::wstring base_, folder_;
};

TEST_F(NormalisedFolderTest, EverySpellingOfOneFolderGivesOneGuard) {
    const std::wstring guard = FolderGuardName(NormalisedFolder(folder_));
    wchar_t shortName[MAX_PATH] = {};
    ASSERT_GT(GetShortPathNameW(folder_.c_str(), shortName, MAX_PATH), 0u);
    // On a volume without short names GetShortPathNameW succeeds and returns the long name, so
    // this stops the test there.
    ASSERT_NE(std::wstring(shortName), folder_);  // the test means something only with a short name
    std::wstring slashes = folder_;
    for (wchar_t& c : slashes) {
        if (c == L'\\') c = L'/';
    }
    std::wstring upper = folder_;
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    for (const std::wstring& spelling :
         {std::wstring(shortName), upper, slashes, folder_ + L"\\", folder_ + L"\\\\", folder_ + L"\\.",
          folder_ + L"\\..\\Install Folder With A Long Name"}) {
        EXPECT_EQ(FolderGuardName(NormalisedFolder(spelling)), guard) << std::string(spelling.begin(), spelling.end());
    }
    EXPECT_NE(FolderGuardName(NormalisedFolder(base_)), guard);
    // The last folder does not exist and differs only by a suffix, so a guard cut down to a common
    // prefix would fail here.
    EXPECT_NE(FolderGuardName(NormalisedFolder(folder_ + L" 2")), guard);
}

TEST_F(NormalisedFolderTest, AFolderThatDoesNotExistYetKeepsTheLongNamesOfItsParents) {
    wchar_t shortName[MAX_PATH] = {};
    ASSERT_GT(GetShortPathNameW(folder_.c_str(), shortName, MAX_PATH), 0u);
    // The existing part is expanded from its short form, while the missing last part must still
    // lose its trailing backslash and its difference in case.
    EXPECT_EQ(NormalisedFolder(std::wstring(shortName) + L"\\Orvex\\"), NormalisedFolder(folder_ + L"\\orvex"));
}

TEST(FolderGuardName, IsAKernelObjectNameEvenForAVeryLongFolder) {
    const std::wstring plain = FolderGuardName(L"C:\\GAMES\\ORVEX");
    // The prefix "Local\" takes up positions 0 to 5, so the search from 6 finds any further
    // backslash, which an object name may not contain.
    EXPECT_EQ(plain.find(L'\\', 6), std::wstring::npos);  // only the namespace's own backslash
    EXPECT_EQ(plain.rfind(L"Local\\", 0), 0u);
    const std::wstring longer(300, L'A');
    // Both paths exceed MAX_PATH and differ only in their last character, so plain truncation
    // would give them the same name.
    const std::wstring a = FolderGuardName(L"C:\\" + longer), b = FolderGuardName(L"C:\\" + longer + L"B");
    EXPECT_LT(a.size(), size_t(MAX_PATH - 8));
    EXPECT_NE(a, b);
}

TEST(TabOrder, CyclesThroughTheLiveStopsOnly) {
    using S = FocusStop;
    // With no stop focused, going forwards enters at the first live stop and going backwards at
    // the last one.
    struct Case {
        RunMode mode;
        bool busy, fieldEnabled;
        S from;
        bool backwards;
        S expected;
    } cases[] = {
        {RunMode::InstallMode, false, true, S::Field, false, S::Browse},
        {RunMode::InstallMode, false, true, S::Browse, false, S::Install},
        {RunMode::InstallMode, false, true, S::Install, false, S::Close},
        {RunMode::InstallMode, false, true, S::Close, false, S::Field},
        {RunMode::InstallMode, false, true, S::Field, true, S::Close},
        {RunMode::InstallMode, false, true, S::Close, true, S::Install},
        {RunMode::InstallMode, false, true, S::None, false, S::Field},
        {RunMode::InstallMode, false, true, S::None, true, S::Close},
        // While a run is busy only the close button is live.
        {RunMode::InstallMode, true, false, S::Close, false, S::Close},
        {RunMode::InstallMode, true, false, S::Close, true, S::Close},
        {RunMode::InstallMode, true, false, S::Field, false, S::Close},
        // A disabled field is skipped.
        {RunMode::InstallMode, false, false, S::Close, false, S::Browse},
        {RunMode::UpdateMode, false, false, S::Close, false, S::Close},
        {RunMode::UpdateMode, true, false, S::None, true, S::Close},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NextStop(c.from, c.backwards, c.mode, c.busy, c.fieldEnabled), c.expected)
            << int(c.mode) << c.busy << c.fieldEnabled << int(c.from) << c.backwards;
    }
}

}  // namespace
