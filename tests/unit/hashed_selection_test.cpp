/*
 * Checks how an install decides which listed files to fetch, which to hash first and which to
 * leave alone. JudgeHashedEntry is tested on bare values: the listed entry, the facts on disk and
 * what the record remembers. SelectCandidates then applies such judgements to real files in a
 * temporary folder, and the record has to be marked stale beforehand so that the selection can
 * confirm what still holds. ReadManifestVersion is tested separately on short manifest texts.
 */
#include "install/file_check.h"
#include "install/formats/install_record.h"
#include "install/formats/manifest_trust.h"
#include "install/selection.h"
#include "shared/text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// SHA-256 of "abc" and of nothing.
constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Serves below as a valid hash that differs from the listed one; no test file is empty.
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A bad hex string fails the test but does not stop it, since EXPECT is used in a function that
// returns a value.
std::array<uint8_t, 32> Digest(const char* hex) {
    std::array<uint8_t, 32> digest{};
    EXPECT_TRUE(DecodeHex(hex, digest));
    return digest;
}

TEST(JudgeHashedEntry, TheRecordVouchesOnlyForTheSizeAndTimeItSaw) {
    const ManifestEntry entry{L"a.bin", 3, Digest(kAbc)};
    // The fields are size, write time and hash. Each of the three records after this one differs
    // from it in a single field.
    const RecordedFile same{3, 500, Digest(kAbc)};
    const RecordedFile otherHash{3, 500, Digest(kEmpty)};
    const RecordedFile otherTime{3, 501, Digest(kAbc)};
    const RecordedFile otherSize{4, 500, Digest(kAbc)};
    struct Case {
        const char* name;
        LocalFacts local;
        const RecordedFile* recorded;
        bool verifyAll;
        HashedJudgement judgement;
    };
    // A wrong size settles the matter first, even under verify, because such a file cannot have
    // the listed hash. Next, verify or a record whose size or time differs from the disk asks for
    // hashing. Only then does the recorded hash count: equal means up to date, different means
    // pending. A missing file has size -1 and so fails the size test.
    const Case cases[] = {
        {"missing", {-1, 0}, &same, false, HashedJudgement::Pending},
        {"another size", {4, 500}, &same, false, HashedJudgement::Pending},
        {"another size, verify", {2, 500}, &same, true, HashedJudgement::Pending},
        {"recorded as it is", {3, 500}, &same, false, HashedJudgement::UpToDate},
        {"recorded with another hash: no need to read it", {3, 500}, &otherHash, false, HashedJudgement::Pending},
        {"touched since", {3, 500}, &otherTime, false, HashedJudgement::HashFirst},
        {"recorded at another size", {3, 500}, &otherSize, false, HashedJudgement::HashFirst},
        {"never recorded", {3, 500}, nullptr, false, HashedJudgement::HashFirst},
        {"verify trusts no record", {3, 500}, &same, true, HashedJudgement::HashFirst},
        {"verify, recorded with another hash", {3, 500}, &otherHash, true, HashedJudgement::HashFirst},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JudgeHashedEntry(entry, c.local, c.recorded, c.verifyAll), c.judgement) << c.name;
    }
}

TEST(ReadManifestVersion, DecimalDigitsOnceOrNone) {
    // Zero stands for a manifest without a version line as well as for an explicit 0, while
    // nullopt means a line that is malformed, repeated or past 64 bits. UINT64_MAX is still
    // accepted and one more is not. Space after the number is trimmed, but a space before the "#"
    // makes the line an ordinary comment.
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"a|1\n", 0},
        {"", 0},
        {"#version=1767225600\na|1\n", 1767225600},
        {"# Orvex 1.4\r\n#expires=2099-01-01T00:00:00Z\r\n#version=7 \r\na|1\n", 7},  // trimmed like every line
        {"a|1\n#version=0", 0},
        {"#version=18446744073709551615\n", UINT64_MAX},
        {"#version=007\n", 7},
        {"#version=18446744073709551616\n", std::nullopt},
        {"#version=\n", std::nullopt},
        {"#version=-1\n", std::nullopt},
        {"#version=+1\n", std::nullopt},
        {"#version=1.5\n", std::nullopt},
        {"#version=12 34\n", std::nullopt},
        {"#version=1\n#version=1\n", std::nullopt},
        {"#version 5\n#Version=5\n #version=5\n", 0},  // no such line: other comments
    };
    for (const auto& [text, version] : cases) EXPECT_EQ(ReadManifestVersion(text), version) << text;
}

class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, temp);
        folder_ = std::filesystem::path(temp) / L"orvex-hashed-selection-test";
        // The folder name is fixed, so the remains of an interrupted run have to go before the
        // files are written.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    void Write(const wchar_t* name, const std::string& bytes) const {
        // Needed for names with a subfolder, such as "settings/client.config"; an ofstream does
        // not create directories.
        std::filesystem::create_directories((folder_ / name).parent_path());
        // The temporary stream closes at the end of this statement, so Facts sees the final size
        // and write time. Binary mode keeps the byte count equal to the string's length.
        std::ofstream(folder_ / name, std::ios::binary) << bytes;
    }
    LocalFacts Facts(const wchar_t* name) const { return QueryLocalFacts((folder_ / name).wstring()); }

    std::filesystem::path folder_;
};

// One selection over real files with a record: what it hands on, what it confirms in the record
// and what it leaves stale.
TEST_F(FolderTest, SelectCandidatesJudgesHashedEntriesByTheRecord) {
    Write(L"known.bin", "abc");
    Write(L"changed.bin", "abd");        // recorded as it is now, with a hash other than the listed one
    Write(L"touched.bin", "abc");        // recorded at another time
    Write(L"new.bin", "abc");            // never recorded
    // Two bytes against the listed three: the size alone makes it pending.
    Write(L"short.bin", "ab");
    Write(L"settings/client.config", "x=1");
    Write(L"plain.bin", "abc");
    Write(L"Orvex.exe", "abc");
    Write(L"Orvex-Launcher.state", "not touched by the selection");
    InstallRecord record;
    // Records a file with the size and time it has on disk now; a nonzero timeShift makes the
    // record look older or newer than the file. The hash is stored as given and not computed from
    // the file.
    const auto put = [&](const char* path, const wchar_t* name, uint64_t timeShift, const char* hash) {
        const LocalFacts local = Facts(name);
        record.Put(path, RecordedFile{local.size, local.writeTime + timeShift, Digest(hash)});
    };
    put("known.bin", L"known.bin", 0, kAbc);
    put("changed.bin", L"changed.bin", 0, kEmpty);
    put("touched.bin", L"touched.bin", 10'000'000, kAbc);
    put("short.bin", L"short.bin", 0, kAbc);
    // There is no such file on disk, so the facts of another one stand in for it.
    put("gone.bin", L"known.bin", 0, kAbc);  // no longer listed
    put("Orvex.exe", L"Orvex.exe", 0, kAbc);
    // From here an entry counts as current only if the selection confirms it, which is what
    // ForEachCurrent shows below.
    record.MarkAllStale();

    // The order matters: candidates come out in it, and the client is reported as an index into
    // it.
    const std::vector<ManifestEntry> entries = {
        {L"known.bin", 3, Digest(kAbc)},
        {L"changed.bin", 3, Digest(kAbc)},
        {L"touched.bin", 3, Digest(kAbc)},
        {L"new.bin", 3, Digest(kAbc)},
        {L"short.bin", 3, Digest(kAbc)},
        {L"missing.bin", 3, Digest(kAbc)},
        {L"settings/client.config", 9, Digest(kAbc)},  // present: never hashed, never replaced
        {L"plain.bin", 3, std::nullopt},                // no hash: its size decides
        {L"orvex-launcher.STATE.", 1, Digest(kAbc)},    // the record's own name
        {L"ORVEX.exe", 3, Digest(kAbc)},
    };
    const Selection selection = SelectCandidates(entries, folder_.wstring(), record, false);
    std::vector<std::pair<std::wstring, bool>> candidates;
    // A candidate holds only the index of its entry, so it is turned into a path here to make a
    // failure readable.
    for (const Candidate& c : selection.candidates) candidates.emplace_back(entries[c.entry].path, c.hashFirst);
    EXPECT_EQ(candidates, (std::vector<std::pair<std::wstring, bool>>{{L"changed.bin", false},
                                                                      {L"touched.bin", true},
                                                                      {L"new.bin", true},
                                                                      {L"short.bin", false},
                                                                      {L"missing.bin", false},
                                                                      {L"ORVEX.exe", true}}));
    // The changed, short and missing files at their listed 3 bytes each. The short file counts in
    // full, not just for the byte it lacks.
    EXPECT_EQ(selection.pendingTotal, 3 + 3 + 3);
    // The touched and new files and "ORVEX.exe", again 3 bytes each; they stay out of the pending
    // total until their hashes are known.
    EXPECT_EQ(selection.hashTotal, 3 + 3 + 3);
    // Case and a trailing dot do not hide the record's name: Windows would open the same file, so
    // the entry is set aside and never becomes a candidate.
    EXPECT_EQ(selection.reserved, std::vector<std::wstring>{L"orvex-launcher.STATE."});
    // Entry 9 is "ORVEX.exe", found despite its capitals.
    EXPECT_EQ(selection.client, std::optional<size_t>(9));
    // Confirmed: what is still true of the files on disk, the short one too. Stale: the touched and
    // the unlisted file, and "Orvex.exe" (listed under another spelling, so hashed and recorded afresh).
    std::vector<std::string> current;
    record.ForEachCurrent([&](std::string_view path, const RecordedFile&) { current.emplace_back(path); });
    EXPECT_EQ(current, (std::vector<std::string>{"known.bin", "changed.bin", "short.bin"}));

    // With "--verify" every hashed file at its size is read, whatever the record says.
    record.MarkAllStale();
    const Selection verified = SelectCandidates(entries, folder_.wstring(), record, true);
    size_t hashFirst = 0;
    for (const Candidate& c : verified.candidates) hashFirst += c.hashFirst ? 1 : 0;
    EXPECT_EQ(hashFirst, 5u);  // known, changed, touched, new and Orvex.exe
    // Five files of 3 bytes. The short and missing files are not among them, as their sizes
    // already rule them out.
    EXPECT_EQ(verified.hashTotal, 15);
}

}  // namespace
