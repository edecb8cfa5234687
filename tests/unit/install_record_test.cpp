/*
 * Exercises the install record as text, in memory and on disk. The text tests write a record with
 * SerializeInstallRecord, read it back with ParseInstallRecord or in pieces with RecordParser, and
 * compare the results through Files. The memory tests follow one run: MarkAllStale puts the loaded
 * entries in doubt, Confirm or Put makes them current again, and what is still stale is left out
 * of the next text. The disk tests work in a temporary folder and check what LoadInstallRecord and
 * SaveInstallRecord do with whatever already stands under the record's name.
 */
#include "install/formats/install_record.h"
#include "install/selection.h"
#include "shared/text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <cctype>
#include <fstream>
#include <utility>

namespace {

using namespace std::string_literals;

// Two well-formed hashes of 64 hex digits, 32 bytes each once decoded. The tests need them to
// differ from each other; no test hashes a file to compare with them.
constexpr char kHash1[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
constexpr char kHash2[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The placed mark is left at its default, so a test that wants it sets it afterwards. EXPECT_TRUE
// does not stop the test: bad hex is reported and the file is still returned.
RecordedFile File(int64_t size, uint64_t time, const char* hex) {
    RecordedFile file{size, time, {}};
    EXPECT_TRUE(DecodeHex(hex, file.sha256));
    return file;
}

// Spelled out by hand, not taken from the code under test, so a change to the format's first line
// fails here.
std::string Header() { return "Orvex-Launcher.state 1\n"; }

// Numbers come in as text so that the malformed cases can pass what no integer type holds: an
// empty field, a sign, or a value one past the range.
std::string Line(const std::string& size, const std::string& time, const std::string& hash, const std::string& path) {
    return "file " + size + " " + time + " " + hash + " " + path + "\n";
}

// Every current file of a record, for comparing records by what they would write.
std::vector<std::pair<std::string, RecordedFile>> Files(const InstallRecord& record) {
    std::vector<std::pair<std::string, RecordedFile>> files;
    // The path arrives as a view and is copied into the pair's own string, so the list does not
    // depend on the record's storage. Stale entries are not visited, which makes two equal lists
    // mean the same files to write, in the same order.
    record.ForEachCurrent([&](std::string_view path, const RecordedFile& file) { files.emplace_back(path, file); });
    return files;
}

// Lines come out in the order the files were put, not sorted: "a" goes in last and is expected
// last. The text is then parsed and written again, and has to come back byte for byte.
TEST(InstallRecordText, WritesTheVersionAndOneLinePerFileWithThePathLast) {
    InstallRecord record;
    record.SetManifestVersion(1767225600);
    record.Put("bin/engine.dll", File(300000, 134112346853281721, kHash1));
    record.Put("maps/Город 2|b.map", File(0, 0, kHash2));  // spaces and '|' need no quoting
    // The largest value of each field: the size is signed 64-bit and the write time unsigned
    // 64-bit. One more in either is refused in the malformed cases below.
    record.Put("a", File(INT64_MAX, UINT64_MAX, kHash2));
    const std::string expected = Header() + "manifest-version 1767225600\n" +
                                 Line("300000", "134112346853281721", kHash1, "bin/engine.dll") +
                                 Line("0", "0", kHash2, "maps/Город 2|b.map") +
                                 Line("9223372036854775807", "18446744073709551615", kHash2, "a");
    EXPECT_EQ(SerializeInstallRecord(record), expected);

    const std::optional<InstallRecord> back = ParseInstallRecord(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->manifestVersion(), 1767225600u);
    EXPECT_EQ(Files(*back), Files(record));
    // A record fresh from parsing would write the text it was read from, so it does not count as
    // changed.
    EXPECT_FALSE(back->changed());
    EXPECT_EQ(SerializeInstallRecord(*back), expected);
}

TEST(InstallRecordText, AcceptsUpperCaseHashesAndSkipsLinesOfKindsItDoesNotKnow) {
    std::string upper = kHash1;
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The unknown kinds come with a value, as a blank line and as a bare word. The version line
    // stands after the file line here, so the reader must not depend on their order. The path "x
    // y" shows that everything after the hash's space belongs to the path.
    const std::string text = Header() + "signed-by someone\n" + "\n" + "note\n" + Line("5", "7", upper, "x y") +
                             "manifest-version 0\n";
    const std::optional<InstallRecord> record = ParseInstallRecord(text);
    ASSERT_TRUE(record);
    ASSERT_NE(record->Find("x y"), nullptr);
    // Hashes are compared as decoded bytes, so the upper-case spelling equals the lower-case one.
    EXPECT_EQ(*record->Find("x y"), File(5, 7, kHash1));
    EXPECT_EQ(record->size(), 1u);
    EXPECT_EQ(record->manifestVersion(), 0u);
    // No version line at all is version 0 as well.
    EXPECT_EQ(ParseInstallRecord(Header())->manifestVersion(), 0u);
}

TEST(InstallRecordText, AnythingOutOfPlaceMakesTheWholeRecordMalformed) {
    // A valid line; the cases below damage it or put it behind a damaged header, so the refusal
    // comes from the damage and not from the line itself.
    const std::string good = Line("5", "7", kHash1, "a.bin");
    // One bad line refuses the whole text, even where the other lines are good. The case that
    // starts with a zero byte needs the s suffix: without it the string would end at that byte and
    // repeat the empty case. The last case is of an unknown kind, which is normally skipped, so it
    // shows that the length limit holds for skipped lines too.
    const std::string cases[] = {
        "",
        "garbage\n",
        "\x00\x01\x02 binary"s,
        "Orvex-Launcher.state 2\n" + good,       // a format this launcher cannot read
        "Orvex-Launcher.state 1",                 // the header cut before its line feed
        "Orvex-Launcher.state 1\r\n" + good,
        "orvex-launcher.state 1\n" + good,
        good,                                     // no header
        Header() + good.substr(0, good.size() - 1),   // the last line cut before its line feed
        Header() + good.substr(0, good.size() - 4),   // ... a path cut short
        Header() + "file 5 7 " + kHash1 + "\n",       // no path: the line was cut after the hash
        Header() + "file 5 7\n",
        Header() + "file\n",
        Header() + Line("-1", "7", kHash1, "a"),
        Header() + Line("+5", "7", kHash1, "a"),
        Header() + Line("", "7", kHash1, "a"),
        Header() + Line("9223372036854775808", "7", kHash1, "a"),   // past the signed size range
        Header() + Line("5", "18446744073709551616", kHash1, "a"),  // past 64 bits
        Header() + Line("5", "7x", kHash1, "a"),
        Header() + Line("5", "7", std::string(kHash1).substr(1), "a"),
        Header() + Line("5", "7", std::string(kHash1).substr(1) + "g", "a"),
        Header() + "file 5  7 " + kHash1 + " a\n",     // two spaces: fields are one space apart
        Header() + Line("5", "7", kHash1, "a\r"),      // control characters are never in a safe path
        Header() + Line("5", "7", kHash1, "a\tb"),
        Header() + "manifest-version 1\nmanifest-version 2\n",
        Header() + "manifest-version\n",
        Header() + "manifest-version -1\n",
        Header() + "manifest-version 18446744073709551616\n",
        Header() + "manifest-version 1 2\n",
        Header() + "note " + std::string(200 * 1024, 'x') + "\n",  // longer than any line of ours
    };
    for (const std::string& text : cases) {
        // The message is cut to 120 characters so that the case of 200 KB does not flood the log.
        EXPECT_FALSE(ParseInstallRecord(text)) << text.substr(0, 120);
    }
}

// No writer of ours records a path twice; a record that does is still read (each of its lines was
// true of the file when it was written), and the next record holds the path once.
TEST(InstallRecordText, APathRecordedTwiceIsWrittenOnceAgain) {
    // "b" is there to show that a repeated path does not disturb its neighbours.
    std::optional<InstallRecord> record = ParseInstallRecord(Header() + Line("1", "2", kHash1, "b") +
                                                             Line("5", "6", kHash1, "a") + Line("7", "8", kHash2, "a"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Find("b")->size, 1);
    const RecordedFile* found = record->Find("a");
    ASSERT_NE(found, nullptr);
    // Which of the two lines Find returns is left open; a mixture of both would fail.
    EXPECT_TRUE(*found == File(5, 6, kHash1) || *found == File(7, 8, kHash2));
    record->MarkAllStale();
    record->Put("a", File(9, 9, kHash2));
    // After MarkAllStale only "a" is put again, so "b" drops out and "a" appears once with its new
    // facts. The version line is written even though none was read, as version 0.
    EXPECT_EQ(SerializeInstallRecord(*record), Header() + "manifest-version 0\n" + Line("9", "9", kHash2, "a"));
}

// Feeds the text in three pieces, [0, cut), [cut, second) and [second, end), and expects the same
// record as from the whole. The first cut visits every byte, so it also falls inside numbers,
// hashes and the two-byte letters of the Cyrillic path. The second moves in steps of 7 to keep the
// number of pairs down. When both are equal the middle piece is empty, which must be accepted as
// well.
TEST(InstallRecordText, ReadsTheSameWhereverTheTextIsCut) {
    const std::string text = Header() + "manifest-version 42\n" + Line("1", "2", kHash1, "один/два.bin") +
                             Line("3", "4", kHash2, "b");
    const std::optional<InstallRecord> whole = ParseInstallRecord(text);
    ASSERT_TRUE(whole);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        for (size_t second = cut; second <= text.size(); second += 7) {
            // The parser fills the record it is given, so each pair of cuts needs a new one; files
            // from the round before would otherwise mix in.
            InstallRecord record;
            RecordParser parser(record);
            // Feed has to accept a piece that ends in the middle of a line. Whether the text ended
            // properly is known only at Finish.
            ASSERT_TRUE(parser.Feed(std::string_view(text).substr(0, cut)));
            ASSERT_TRUE(parser.Feed(std::string_view(text).substr(cut, second - cut)));
            ASSERT_TRUE(parser.Feed(std::string_view(text).substr(second)));
            ASSERT_TRUE(parser.Finish()) << cut << " " << second;
            EXPECT_EQ(record.manifestVersion(), 42u);
            EXPECT_EQ(Files(record), Files(*whole));
        }
    }
}

// Each loaded file meets one fate: "kept" is confirmed as it is, "changed" is put with new facts,
// and "gone" is neither, so it is missing from the text although Find still returns it.
TEST(InstallRecord, WritesOnlyWhatThisRunConfirmedOrPut) {
    std::optional<InstallRecord> record =
        ParseInstallRecord(Header() + "manifest-version 9\n" + Line("1", "2", kHash1, "kept") +
                           Line("3", "4", kHash1, "gone") + Line("5", "6", kHash1, "changed"));
    ASSERT_TRUE(record);
    record->MarkAllStale();
    EXPECT_TRUE(record->changed());  // every file stale: none would be written
    EXPECT_NE(record->Find("gone"), nullptr);  // still there to be compared with
    ASSERT_NE(record->Find("kept"), nullptr);
    // Confirm is given the entry that Find returned, which is why the ASSERT_NE above has to stop
    // the test before a null is dereferenced.
    record->Confirm(*record->Find("kept"));
    EXPECT_EQ(record->Find("never recorded"), nullptr);
    record->Put("changed", File(5, 60, kHash2));
    record->Put("new", File(7, 8, kHash2));
    EXPECT_TRUE(record->changed());
    // The version survives MarkAllStale: 9 is written again without being set.
    EXPECT_EQ(SerializeInstallRecord(*record), Header() + "manifest-version 9\n" + Line("1", "2", kHash1, "kept") +
                                                   Line("5", "60", kHash2, "changed") + Line("7", "8", kHash2, "new"));
}

// A "placed" line marks the file line just before it and nothing else; a launcher that knows no
// such line reads the same files without it (as it reads any line of an unknown kind).
TEST(InstallRecordText, APlacedLineMarksTheFileBeforeIt) {
    // The mark has no field in the file line; it is a line of its own after it. "found.bin" is put
    // without the mark and so has no such line.
    RecordedFile placed = File(5, 6, kHash1);
    placed.placed = true;
    InstallRecord record;
    record.Put("placed.bin", placed);
    record.Put("found.bin", File(7, 8, kHash2));
    const std::string text = Header() + "manifest-version 0\n" + Line("5", "6", kHash1, "placed.bin") + "placed\n" +
                             Line("7", "8", kHash2, "found.bin");
    EXPECT_EQ(SerializeInstallRecord(record), text);
    const std::optional<InstallRecord> back = ParseInstallRecord(text);
    ASSERT_TRUE(back);
    // The comparison covers the placed mark only if RecordedFile's equality does; the text
    // compared above shows the mark in any case.
    EXPECT_EQ(Files(*back), Files(record));

    // The stray marks follow the header, the version line and a "note" line, so they belong to no
    // file. The one after "note" must not reach back to "a". Behind "b" the first mark counts and
    // the second changes nothing. None of them makes the record malformed.
    const std::optional<InstallRecord> stray =
        ParseInstallRecord(Header() + "placed\nmanifest-version 3\nplaced\n" + Line("7", "8", kHash2, "a") +
                           "note\nplaced\n" + Line("5", "6", kHash1, "b") + "placed\nplaced\n");
    ASSERT_TRUE(stray);
    EXPECT_FALSE(stray->Find("a")->placed);
    EXPECT_TRUE(stray->Find("b")->placed);
    EXPECT_EQ(stray->manifestVersion(), 3u);
}

// Hashing a placed file again (touched, or "--verify") keeps the mark while the bytes are the
// ones placed; other bytes are the player's.
TEST(InstallRecord, APlacedFileStaysPlacedWhileItsBytesAreTheSame) {
    RecordedFile placed = File(5, 6, kHash1);
    placed.placed = true;
    InstallRecord record;
    record.Put("a", placed);
    // The new facts carry no mark, but the hash equals that of the placed entry being replaced, so
    // Put carries the mark over while taking the new write time.
    record.Put("a", File(5, 60, kHash1));
    EXPECT_EQ(record.Find("a")->writeTime, 60u);
    EXPECT_TRUE(record.Find("a")->placed);
    record.Put("a", File(5, 70, kHash2));
    EXPECT_FALSE(record.Find("a")->placed);
    record.Put("a", File(5, 80, kHash1));  // the placed bytes back, but by another hand
    // The step before, with kHash2, dropped the mark, so there is none left to carry over even
    // though the hash is the placed one again.
    EXPECT_FALSE(record.Find("a")->placed);
}

TEST(InstallRecord, ChangedOnlyWhenTheTextToWriteDiffers) {
    const std::string text = Header() + "manifest-version 9\n" + Line("1", "2", kHash1, "a") + Line("3", "4", kHash1, "b");
    std::optional<InstallRecord> record = ParseInstallRecord(text);
    ASSERT_TRUE(record);
    // All entries go stale and each comes back another way, "a" through Confirm and "b" through
    // Put with equal facts. Neither way may count as a change by itself.
    record->MarkAllStale();
    record->Confirm(*record->Find("a"));
    record->Put("b", File(3, 4, kHash1));  // the same facts again
    record->SetManifestVersion(9);
    // The version set was 9 already, so the text to write is still the one that was read.
    EXPECT_FALSE(record->changed());
    record->SetManifestVersion(10);
    EXPECT_TRUE(record->changed());
}

TEST(InstallRecord, FindsEveryOneOfManyFiles) {
    InstallRecord record;
    // The names share a long prefix, and some are the start of others, such as "file1" and
    // "file10", so a lookup has to match the full path. The write time i * 3 tells the entries
    // apart.
    for (int i = 0; i < 5000; ++i) record.Put("folder/file" + std::to_string(i), File(i, i * 3, kHash1));
    for (int i = 0; i < 5000; ++i) {
        const RecordedFile* file = record.Find("folder/file" + std::to_string(i));
        ASSERT_NE(file, nullptr) << i;
        EXPECT_EQ(file->writeTime, static_cast<uint64_t>(i * 3));
    }
    // The last name put is "file4999"; this one is just past it.
    EXPECT_EQ(record.Find("folder/file5000"), nullptr);
    EXPECT_EQ(record.size(), 5000u);
}

// Every spelling Windows opens as the record or its temporary file in the install directory.
TEST(IsRecordKey, EverySpellingOfTheRecordsNames) {
    struct Case { const wchar_t* path; bool reserved; };
    const Case cases[] = {
        {L"Orvex-Launcher.state", true},
        {L"orvex-launcher.STATE", true},
        {L"Orvex-Launcher.state.", true},
        {L"Orvex-Launcher.state . ", true},
        {L"./Orvex-Launcher.state", true},
        {L".\\\\orvex-launcher.state", true},
        {L"Orvex-Launcher.state.tmp", true},
        {L"ORVEX-LAUNCHER.STATE.TMP..", true},
        {L"ui/Orvex-Launcher.state", false},
        {L"Orvex-Launcher.state2", false},
        {L"Orvex-Launcher.stat", false},
        {L"Orvex-Launcher.state.part", false},
        {L"Orvex-Launcher.exe", false},
    };
    // LocalFileKey and IsRecordKey are tested as a pair: between them they must even out letter
    // case, trailing dots and spaces, "." segments and doubled separators, yet keep a file of the
    // same name in a subfolder apart.
    for (const Case& c : cases) EXPECT_EQ(IsRecordKey(LocalFileKey(c.path)), c.reserved) << c.path;
}

// Gives each test an empty folder to stand for the install directory. It is cleared before as well
// as after a test, so what an interrupted run left behind does not matter.
class RecordFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, temp);
        folder_ = std::filesystem::path(temp) / L"orvex-record-test";
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path RecordPath() const { return folder_ / kRecordName; }
    // Binary mode keeps line feeds as they are; text mode on Windows would write them as CR LF.
    // The stream is a temporary, so the file is closed by the time this returns.
    void WriteRecordFile(const std::string& bytes) const { std::ofstream(RecordPath(), std::ios::binary) << bytes; }
    // The failing call and its error code are dropped; these tests look at the result and at what
    // is left on disk.
    bool Save(const InstallRecord& record) const {
        const wchar_t* call = L"";
        unsigned long error = 0;
        return SaveInstallRecord(folder_.wstring(), record, call, error);
    }

    std::filesystem::path folder_;
};

TEST_F(RecordFileTest, ASavedRecordReadsBackAndLeavesNoTemporaryFile) {
    InstallRecord record;
    record.SetManifestVersion(77);
    record.Put("ui/ui.pak", File(12, 34, kHash1));
    // The save has to replace a file that already holds the name, whatever its contents.
    WriteRecordFile("an older record in the way");
    ASSERT_TRUE(Save(record));
    EXPECT_FALSE(std::filesystem::exists(folder_ / kRecordTemporaryName));

    InstallRecord loaded;
    // An entry put beforehand must be gone after the load: loading replaces the record's contents
    // and does not add to them.
    loaded.Put("left over", File(1, 1, kHash1));
    ASSERT_EQ(LoadInstallRecord(folder_.wstring(), loaded), RecordLoad::Read);
    EXPECT_EQ(loaded.manifestVersion(), 77u);
    EXPECT_EQ(Files(loaded), Files(record));
}

// Whatever stands in the record's place, the load gives an empty record and says which it was;
// a save then puts a whole record there (an empty directory included).
TEST_F(RecordFileTest, AnythingButARecordLoadsEmptyAndIsWrittenAfresh) {
    // The makers are plain function pointers, so their lambdas cannot capture; they use their
    // argument and names of namespace scope.
    struct Case {
        const char* name;
        void (*make)(const std::filesystem::path&);
        RecordLoad load;
    };
    const Case cases[] = {
        {"missing", [](const std::filesystem::path&) {}, RecordLoad::Missing},
        {"garbage", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << "\x89PNG\r\n"; },
         RecordLoad::Malformed},
        {"truncated",
         [](const std::filesystem::path& p) {
             // Complete but for the final line feed, which is what marks a line as whole.
             std::ofstream(p, std::ios::binary) << Header() << "file 5 7 " << kHash1 << " a.b";
         },
         RecordLoad::Malformed},
        {"empty file", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary); },
         RecordLoad::Malformed},
        {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
         RecordLoad::Unreadable},
        {"huge",
         [](const std::filesystem::path& p) {
             std::ofstream(p, std::ios::binary) << Header();
             // Grows the file to one byte past the limit behind a good header. The result must be
             // Oversized, not Malformed, so the size is judged apart from the contents.
             std::filesystem::resize_file(p, kMaxRecordBytes + 1);
         },
         RecordLoad::Oversized},
    };
    for (const Case& c : cases) {
        // The round before ended with a saved record under this name. It has to go first, or
        // "missing" would find a file and "directory" could not be created.
        std::filesystem::remove_all(RecordPath());
        c.make(RecordPath());
        InstallRecord record;
        // A failed load must clear this entry too, not leave the caller with old facts.
        record.Put("stale", File(1, 1, kHash1));
        EXPECT_EQ(LoadInstallRecord(folder_.wstring(), record), c.load) << c.name;
        EXPECT_EQ(record.size(), 0u) << c.name;
        EXPECT_EQ(record.manifestVersion(), 0u) << c.name;

        record.Put("fresh", File(2, 3, kHash2));
        ASSERT_TRUE(Save(record)) << c.name;
        InstallRecord again;
        // Reading into a second record shows that the save wrote a whole file in place of what the
        // case had put there.
        EXPECT_EQ(LoadInstallRecord(folder_.wstring(), again), RecordLoad::Read) << c.name;
        EXPECT_EQ(Files(again), Files(record)) << c.name;
    }
}

TEST_F(RecordFileTest, ADirectoryWithContentIsNeverTakenAway) {
    // Creates a directory under the record's name with another one inside it. An empty directory
    // gives way to the record, as the case above shows; one with content makes the save fail, and
    // the temporary file must then be cleaned up.
    std::filesystem::create_directories(RecordPath() / L"player's");
    InstallRecord record;
    EXPECT_FALSE(Save(record));
    EXPECT_TRUE(std::filesystem::is_directory(RecordPath() / L"player's"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / kRecordTemporaryName));
}

}  // namespace
