// The version 2 delta decoder: exact targets from stored and LZNT1 sections (the LZNT1 bytes are
// the publisher's tool's, decoded by ntdll), and every fault of a corrupt delta failing cleanly
// with its reason, fed whole and a byte at a time; and the index's "v2" lines, which the version 1
// parser must skip.
#include "install/formats/delta_v2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The varints and sections below are joined with this, so a test can lay out a delta piece by
// piece.
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The low byte goes first: version 2 in four bytes becomes 02 00 00 00. The count must stay at 8
// or less, because shifting a 64-bit value by 64 is undefined.
void PutLittleEndian(Bytes& out, uint64_t value, size_t count) {
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Seven bits go into each byte, lowest first, and a set top bit says that another byte follows.
// 176 becomes b0 01: its low seven bits 0x30 with the top bit set, then 176 >> 7 = 1. Zero still
// takes one byte.
void PutVarint(Bytes& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

// The result is 92 bytes long: 8 of magic, 4 of version, 8 for each size and 64 left at zero. The
// cut positions in CorruptCases rest on this length. The magic must have at least 8 characters.
Bytes Header(uint64_t baseSize, uint64_t targetSize, uint32_t version = 2, const char* magic = "ORVXDLTA") {
    Bytes out(magic, magic + 8);
    PutLittleEndian(out, version, 4);
    PutLittleEndian(out, baseSize, 8);
    PutLittleEndian(out, targetSize, 8);
    out.resize(out.size() + 64, 0);
    return out;
}

// Codec 0: the codec byte, the size as a varint, then the bytes unchanged. With no data it is two
// zero bytes, which a block made of copies alone still carries in the place of its literals.
Bytes Stored(const Bytes& data) {
    Bytes out{0};
    PutVarint(out, data.size());
    Append(out, data);
    return out;
}

// Codec 1 has two sizes, the unpacked one before the packed one. The unpacked size is written as
// given, so a case can declare 200 for bytes that make 240.
Bytes Lznt1(const Bytes& packed, uint64_t size) {
    Bytes out{1};
    PutVarint(out, size);
    PutVarint(out, packed.size());
    Append(out, packed);
    return out;
}

// Ops: a tag with the kind in its top two bits and length - 1 (up to 63) in the low six.
uint8_t Tag(unsigned kind, unsigned length) { return static_cast<uint8_t>(kind << 6 | (length - 1)); }
// Both copies start from a point in the base that literals move too. An along copy reads at the
// point; an elsewhere copy first shifts it by a zigzag varint after the tag, where +n is written
// as 2n and -n as 2n - 1. Kind 3 is unassigned and must be refused.
constexpr unsigned kLiteral = 0, kAlong = 1, kElsewhere = 2;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

const std::string kBase = "0123456789abcdefghij";  // 20 bytes
// "orvex " 40 times, as the tool's LZNT1 encoder packs it: one chunk of six literals and a token.
const Bytes kPackedOrvex = {0x08, 0xb0, 0x40, 0x6f, 0x72, 0x76, 0x65, 0x78, 0x20, 0xe7, 0x50};

// Rebuilds the target by appending copies and literals in the order in which the decoder reports
// them.
class ApplyingSink : public DeltaSink {
public:
    bool OnHeader(const DeltaHeader&) override { return true; }
    bool OnCopy(uint64_t offset, uint64_t length) override {
        // A substr offset past the end throws and an overlong length is quietly shortened, so the
        // decoder has to refuse a bad range before it calls this.
        target += kBase.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
        return true;
    }
    bool OnLiteral(const uint8_t* data, size_t size) override {
        target.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
    std::string target;
};

// After a failed decode the target holds whatever the sink had received up to the fault.
struct Outcome {
    bool ok;
    std::string reason;
    std::string target;
};

Outcome Decode(const Bytes& delta, bool byteAtATime) {
    ApplyingSink sink;
    DeltaV2Decoder decoder(sink);
    bool fed = true;
    if (byteAtATime) {
        // Feed stands left of the && so that the remaining bytes still go in after a refusal. The
        // first reason has to survive them, as the callers compare it afterwards.
        for (uint8_t byte : delta) fed = decoder.Feed(&byte, 1) && fed;
    } else {
        fed = decoder.Feed(delta.data(), delta.size());
    }
    // Finish runs only when the feeding succeeded; it is where a delta that merely stops too early
    // comes to light.
    const bool ok = fed && decoder.Finish();
    // A reason is present exactly when the decode failed, which is checked here for each delta
    // that passes through.
    EXPECT_EQ(ok, decoder.Reason().empty());
    return {ok, decoder.Reason(), sink.target};
}

// A block is two parts, its ops section and then its literals section. The base size always
// matches kBase, while the target size is free to disagree with what the blocks make.
Bytes Delta(uint64_t targetSize, const std::vector<Bytes>& parts, bool end = true) {
    Bytes out = Header(kBase.size(), targetSize);
    for (const Bytes& part : parts) Append(out, part);
    if (end) out.push_back(kDeltaV2End);
    return out;
}

TEST(DeltaV2, MakesTheTargetFromCopiesAlongAndElsewhereAndLiteralsOverBlocks) {
    // "abc", then the base's "3456" (elsewhere at distance 0: the literal's 3 bytes moved the point
    // along already), "789a" along, then block 2: "XY" and the base's "0123" (13 back from 11 + 2).
    const Bytes ops1{Tag(kLiteral, 3), Tag(kElsewhere, 4), 0, Tag(kAlong, 4)};
    Bytes ops2{Tag(kLiteral, 2), Tag(kElsewhere, 4)};
    PutVarint(ops2, 2 * 13 - 1);  // zigzag(-13)
    // The declared 17 bytes are 3 + 4 + 4 from the first block and 2 + 4 from the second. The
    // point in the base carries over between blocks; restarting it at 0 would make the distance of
    // -13 invalid.
    const Bytes delta = Delta(17, {Stored(ops1), Stored(Text("abc")), Stored(ops2), Stored(Text("XY"))});
    for (bool byteAtATime : {false, true}) {
        const Outcome outcome = Decode(delta, byteAtATime);
        EXPECT_TRUE(outcome.ok) << outcome.reason;
        EXPECT_EQ(outcome.target, "abc3456789aXY0123");
    }
}

TEST(DeltaV2, DecodesLznt1SectionsThroughNtdll) {
    // Low six bits of 63 announce that a varint with the length beyond 64 follows, so 240 is
    // written as 3f b0 01.
    Bytes ops{0x3f};
    PutVarint(ops, 240 - 64);  // one literal of 240 bytes: the long form of the tag
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += "orvex ";
    for (bool byteAtATime : {false, true}) {
        const Outcome outcome = Decode(Delta(240, {Stored(ops), Lznt1(kPackedOrvex, 240)}), byteAtATime);
        EXPECT_TRUE(outcome.ok) << outcome.reason;
        EXPECT_EQ(outcome.target, expected);
    }
    std::vector<uint8_t> out;
    EXPECT_TRUE(DecodeLznt1(kPackedOrvex.data(), kPackedOrvex.size(), 240, out));
    EXPECT_FALSE(DecodeLznt1(kPackedOrvex.data(), kPackedOrvex.size(), 239, out));  // it makes more
    EXPECT_FALSE(DecodeLznt1(kPackedOrvex.data(), kPackedOrvex.size(), 241, out));  // or fewer
}

// The name only labels a failure message; the reason must match the decoder's text exactly.
struct Corrupt {
    const char* name;
    Bytes delta;
    std::string reason;
};

std::vector<Corrupt> CorruptCases() {
    const Bytes copy4{Tag(kAlong, 4)};
    // Ten bytes of seven bits each exceed 64 bits. The section itself is complete, so the fault
    // lies in the op and not in a missing rest of the block.
    Bytes longLength{0x3f};
    for (int i = 0; i < 10; ++i) longLength.push_back(0xff);
    longLength.push_back(0x01);
    // The same overflow in the size of a section, straight after its codec byte.
    Bytes hugeSize{0};
    for (int i = 0; i < 10; ++i) hugeSize.push_back(0xff);
    Bytes farCopy{Tag(kElsewhere, 4)};
    PutVarint(farCopy, 2 * 17);  // +17: bytes 17 .. 20 of a 20-byte base
    Bytes beforeTheBase{Tag(kElsewhere, 4)};
    PutVarint(beforeTheBase, 2 * 1 - 1);  // -1 from 0
    // The continuation bit promises a byte that the ops section no longer has. The block goes on
    // after it, hence "truncated op" and not "truncated block".
    Bytes cutVarint{Tag(kElsewhere, 4), 0x80};
    Bytes garbage = kPackedOrvex;
    garbage[9] = 0xff;  // the token reaches before the chunk's start
    // No data follows the size: the section has to be refused on its declared size, before
    // anything is gathered for it.
    Bytes tooLarge{0};
    PutVarint(tooLarge, kDeltaV2SectionLimit + 1);
    // This valid delta has 98 bytes: 92 of header, 3 of ops, 2 of empty literals and the end mark.
    // A cut at 94 leaves the ops' codec and size without the op, and a cut at 95 leaves the ops
    // whole with no literals section.
    Bytes full = Delta(4, {Stored(copy4), Stored({})});
    return {
        {"bad magic", Bytes(Header(20, 4, 2, "ORVXDLTX")), "not a delta"},
        {"version 1", Header(20, 4, 1), "unsupported version 1"},
        {"version 3", Header(20, 4, 3), "unsupported version 3"},
        {"truncated header", Bytes(full.begin(), full.begin() + 50), "truncated header"},
        {"no block, no end", Delta(4, {}, false), "no end mark"},
        {"after a whole block, no end", Delta(4, {Stored(copy4), Stored({})}, false), "no end mark"},
        {"cut inside the ops", Bytes(full.begin(), full.begin() + 94), "truncated block 1"},
        {"cut before the literals", Bytes(full.begin(), full.begin() + 95), "truncated block 1"},
        {"cut inside the literals", Bytes(full.begin(), full.end() - 3),
         "truncated block 1"},
        {"codec 2", Delta(4, {Bytes{2, 1, Tag(kAlong, 4)}, Stored({})}), "unknown codec 0x02 in block 1"},
        {"codec 0xff for the literals", Delta(4, {Stored(copy4), Bytes{0xff}}), "unknown codec 0xff in block 1"},
        {"LZNT1 that does not decode", Delta(240, {Stored({0x3f, 0xb0, 0x01}), Lznt1(garbage, 240)}),
         "section does not decode in block 1"},
        {"LZNT1 of another size", Delta(240, {Stored({0x3f, 0xb0, 0x01}), Lznt1(kPackedOrvex, 200)}),
         "section does not decode in block 1"},
        {"section too large", Delta(4, {tooLarge}), "section too large in block 1"},
        {"section size past 64 bits", Delta(4, {hugeSize}), "varint overflow in block 1"},
        {"op length past 64 bits", Delta(4, {Stored(longLength), Stored({})}), "varint overflow in block 1"},
        {"op cut in its varint", Delta(4, {Stored(cutVarint), Stored({})}), "truncated op in block 1"},
        {"op kind 3", Delta(4, {Stored({0xc3}), Stored({})}), "unknown op 0xc3 in block 1"},
        {"no ops", Delta(4, {Stored({}), Stored({})}), "no ops in block 1"},
        {"copy past the base's end", Delta(4, {Stored(farCopy), Stored({})}), "copy outside the base in block 1"},
        {"copy before the base's start", Delta(4, {Stored(beforeTheBase), Stored({})}),
         "copy outside the base in block 1"},
        {"literal stream short", Delta(4, {Stored({Tag(kLiteral, 4)}), Stored(Text("abc"))}),
         "literal stream short in block 1"},
        {"literal stream long", Delta(4, {Stored({Tag(kLiteral, 4)}), Stored(Text("abcde"))}),
         "literal stream long in block 1"},
        {"past the target size", Delta(3, {Stored(copy4), Stored({})}), "data past the target size in block 1"},
        {"short of the target size", Delta(5, {Stored(copy4), Stored({})}), "short of the target size (4 of 5)"},
        {"bytes after the end mark", [&] { Bytes more = full; more.push_back(0); return more; }(),
         "bytes after the end mark"},
        {"a fault in the second block", Delta(8, {Stored(copy4), Stored({}), Stored({Tag(kLiteral, 4)}), Stored({})}),
         "literal stream short in block 2"},
    };
}

TEST(DeltaV2, EveryCorruptDeltaFailsWithItsReason) {
    for (const Corrupt& corrupt : CorruptCases()) {
        // Feeding single bytes puts a pause at each position, so a decoder that needs a field in
        // one piece would give another reason here.
        for (bool byteAtATime : {false, true}) {
            const Outcome outcome = Decode(corrupt.delta, byteAtATime);
            EXPECT_FALSE(outcome.ok) << corrupt.name;
            EXPECT_EQ(outcome.reason, corrupt.reason) << corrupt.name << (byteAtATime ? ", a byte at a time" : "");
        }
    }
}

TEST(DeltaV2, StopsWhenTheSinkStops) {
    class Stopping : public ApplyingSink {
        // The decoder calls this through the DeltaSink interface, so the override works although
        // it is private.
        bool OnCopy(uint64_t, uint64_t) override { return false; }
    } sink;
    DeltaV2Decoder decoder(sink);
    const Bytes delta = Delta(4, {Stored({Tag(kAlong, 4)}), Stored({})});
    EXPECT_FALSE(decoder.Feed(delta.data(), delta.size()));
    // A refusal by the sink gets a reason of its own, apart from those for a corrupt delta.
    EXPECT_EQ(decoder.Reason(), "stopped");
}

TEST(DeltaV2Index, ItsLinesAreReadHereAndSkippedByTheVersion1Parser) {
    // The base is in capitals to show that hex digits are read in either case; the URL below must
    // come out in small letters.
    const std::string target(64, 'a'), base(64, 'B');
    const std::string text = "# Orvex deltas\n" + target + " " + base + " 100\n" + "v2 " + target + " " + base +
                             " 60\r\nv2 " + target + " " + base + " 70\n" + "v2 " + target + " " + base +
                             " 060\nV2 " + target + " " + base + " 50\nv2  " + target + " " + base + " 50\n" +
                             "v2 " + std::string(64, 'c') + " " + base + " 5 \n";
    const std::vector<DeltaIndexEntry> v1 = ParseDeltaIndex(text);
    ASSERT_EQ(v1.size(), 1u);
    EXPECT_EQ(v1[0].size, 100u);
    const std::vector<DeltaIndexEntry> v2 = ParseDeltaV2Index(text);
    // Two pairs remain: the one at 60, whose line ends in CR LF, and the "c" one, whose space
    // after the size is tolerated. The other "v2" lines repeat the first pair or are misspelt, and
    // must not change its size.
    ASSERT_EQ(v2.size(), 2u);
    EXPECT_EQ(v2[0].size, 60u);  // the pair's first line counts
    EXPECT_EQ(v2[0].targetSha256[0], 0xaa);
    EXPECT_EQ(v2[0].baseSha256[31], 0xbb);
    EXPECT_EQ(v2[1].size, 5u);
    // The URL names the base first and the target second, the reverse of the order in an index
    // line.
    EXPECT_EQ(DeltaV2UrlPart(v2[0].baseSha256, v2[0].targetSha256),
              L"deltas/" + std::wstring(64, L'b') + L"-" + std::wstring(64, L'a') + L".delta2");
}

}  // namespace
