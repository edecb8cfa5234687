/*
 * Tests how the launcher replaces its own executable while it runs, and which downloaded files it
 * accepts as a launcher. The name tests cover the reserved aside name and the comparison with the
 * running program's path. The placement tests use real files: the running launcher is renamed
 * aside, the downloaded one moves into its name, and a failure in either step must leave the old
 * launcher in place. The image tests build small PE headers in memory and change one property at a
 * time.
 */
#include "install/launcher_placement.h"
#include "install/selection.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(IsLauncherAsideKey, OnlyTheReservedNameBesideTheLauncherInAnySpelling) {
    const std::vector<std::pair<const wchar_t*, bool>> cases = {
        {L"Orvex-Launcher.exe.old", true},
        {L"orvex-launcher.EXE.OLD", true},
        {L"Orvex-Launcher.exe.old.", true},   // Windows drops the trailing dot
        {L"./Orvex-Launcher.exe.old", true},  // and the "." segment
        {L"Orvex-Launcher.exe", false},
        {L"Orvex-Launcher.exe.old2", false},
        {L"old/Orvex-Launcher.exe.old", false},  // another folder: nothing there is deleted or set aside
    };
    for (const auto& [path, reserved] : cases) EXPECT_EQ(IsLauncherAsideKey(LocalFileKey(path)), reserved) << path;
}

TEST(NamesRunningLauncher, ComparesAsTheManifestsDuplicateRuleDoes) {
    // The spellings that match differ in letter case, a doubled separator, or a trailing dot and
    // space. The same name in a subfolder is another file, and an empty running path matches
    // nothing.
    const std::wstring running = L"C:\\Games\\Orvex\\Orvex-Launcher.exe";
    EXPECT_TRUE(NamesRunningLauncher(L"C:\\Games\\Orvex\\Orvex-Launcher.exe", running));
    EXPECT_TRUE(NamesRunningLauncher(L"C:\\Games\\Orvex\\\\ORVEX-launcher.exe", running));
    EXPECT_TRUE(NamesRunningLauncher(L"C:\\Games\\Orvex\\Orvex-Launcher.exe. ", running));
    EXPECT_FALSE(NamesRunningLauncher(L"C:\\Games\\Orvex\\bin\\Orvex-Launcher.exe", running));
    EXPECT_FALSE(NamesRunningLauncher(L"C:\\Games\\Orvex\\Orvex.exe", running));
    EXPECT_FALSE(NamesRunningLauncher(L"C:\\Games\\Orvex\\Orvex-Launcher.exe", L""));
    EXPECT_EQ(LauncherAsidePath(running), L"C:\\Games\\Orvex\\Orvex-Launcher.exe.old");
    // The aside name is fixed: only the folder is taken from the running path, so Setup.exe also
    // steps aside as Orvex-Launcher.exe.old.
    EXPECT_EQ(LauncherAsidePath(L"D:\\Orvex\\Setup.exe"), L"D:\\Orvex\\Orvex-Launcher.exe.old");
}

// A file that cannot be opened reads as an empty string, so a comparison with "old" or "new" fails
// for a missing file too.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes before the function returns; an open handle could block the renames
// that follow.
void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A folder with a launcher ("old") and the release's launcher downloaded beside it ("new").
class PlaceOverRunningLauncherTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folder.
        // Ids are used again, so the folder is cleared first all the same.
        dir_ = std::filesystem::temp_directory_path() /
               (L"orvex-placement-" + std::to_wstring(::GetCurrentProcessId()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        WriteAll(local(), "old");
        WriteAll(part(), "new");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path local() const { return dir_ / L"Orvex-Launcher.exe"; }
    std::filesystem::path part() const { return dir_ / L"Orvex-Launcher.exe.part"; }
    std::filesystem::path aside() const { return dir_ / L"Orvex-Launcher.exe.old"; }
    LauncherPlacement Place() const { return PlaceOverRunningLauncher(part(), local(), aside()); }

    std::filesystem::path dir_;
};

TEST_F(PlaceOverRunningLauncherTest, TheReleasesLauncherTakesTheNameAndTheOldOneStepsAside) {
    // The aside name is already taken by a file, which the running launcher has to replace.
    WriteAll(aside(), "a copy an earlier update left");
    // Open as a running image is: it may be renamed (shared for delete), and the handle goes with it.
    HANDLE running = ::CreateFileW(local().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(running, INVALID_HANDLE_VALUE);
    const LauncherPlacement placement = Place();
    ::CloseHandle(running);
    // A null failedStep means success.
    EXPECT_EQ(placement.failedStep, nullptr);
    EXPECT_EQ(ReadAll(local()), "new");
    EXPECT_EQ(ReadAll(aside()), "old");
    EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(PlaceOverRunningLauncherTest, AnAsideNameThatCannotBeTakenLeavesTheLauncherWhereItIs) {
    // A directory holds the aside name, and a file cannot be renamed over it. The first step
    // fails, so nothing has moved yet and there is nothing to put back.
    std::filesystem::create_directory(aside());
    const LauncherPlacement placement = Place();
    // Has to stop the test on null, because the next line builds a string from the pointer. That
    // string also makes the comparison one of text, not of addresses.
    ASSERT_NE(placement.failedStep, nullptr);
    EXPECT_EQ(std::wstring(placement.failedStep), L"set-aside");
    EXPECT_NE(placement.error, 0u);
    EXPECT_EQ(ReadAll(local()), "old");
    EXPECT_EQ(ReadAll(part()), "new");  // the caller deletes it
    EXPECT_TRUE(std::filesystem::is_directory(aside()));
}

TEST_F(PlaceOverRunningLauncherTest, AFailedMoveIntoPlacePutsTheOldLauncherBack) {
    // Another program holds the downloaded file without sharing delete: it cannot be moved.
    HANDLE holder = ::CreateFileW(part().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // Setting the launcher aside succeeds and moving the download fails, so for a moment no file
    // has the launcher's name. The old one must then return to it, which leaves the aside name
    // free.
    const LauncherPlacement placement = Place();
    ::CloseHandle(holder);
    ASSERT_NE(placement.failedStep, nullptr);
    EXPECT_EQ(std::wstring(placement.failedStep), L"place");
    EXPECT_NE(placement.error, 0u);
    EXPECT_TRUE(placement.putBack);
    EXPECT_EQ(ReadAll(local()), "old");
    EXPECT_FALSE(std::filesystem::exists(aside()));
    EXPECT_EQ(ReadAll(part()), "new");
}

}  // namespace

namespace {

// The headers of a program for the given machine, optional-header magic and subsystem, with its
// "PE\0\0" at peOffset.
std::string ImageHeader(uint16_t machine, uint16_t magic, uint16_t subsystem, uint32_t peOffset = 0x80) {
    // 512 zero bytes are enough for the headers at the default offset; fields that are not set
    // stay zero.
    std::string bytes(512, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // Writes the low byte first, as PE fields are stored: 0x8664 becomes 64 86.
    const auto put16 = [&bytes](size_t at, uint16_t v) {
        bytes[at] = static_cast<char>(v & 0xFF);
        bytes[at + 1] = static_cast<char>(v >> 8);
    };
    // The 32-bit offset of the PE signature lives at 0x3C and is written as two halves.
    put16(0x3C, static_cast<uint16_t>(peOffset & 0xFFFF));
    put16(0x3E, static_cast<uint16_t>(peOffset >> 16));
    // The signature and file header take 24 bytes, and the subsystem ends 70 bytes into the
    // optional header: at 0x80 that is 128 + 24 + 70 = 222, which fits. An offset past the end is
    // still recorded, but nothing is written there. The sum is taken in size_t because in 32 bits
    // 0xFFFFFFF0 + 94 would wrap to 78 and pass.
    if (size_t{peOffset} + 24 + 70 > bytes.size()) return bytes;
    // The length is given because the signature contains zero bytes; as a plain C string it would
    // end after "PE".
    bytes.replace(peOffset, 4, std::string("PE\0\0", 4));
    put16(peOffset + 4, machine);
    put16(peOffset + 24, magic);
    put16(peOffset + 24 + 68, subsystem);
    return bytes;
}

TEST(IsLauncherImageHeader, OnlyAGuiProgramOfTheSameMachineAndPe32Plus) {
    constexpr uint16_t kAmd64 = IMAGE_FILE_MACHINE_AMD64;
    const std::string gui = ImageHeader(kAmd64, IMAGE_NT_OPTIONAL_HDR64_MAGIC, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    EXPECT_TRUE(IsLauncherImageHeader(gui, kAmd64));
    // Apart from the first three, each differs from the accepted header in one respect; "i386",
    // for example, keeps the 64-bit magic so that the machine alone is wrong. "headers cut" ends
    // at byte 212, before the subsystem at 128 + 24 + 68 = 220, so the check must not read past
    // what it was given.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"html", "<html><body>502 Bad Gateway</body></html>"},
        {"empty", ""},
        {"mz only", "MZ"},
        {"console", ImageHeader(kAmd64, IMAGE_NT_OPTIONAL_HDR64_MAGIC, IMAGE_SUBSYSTEM_WINDOWS_CUI)},
        {"pe32", ImageHeader(kAmd64, IMAGE_NT_OPTIONAL_HDR32_MAGIC, IMAGE_SUBSYSTEM_WINDOWS_GUI)},
        {"i386", ImageHeader(IMAGE_FILE_MACHINE_I386, IMAGE_NT_OPTIONAL_HDR64_MAGIC, IMAGE_SUBSYSTEM_WINDOWS_GUI)},
        {"pe past the end", ImageHeader(kAmd64, IMAGE_NT_OPTIONAL_HDR64_MAGIC, IMAGE_SUBSYSTEM_WINDOWS_GUI, 0xFFFFFFF0)},
        {"headers cut", gui.substr(0, 0x80 + 24 + 60)},
        {"no signature", std::string(gui).replace(0x80, 2, "NE")},
    };
    for (const auto& [what, bytes] : refused) EXPECT_FALSE(IsLauncherImageHeader(bytes, kAmd64)) << what;
}

TEST(IsLauncherOfOwnKind, TheRunningTestProgramIsNotAGuiLauncherAndAMissingFileIsNone) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A real executable of the right machine, refused for its subsystem; this relies on the tests
    // being linked as a console program.
    EXPECT_FALSE(IsLauncherOfOwnKind(self));  // a console program
    EXPECT_FALSE(IsLauncherOfOwnKind(L"C:\\no\\such\\Orvex-Launcher.exe"));
}

}  // namespace
