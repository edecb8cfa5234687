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
        {L"missing.bin", -1},    // a negative size: skipped, and takes no name
        {L"missing.bin", 2},     // so this one is the file
        {L"sub/b.bin.PART", 1},  // b.bin's part file
        {L"x.part", 6},          // first: the file
        {L"x", 1},               // its part file would be x.part
        {L"y.", 1},              // its part file is "y..part": Windows keeps a dot that is not at the end
        {L"y.part", 1},          // so this is no clash
        {L"y..part", 1},         // and this one is
    };
    InstallRecord record;
    const Selection selection = SelectCandidates(entries, folder.wstring(), record, false);
    std::vector<ManifestEntry> pending;
    for (const Candidate& candidate : selection.candidates) pending.push_back(entries[candidate.entry]);
    EXPECT_EQ(pending, (std::vector<ManifestEntry>{
                           {L"sub/b.bin", 4}, {L"missing.bin", 2}, {L"x.part", 6}, {L"y.", 1}, {L"y.part", 1}}));
    EXPECT_EQ(selection.pendingTotal, 14);
    using R = SkipReason;
    EXPECT_EQ(selection.skipped.first, (std::vector<SkippedEntries::Entry>{
                                           {R::Duplicate, L"PRESENT.bin"}, {R::Duplicate, L"present.bin."},
                                           {R::Duplicate, L"sub\\B.BIN"}, {R::Duplicate, L"sub//./b.bin "},
                                           {R::NegativeSize, L"missing.bin"}, {R::PartFileClash, L"sub/b.bin.PART"},
                                           {R::PartFileClash, L"x"}, {R::PartFileClash, L"y..part"}}));
    EXPECT_EQ(selection.skipped.count, 8u);
    EXPECT_TRUE(IsPartFileListed(entries, L"sub/b.bin"));
    EXPECT_TRUE(IsPartFileListed(entries, L"x"));
    EXPECT_FALSE(IsPartFileListed(entries, L"x.part"));
    EXPECT_FALSE(IsPartFileListed(entries, L"present.bin"));
    std::filesystem::remove_all(folder);
}

// Past the first hundred, skipped entries are counted, not copied.
TEST(SelectCandidates, KeepsTheFirstHundredSkippedPaths) {
    const std::vector<ManifestEntry> entries(1000, ManifestEntry{L"one.bin", -1});
    InstallRecord record;
    const Selection selection = SelectCandidates(entries, L"C:\\nowhere", record, false);
    EXPECT_TRUE(selection.candidates.empty());
    EXPECT_EQ(selection.skipped.first.size(), SkippedEntries::kMostKept);
    EXPECT_EQ(selection.skipped.count, 1000u);
}

TEST(IsPending, ConfigFilesOnlyWhileMissing) {
    struct Case { const wchar_t* path; int64_t size; int64_t localSize; bool pending; };
    const Case cases[] = {
        {L"bin/x.dll", 300, 300, false},
        {L"bin/x.dll", 300, 299, true},
        {L"bin/x.dll", 300, -1, true},
        {L"bin/x.dll", -1, -1, true},         // missing is missing (a negative size never gets here, though)
        {L"settings/client.config", 10, 99, false},
        {L"settings/client.config", 10, 0, false},
        {L"settings/client.config", 10, -1, true},
        {L".config", 1, 5, false},
        {L"settings/Client.CONFIG", 10, 99, true},  // the rule is case-sensitive
        // on the name Windows gives the file: its trailing dots and spaces dropped
        {L"settings/client.config.", 10, 99, false},
        {L"settings/client.config ", 10, 99, false},
        {L"settings/client.config. .", 10, -1, true},
        {L"settings/Client.CONFIG.", 10, 99, true},
        {L"settings/client.config.bak.", 10, 99, true},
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
