/*
 * Checks Sha256 and HashFile against known digests, and checks that HashFile fails on paths it
 * cannot read. One table of inputs serves both: the in-memory test hashes each string directly,
 * while the file test writes it to disk first and also listens to the chunk sizes reported along
 * the way. The expected digests are kept as hex text and decoded at the point of comparison. The
 * file tests share one folder name under the temp directory and empty it on entry, so they rely on
 * running one after another.
 */
#include "install/wire/body_hash.h"
#include "install/wire/fetch_types.h"
#include "shared/text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Vector {
    std::string input;
    const char* hex;
};

// The standard vectors; the last one spans several buffers and ends in a partial one.
const std::vector<Vector>& StandardVectors() {
    static const std::vector<Vector> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return vectors;
}

std::array<uint8_t, 32> DigestOf(const char* hex) {
    std::array<uint8_t, 32> digest{};
    // A mistyped hex literal is reported here as its own failure, instead of showing up only as a
    // digest that does not match.
    EXPECT_TRUE(DecodeHex(hex, digest));
    return digest;
}

std::filesystem::path TestFolder() {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::filesystem::path folder = std::filesystem::path(temp) / L"orvex-body-hash-test";
    // Clears what an aborted earlier run may have left, since the removal at the end of a test is
    // skipped when an ASSERT returns early.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(Sha256, MatchesTheStandardVectors) {
    for (const Vector& v : StandardVectors()) {
        std::array<uint8_t, 32> digest{};
        ASSERT_TRUE(Sha256(v.input, digest));
        EXPECT_EQ(digest, DigestOf(v.hex)) << v.input.size() << " bytes";
    }
}

// A file on disk hashes to the digest of its bytes, and every byte is heard once, in chunks no
// larger than one buffer.
TEST(HashFile, HashesTheWholeFileInBufferSizedChunks) {
    const std::filesystem::path folder = TestFolder();
    for (const Vector& v : StandardVectors()) {
        const std::filesystem::path file = folder / (std::to_wstring(v.input.size()) + L".bin");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before HashFile opens the file.
        std::ofstream(file, std::ios::binary) << v.input;
        std::array<uint8_t, 32> digest{};
        unsigned long long heard = 0;
        unsigned long largest = 0;
        ASSERT_TRUE(HashFile(file.wstring(), digest, [&](unsigned long size) {
            heard += size;
            largest = size > largest ? size : largest;
        }));
        EXPECT_EQ(digest, DigestOf(v.hex)) << v.input.size() << " bytes";
        EXPECT_EQ(heard, v.input.size());
        EXPECT_LE(largest, kChunkSize);
    }
    std::array<uint8_t, 32> digest{};
    // Files are named by input size, so 3.bin is the one holding "abc", entry 1 of the table.
    ASSERT_TRUE(HashFile((folder / L"3.bin").wstring(), digest));  // no listener
    EXPECT_EQ(digest, DigestOf(StandardVectors()[1].hex));
    std::filesystem::remove_all(folder);
}

TEST(HashFile, FailsOnWhatIsNoReadableFile) {
    const std::filesystem::path folder = TestFolder();
    std::array<uint8_t, 32> digest{};
    EXPECT_FALSE(HashFile((folder / L"missing.bin").wstring(), digest));
    EXPECT_FALSE(HashFile(folder.wstring(), digest));  // a folder
    // A file another program holds open for writing without sharing it.
    const std::wstring locked = (folder / L"locked.bin").wstring();
    // Share mode 0 refuses every other open while this handle lives, so the same path fails before
    // CloseHandle and succeeds after it, as an empty file.
    const HANDLE writer = ::CreateFileW(locked.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(HashFile(locked, digest));
    ::CloseHandle(writer);
    EXPECT_TRUE(HashFile(locked, digest));
    std::filesystem::remove_all(folder);
}

}  // namespace
