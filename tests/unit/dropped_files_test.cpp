/*
 * Checks the two decisions behind removing files that an earlier run recorded and the manifest has
 * since stopped listing. ClassifyRecordedFile judges a path by its placed flag, the keys of the
 * listed files and the keys from ProtectedKeys. JudgeDroppedBytes compares the file's present
 * size, time and digest with the recorded ones. The tests pass in made-up paths and facts, so none
 * of the named files has to exist.
 */
#include "install/dropped_files.h"
#include "install/selection.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace {

// Runs each path through LocalFileKey, so spellings that fold to one key become one element and
// the set can be smaller than the list.
std::unordered_set<std::wstring> KeysOf(const std::vector<std::wstring>& paths) {
    std::unordered_set<std::wstring> keys;
    for (const std::wstring& path : paths) keys.insert(LocalFileKey(path));
    return keys;
}

TEST(ClassifyRecordedFile, OnlyAPlacedFileNoSpellingOfTheManifestNamesIsDropped) {
    // "../outside.bin" is listed on purpose: it comes out as Listed, while the unlisted
    // "../escape.bin" comes out as Protected.
    const std::unordered_set<std::wstring> listed =
        KeysOf({L"bin/engine.dll", L"maps/Город.map", L"../outside.bin", L"data/big.pak", L"Orvex.exe"});
    // The running image lies in "run", so the keys cover it and its ".old" besides the launcher's
    // own two names; the "run/" cases below depend on that.
    const std::vector<std::wstring> protectedKeys = ProtectedKeys(L"C:\\Games\\Orvex", L"C:\\Games\\Orvex\\run\\L.exe");
    struct Case {
        const wchar_t* path;
        bool placed;
        RecordedKind kind;
    };
    // Many cases pair a name with a near miss. "data/big.pak.part" is kept because "data/big.pak"
    // is listed, while "data/other.pak.part" has no listed entry behind it and is dropped.
    const Case cases[] = {
        {L"old/removed.dll", true, RecordedKind::Dropped},
        {L"old/removed.dll", false, RecordedKind::NotPlaced},  // found in place and hashed only
        {L"bin/engine.dll", true, RecordedKind::Listed},
        {L"BIN\\Engine.DLL", true, RecordedKind::Listed},     // another spelling of a listed file
        {L"bin/engine.dll. ", true, RecordedKind::Listed},
        {L"maps/ГОРОД.map", true, RecordedKind::Listed},      // case beyond ASCII counts as Windows counts it
        {L"maps/Города.map", true, RecordedKind::Dropped},
        {L"../outside.bin", true, RecordedKind::Listed},      // listed, though never installed
        {L"settings/client.config", true, RecordedKind::Protected},
        {L"settings/client.CONFIG", true, RecordedKind::Protected},  // not a ".config" entry, still kept
        {L"settings/client.config. ", true, RecordedKind::Protected},
        {L"settings/client.configs", true, RecordedKind::Dropped},
        {L"Orvex-Launcher.state", true, RecordedKind::Protected},
        {L"orvex-launcher.STATE.tmp", true, RecordedKind::Protected},
        {L"Orvex-Launcher.exe", true, RecordedKind::Protected},
        {L"orvex-launcher.exe.OLD", true, RecordedKind::Protected},
        {L"sub/Orvex-Launcher.exe", true, RecordedKind::Dropped},   // not the launcher's place
        {L"run/l.exe", true, RecordedKind::Protected},              // the running image
        {L"run/L.exe.old", true, RecordedKind::Protected},
        {L"data/big.pak.part", true, RecordedKind::Protected},      // a listed entry's download
        {L"data/BIG.pak.PART", true, RecordedKind::Protected},
        {L"data/other.pak.part", true, RecordedKind::Dropped},
        {L"../escape.bin", true, RecordedKind::Protected},
        {L"/rooted.bin", true, RecordedKind::Protected},
        {L"C:x.bin", true, RecordedKind::Protected},
        {L"NUL.txt", true, RecordedKind::Protected},
        {L"a\tb", true, RecordedKind::Protected},
        {L"", true, RecordedKind::Protected},
        {L"./", true, RecordedKind::Protected},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyRecordedFile(c.path, c.placed, listed, protectedKeys), c.kind) << testing::PrintToString(
            std::wstring(c.path));
    }
}

// Keys are relative to the install folder, upper-cased and joined with backslashes. Comparing
// vectors pins the order as well: the launcher's pair first, then the running image's pair.
TEST(ProtectedKeys, TheRunningImageOnlyWhenItLiesInTheFolder) {
    const std::vector<std::wstring> always = {L"ORVEX-LAUNCHER.EXE", L"ORVEX-LAUNCHER.EXE.OLD"};
    EXPECT_EQ(ProtectedKeys(L"C:\\Games\\Orvex", L"C:\\Users\\me\\Downloads\\Setup.exe"), always);
    // This folder's name merely begins with the install folder's, so a bare prefix comparison
    // would wrongly take the image as lying inside.
    EXPECT_EQ(ProtectedKeys(L"C:\\Games\\Orvex", L"C:\\Games\\OrvexOther\\Setup.exe"), always);
    EXPECT_EQ(ProtectedKeys(L"C:\\Games\\Orvex", L""), always);
    std::vector<std::wstring> inside = always;
    inside.insert(inside.end(), {L"TOOLS\\SETUP.EXE", L"TOOLS\\SETUP.EXE.OLD"});
    // Another case, forward slashes and a trailing slash in the folder still match the image's
    // path.
    EXPECT_EQ(ProtectedKeys(L"c:/games/orvex/", L"C:\\Games\\Orvex\\tools\\Setup.exe"), inside);
}

TEST(JudgeDroppedBytes, OnlyTheRecordedBytesAtTheRecordedSizeAndTimeGo) {
    const RecordedFile recorded{100, 5000, {1, 2, 3}, true};
    const std::array<uint8_t, 32> same = recorded.sha256;
    std::array<uint8_t, 32> other = same;
    // Flips one bit in the last byte, so a comparison that stops before byte 32 would miss the
    // difference.
    other[31] ^= 1;
    struct Case {
        LocalFacts local;
        // Null means the file has not been hashed yet.
        const std::array<uint8_t, 32>* digest;
        DroppedBytes verdict;
    };
    // Size and time come before the digest: at time 5001 even the matching digest gives Changed,
    // and without a digest no hashing is asked for.
    const Case cases[] = {
        {{100, 5000}, nullptr, DroppedBytes::HashFirst},
        {{100, 5000}, &same, DroppedBytes::Same},
        {{100, 5000}, &other, DroppedBytes::Changed},  // changed in place, the time set back
        {{100, 5001}, nullptr, DroppedBytes::Changed},  // written since: the player's, unread
        {{100, 5001}, &same, DroppedBytes::Changed},
        {{101, 5000}, nullptr, DroppedBytes::Changed},
        {{-1, 0}, nullptr, DroppedBytes::Changed},     // not a plain file
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JudgeDroppedBytes(recorded, c.local, c.digest), c.verdict) << c.local.size << " " << c.local.writeTime;
    }
}

}  // namespace
