#include "install/selection.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

namespace {

// On real files in a folder of the test's own: the first safe entry for a local file decides,
// pending or not; later names of that file are reported, not examined.
TEST(SelectCandidates, SkipsLaterNamesOfOneLocalFile) {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::filesystem::path folder = std::filesystem::path(temp) / L"orvex-select-test";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / L"sub");
    std::ofstream(folder / L"present.bin", std::ios::binary) << "12345";
    std::ofstream(folder / L"sub" / L"b.bin", std::ios::binary) << "123";

    const std::vector<ManifestEntry> entries = {
        {L"../present.bin", 9},  // unsafe: takes no name
        {L"present.bin", 5},     // up to date: first, so it stays the file
        {L"PRESENT.bin", 9},
        {L"present.bin.", 7},
        {L"sub/b.bin", 4},       // pending: first
        {L"sub\\B.BIN", 3},
        {L"sub//./b.bin ", 3},
        {L"missing.bin", -1},
    };
    InstallRecord record;
    const Selection selection = SelectCandidates(entries, folder.wstring(), record, false);
    std::vector<ManifestEntry> pending;
    for (const Candidate& candidate : selection.candidates) pending.push_back(entries[candidate.entry]);
    EXPECT_EQ(pending, (std::vector<ManifestEntry>{{L"sub/b.bin", 4}, {L"missing.bin", -1}}));
    EXPECT_EQ(selection.pendingTotal, 3);
    EXPECT_EQ(selection.duplicates, (std::vector<std::wstring>{L"PRESENT.bin", L"present.bin.", L"sub\\B.BIN", L"sub//./b.bin "}));
    std::filesystem::remove_all(folder);
}

TEST(IsPending, ConfigFilesOnlyWhileMissing) {
    struct Case { const wchar_t* path; int64_t size; int64_t localSize; bool pending; };
    const Case cases[] = {
        {L"bin/x.dll", 300, 300, false},
        {L"bin/x.dll", 300, 299, true},
        {L"bin/x.dll", 300, -1, true},
        {L"bin/x.dll", -1, -1, true},         // missing is missing, whatever size the manifest gives
        {L"settings/client.config", 10, 99, false},
        {L"settings/client.config", 10, 0, false},
        {L"settings/client.config", 10, -1, true},
        {L".config", 1, 5, false},
        {L"settings/Client.CONFIG", 10, 99, true},  // the rule is case-sensitive
        {L"client.config.bak", 10, 99, true},
        {L"config", 6, 7, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPending(ManifestEntry{c.path, c.size}, c.localSize), c.pending)
            << testing::PrintToString(std::wstring(c.path)) << " local " << c.localSize;
    }
}

TEST(AddSizes, SumsAndStopsAtTheRangeEnds) {
    EXPECT_EQ(AddSizes(300, 125), 425);
    EXPECT_EQ(AddSizes(10, -1), 9);
    EXPECT_EQ(AddSizes(INT64_MAX, 1), INT64_MAX);
    EXPECT_EQ(AddSizes(INT64_MAX - 5, INT64_MAX), INT64_MAX);
    EXPECT_EQ(AddSizes(INT64_MIN, -1), INT64_MIN);
    EXPECT_EQ(AddSizes(INT64_MAX, INT64_MIN), -1);
}

TEST(EntryNames, LocalPartAndUrl) {
    EXPECT_EQ(LocalPathFor(L"C:\\Games\\Orvex", L"bin/x.dll"), L"C:\\Games\\Orvex\\bin\\x.dll");
    EXPECT_EQ(PartPathFor(LocalPathFor(L"C:\\Games\\Orvex", L"bin/x.dll")), L"C:\\Games\\Orvex\\bin\\x.dll.part");
    EXPECT_EQ(LocalPathFor(L"C:\\Games\\Orvex\\", L"a\\b/c"), L"C:\\Games\\Orvex\\\\a\\b\\c");
    EXPECT_EQ(FileUrlFor(L"https://h/downloads/Orvex/", L"bin/x.dll"), L"https://h/downloads/Orvex/bin/x.dll");
    // The URL keeps the path exactly as written: a backslash stays, nothing is escaped here.
    EXPECT_EQ(FileUrlFor(L"https://h/downloads/Orvex/", L"a\\b c%20.bin"), L"https://h/downloads/Orvex/a\\b c%20.bin");
}

TEST(DownloadErrorText, FitsTheBufferAtEveryLength) {
    const std::wstring prefix = L"Ошибка скачивания: ";
    EXPECT_EQ(DownloadErrorText(L"bin/x.dll"), prefix + L"bin/x.dll");
    const std::wstring fits(492, L'a');
    EXPECT_EQ(DownloadErrorText(fits), prefix + fits);
    EXPECT_EQ(DownloadErrorText(std::wstring(493, L'a')), prefix + fits);
    EXPECT_EQ(DownloadErrorText(std::wstring(100000, L'b')).size(), 511u);
    // A cut that would split a surrogate pair drops its first half too.
    const std::wstring pairs = std::wstring(491, L'a') + L"\U0001F3AE\U0001F3AE";
    EXPECT_EQ(DownloadErrorText(pairs), prefix + std::wstring(491, L'a'));
}

}  // namespace
