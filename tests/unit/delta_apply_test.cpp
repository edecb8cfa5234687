// The delta applier apart from the network: which delta a pending entry gets, what a header must
// say, and the target made through the writing stage into a real part file from a real base file,
// with the delta's body given in pieces as WinHTTP gives them.
#include "install/delta_apply.h"
#include "install/install_state.h"
#include "install/wire/body_hash.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

std::array<uint8_t, 32> HashOf(const std::string& bytes) {
    std::array<uint8_t, 32> digest{};
    EXPECT_TRUE(Sha256(bytes, digest));
    return digest;
}

std::array<uint8_t, 32> Filled(uint8_t value) {
    std::array<uint8_t, 32> hash{};
    hash.fill(value);
    return hash;
}

// Takes target before base, the order of the entry's fields; Line(1, 2, 100) is a 100-byte delta
// from the file hashed 02.. to the one hashed 01...
DeltaIndexEntry Line(uint8_t target, uint8_t base, uint64_t size) {
    return DeltaIndexEntry{Filled(target), Filled(base), size};
}

ManifestEntry Hashed(const wchar_t* path, int64_t size, uint8_t hash) {
    return ManifestEntry{path, size, Filled(hash)};
}

TEST(DeltaFor, ChoosesTheListedPairForAKnownOtherLocalFile) {
    // The fourth line repeats the first pair with size 7. Were it to win, the first lookup below
    // would give 7 in place of 100.
    const DeltaIndex index({Line(1, 2, 100), Line(1, 3, 50), Line(4, 2, 10), Line(1, 2, 7)});
    EXPECT_EQ(index.size(), 3u);  // the pair listed twice counts once, by its first line
    EXPECT_EQ(DeltaFor(index, Hashed(L"data/a.pak", 1000, 1), Filled(2)), Line(1, 2, 100));
    EXPECT_EQ(DeltaFor(index, Hashed(L"data/a.pak", 1000, 1), Filled(3)), Line(1, 3, 50));
    EXPECT_EQ(DeltaFor(index, Hashed(L"data/a.pak", 1000, 4), Filled(2)), Line(4, 2, 10));
}

TEST(DeltaFor, GivesNoneWhereOnlyTheWholeFileWillDo) {
    // The second line maps a file to itself, so the "target already" case below is refused
    // although the index does list that pair.
    const DeltaIndex index({Line(1, 2, 100), Line(2, 2, 10)});
    const ManifestEntry entry = Hashed(L"data/a.pak", 1000, 1);
    EXPECT_EQ(DeltaFor(index, entry, std::nullopt), std::nullopt);          // the local file is not known
    EXPECT_EQ(DeltaFor(index, entry, Filled(9)), std::nullopt);             // a base the index does not list
    EXPECT_EQ(DeltaFor(index, Hashed(L"a", 1000, 2), Filled(2)), std::nullopt);  // the file is the target already
    EXPECT_EQ(DeltaFor(index, Hashed(L"a", 100, 1), Filled(2)), std::nullopt);   // no smaller than the file
    EXPECT_EQ(DeltaFor(index, Hashed(L"settings/client.config", 1000, 1), Filled(2)), std::nullopt);
    EXPECT_EQ(DeltaFor(index, ManifestEntry{L"a", 1000, std::nullopt}, Filled(2)), std::nullopt);
    EXPECT_EQ(DeltaFor(DeltaIndex(), entry, Filled(2)), std::nullopt);
    // ".config" is matched as the selection matches it: case-sensitive, at the end.
    EXPECT_NE(DeltaFor(index, Hashed(L"settings/client.CONFIG", 1000, 1), Filled(2)), std::nullopt);
}

TEST(HeaderMismatch, NamesWhatDiffers) {
    // The last two arguments of HeaderMismatch are the target's listed size and then the size of
    // the player's base file. Each check below alters one value from the matching state, so the
    // message can only come from that value.
    const DeltaIndexEntry listed = Line(1, 2, 100);
    DeltaHeader header;
    header.baseSize = 500;
    header.targetSize = 600;
    header.baseSha256 = Filled(2);
    header.targetSha256 = Filled(1);
    EXPECT_EQ(HeaderMismatch(header, listed, 600, 500), "");
    EXPECT_EQ(HeaderMismatch(header, listed, 600, 499), "base size 500, the player's 499");
    EXPECT_EQ(HeaderMismatch(header, listed, 601, 500), "target size 600, listed 601");
    header.baseSha256 = Filled(3);
    EXPECT_EQ(HeaderMismatch(header, listed, 600, 500), "base hash not the player's");
    // Put back before the target hash is spoiled, since otherwise the base hash would still differ
    // as well.
    header.baseSha256 = Filled(2);
    header.targetSha256 = Filled(3);
    EXPECT_EQ(HeaderMismatch(header, listed, 600, 500), "target hash not the listed one");
}

// A delta written as the format says, with the real hashes of base and target.
class DeltaWriter {
public:
    // Writes the fixed header: 8 bytes of magic, a 4-byte version, two 8-byte sizes and two
    // 32-byte hashes, 92 bytes in all. Base comes before target in both pairs, the reverse of
    // DeltaIndexEntry.
    DeltaWriter(const std::string& base, const std::string& target) {
        bytes_ = "ORVXDLTA";
        Put(1, 4);
        Put(base.size(), 8);
        Put(target.size(), 8);
        const auto baseHash = HashOf(base);
        const auto targetHash = HashOf(target);
        bytes_.append(reinterpret_cast<const char*>(baseHash.data()), 32);
        bytes_.append(reinterpret_cast<const char*>(targetHash.data()), 32);
    }
    // Adds 17 bytes: the mark, the offset into the base and the length. Nothing is checked against
    // the base, so the caller must pass ranges that rebuild the target it gave the constructor.
    DeltaWriter& Copy(uint64_t offset, uint64_t length) {
        bytes_ += 'C';
        Put(offset, 8);
        Put(length, 8);
        return *this;
    }
    // Adds 9 bytes, the mark and the length, followed by the data itself.
    DeltaWriter& Literal(const std::string& data) {
        bytes_ += 'L';
        Put(data.size(), 8);
        bytes_ += data;
        return *this;
    }
    // Returns the finished bytes without adding the end mark to the writer's own buffer.
    std::string End() { return bytes_ + 'E'; }

private:
    // Writes the low count bytes of value, least significant first: 300000 (0x0493E0) in 8 bytes
    // becomes E0 93 04 and five zeros.
    void Put(uint64_t value, size_t count) {
        for (size_t i = 0; i < count; ++i) bytes_ += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    std::string bytes_;
};

std::string RandomBytes(size_t size, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so each run works on the same
    // bytes and a failure can be repeated.
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(generator() & 0xFF);
    return out;
}

std::filesystem::path TestFolder() {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::filesystem::path folder = std::filesystem::path(temp) / L"orvex-delta-apply-test";
    // Apply calls this every time, so no part file from the previous case can be mistaken for the
    // new result.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What one Apply call left behind, gathered after the file handles are closed.
struct Applied {
    DeltaResult result = DeltaResult::Failed;
    std::string reason;
    FetchFailure failure = FetchFailure::None;
    std::string part;        // what the part file holds afterwards
    int64_t counted = 0;     // what progress counted
};

// How the delta arrives: its bytes, the size of each read, and how the transfer ends. The defaults
// let a test write {delta} for a plain body with no Content-Length.
struct Body {
    Body(std::string bytes, size_t readSize = 16384, std::optional<unsigned long long> length = std::nullopt,
         bool failing = false)
        : delta(std::move(bytes)), piece(readSize), announced(length), failAtEnd(failing) {}
    std::string delta;
    size_t piece;                                  // what one read gives, as Wine's WinHTTP does
    std::optional<unsigned long long> announced;   // the Content-Length
    bool failAtEnd;                                // the last read fails, as a reset connection does
};

// The base on disk, the part file on disk, the delta's body in pieces; the index lists the pair
// with listedSize (the delta's own size unless given).
Applied Apply(const std::string& base, const std::string& target, const Body& body,
              std::optional<uint64_t> listedSize = std::nullopt) {
    const std::filesystem::path folder = TestFolder();
    std::ofstream(folder / L"data.pak", std::ios::binary) << base;
    // Both hashes are the real ones of base and target, so unless a test spoils the delta or the
    // listed size, the listing agrees with the header that DeltaWriter makes.
    const DeltaIndexEntry listed{HashOf(target), HashOf(base), listedSize ? *listedSize : body.delta.size()};
    const ManifestEntry entry{L"data.pak", static_cast<int64_t>(target.size()), HashOf(target)};
    size_t at = 0;
    // Plays the network. It keeps its position in at, outside the lambda, so successive calls walk
    // through the delta once.
    const BodyReader read = [&](char* buffer, DWORD room, DWORD& filled, bool& ended) {
        // Fails only after all bytes have been handed out, so the applier meets the fault where it
        // would otherwise see the end of the body.
        if (body.failAtEnd && at == body.delta.size()) return false;
        // The smallest of the buffer's room, the piece size and what is left. With room for full
        // pieces, 100184 bytes at 16384 a read give six full reads, one of 1880, then one of 0.
        filled = static_cast<DWORD>(std::min<size_t>({room, body.piece, body.delta.size() - at}));
        std::copy_n(body.delta.data() + at, filled, buffer);
        at += filled;
        // The end is told by a separate empty read, not together with the last bytes.
        ended = filled == 0;
        return true;
    };
    Applied out;
    // The counter is global and keeps its value from one case to the next, so only the difference
    // belongs to this call.
    const int64_t before = installState.downloadedBytes.load();
    {
        // The inner scope ends the life of both file objects before the results are read. The part
        // file is opened with share mode 0, so ReadAll could not open it while that handle exists.
        UniqueFile baseFile(::CreateFileW((folder / L"data.pak").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        UniqueFile part(::CreateFileW((folder / L"data.pak.part").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        EXPECT_TRUE(baseFile && part);
        DeltaReport report;
        out.result = ApplyDeltaBody(read, body.announced, listed, entry, baseFile.get(), base.size(), part.get(),
                                    &installState.downloadedBytes, report);
        // Copied out here because the report goes out of scope with the files.
        out.reason = report.reason;
        out.failure = report.fetch.reason;
    }
    // The counter is expected to hold the bytes of the delta received, not the bytes written to
    // the target.
    out.counted = installState.downloadedBytes.load() - before;
    out.part = ReadAll(folder / L"data.pak.part");
    EXPECT_EQ(ReadAll(folder / L"data.pak"), base) << "the base is only read";
    return out;
}

// A target of several write buffers (64 KiB each) from copies and literals that straddle them:
// out of order, repeated, overlapping, a copy of the base's last byte.
struct Sample {
    // base and literal are initialised before the constructor body runs, which builds target and
    // delta from them.
    std::string base = RandomBytes(300000, 1);
    std::string literal = RandomBytes(100001, 2);
    std::string target;
    std::string delta;
    Sample() {
        // The pieces end at offsets 70000, 170001, 235537, 305537, 305538 and 305542. The 64 KiB
        // boundaries at 65536, 131072, 196608 and 262144 thus fall inside the first copy, the
        // literal, the second copy and the third copy in turn. The ops below must repeat these
        // ranges exactly, or the result hash will not match.
        target = base.substr(200000, 70000) + literal + base.substr(5, 65536) + base.substr(60000, 70000) +
                 base.substr(299999, 1) + "tail";
        delta = DeltaWriter(base, target)
                    .Copy(200000, 70000)
                    .Literal(literal)
                    .Copy(5, 65536)
                    .Copy(60000, 70000)
                    .Copy(299999, 1)
                    .Literal("tail")
                    .End();
    }
};

TEST(ApplyDeltaBody, MakesTheTargetInThePartFileAndCountsTheDeltasBytes) {
    const Sample sample;
    // The delta is 100184 bytes long, so 1 MiB offers it whole, 16384 gives several large reads,
    // and 1000 cuts it at offsets unrelated to the ops.
    for (size_t piece : {size_t{1} << 20, size_t{16384}, size_t{1000}}) {
        SCOPED_TRACE(piece);
        const Applied out = Apply(sample.base, sample.target, {sample.delta, piece, sample.delta.size()});
        EXPECT_EQ(out.result, DeltaResult::Applied) << out.reason;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 305542 random
        // bytes on a mismatch.
        EXPECT_TRUE(out.part == sample.target);
        EXPECT_EQ(out.counted, static_cast<int64_t>(sample.delta.size()));
    }
}

// With one byte a read, every header field, offset and length is split across reads, so the
// decoder has to carry partial numbers over. The target is small enough here to be printed on a
// mismatch.
TEST(ApplyDeltaBody, TakesTheDeltaAByteAtATime) {
    const std::string base = "0123456789abcdefghij";
    const std::string target = "abc" + base.substr(3, 10) + "xyz" + base.substr(0, 20);
    const std::string delta = DeltaWriter(base, target).Literal("abc").Copy(3, 10).Literal("xyz").Copy(0, 20).End();
    const Applied out = Apply(base, target, {delta, 1});
    EXPECT_EQ(out.result, DeltaResult::Applied) << out.reason;
    EXPECT_EQ(out.part, target);
}

TEST(ApplyDeltaBody, RefusesADeltaThatIsNotTheListedOne) {
    const Sample sample;
    const std::string& delta = sample.delta;
    struct Case {
        const char* name;
        Body body;
        std::optional<uint64_t> listed;
        // Null where the message contains the delta's size; two of those messages are checked in
        // full after the loop.
        const char* reason;
    };
    std::string otherResult = delta;
    // The delta ends in "tail" and the end mark, so this byte is the "i", which becomes "h". Sizes
    // and ops stay valid, and only the hash of the finished target can tell.
    otherResult[delta.size() - 3] ^= 1;  // a byte of the literal "tail": the ops still fit
    std::string wrongBaseSize = delta;
    // Byte 12 follows the magic and the version and is the lowest byte of the base size: E0
    // becomes E1, so 300000 reads as 300001.
    wrongBaseSize[12] ^= 1;
    // A listed size of nullopt makes Apply list the body's own length. The last three cases
    // therefore agree on size and must be refused for what the delta contains.
    const std::vector<Case> cases = {
        {"longer than listed", {delta + "x"}, delta.size(), nullptr},
        {"listed longer", {delta}, delta.size() + 5, nullptr},
        {"index lies short", {delta}, delta.size() - 1, nullptr},
        {"result hash", {otherResult}, std::nullopt, "result hash mismatch"},
        {"base size", {wrongBaseSize}, std::nullopt, "base size 300001, the player's 300000"},
        {"no end mark", {delta.substr(0, delta.size() - 1)}, std::nullopt, "no end mark"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No case announces a Content-Length, so a length that differs from the listing is refused
        // and not taken for a cut transfer.
        const Applied out = Apply(sample.base, sample.target, c.body, c.listed);
        EXPECT_EQ(out.result, DeltaResult::Refused);
        if (c.reason) {
            EXPECT_EQ(out.reason, c.reason);
        }
    }
    EXPECT_EQ(Apply(sample.base, sample.target, {delta + "x"}, delta.size()).reason,
              "longer than the listed " + std::to_string(delta.size()));
    EXPECT_EQ(Apply(sample.base, sample.target, {delta}, delta.size() + 5).reason,
              "size " + std::to_string(delta.size()) + ", listed " + std::to_string(delta.size() + 5));
}

TEST(ApplyDeltaBody, ANetworkFaultIsAFailureNotARefusal) {
    const Sample sample;
    // Cut: fewer bytes than the Content-Length announced, ended like a whole body.
    Applied out = Apply(sample.base, sample.target,
                        {sample.delta.substr(0, 50000), 16384, sample.delta.size()}, sample.delta.size());
    // The listed size is the full one, so the missing bytes alone could also look like a wrong
    // delta. The announced length is what marks this as a broken transfer.
    EXPECT_EQ(out.result, DeltaResult::Failed);
    EXPECT_EQ(out.failure, FetchFailure::Cut);
    // All bytes arrive and only the read after them fails. The result is still a failure, although
    // the delta itself is complete.
    out = Apply(sample.base, sample.target, {sample.delta, 16384, sample.delta.size(), true});
    EXPECT_EQ(out.result, DeltaResult::Failed);
    EXPECT_EQ(out.failure, FetchFailure::Network);
}

}  // namespace
