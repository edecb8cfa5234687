// The delta decoder against the shared case table tests/cases/delta.json (which the publisher tool's
// checker reads too), fed whole, a byte at a time and in uneven pieces; and what a table cannot say:
// literal bytes are handed on from the caller's pieces, and a sink can stop the decoding.
#include "install/formats/delta_format.h"
#include "shared/text.h"

#include <gtest/gtest.h>

#include "json_reader.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads and parses the table on first use and keeps it for the whole run, so references into it
// stay valid. An unreadable file or bad JSON gives an empty value instead of stopping, because
// gtest already calls this while it registers the parameterised tests, before any test can report
// a failure.
const JsonValue& Cases() {
    static const JsonValue document = [] {
        const std::optional<std::string> text = ReadWholeFile(DecodeUtf8(ORVEX_DELTA_CASES_FILE));
        if (!text) return JsonValue{};
        JsonReader reader(*text);
        std::optional<JsonValue> value = reader.Read();
        return value ? *value : JsonValue{};
    }();
    return document;
}

// Gives an empty list when the table could not be read or has no "decode" list, in which case no
// DeltaCases tests are created.
std::vector<size_t> CaseIndexes() {
    std::vector<size_t> indexes;
    if (const JsonValue* list = Cases().Find("decode")) {
        for (size_t i = 0; i < list->array.size(); ++i) indexes.push_back(i);
    }
    return indexes;
}

// Takes only an index from CaseIndexes: neither the list nor the bound is checked here.
const JsonValue& CaseAt(size_t index) { return Cases().Find("decode")->array[index]; }

// Linear search by name, where the first match wins. A missing name fails the test and still
// returns a usable reference, so the caller need not check for null.
const JsonValue& CaseNamed(const std::wstring& name) {
    for (size_t index : CaseIndexes()) {
        if (CaseAt(index).Find("name")->string == name) return CaseAt(index);
    }
    // Shaped like a case with an empty "ops" list, which DeltaBytes turns into an empty string
    // instead of dereferencing a missing member.
    static const JsonValue none = [] {
        JsonValue empty;
        empty.kind = JsonValue::Kind::Object;
        JsonValue ops;
        ops.kind = JsonValue::Kind::Array;
        empty.object.emplace_back("ops", ops);
        return empty;
    }();
    ADD_FAILURE() << "no such case in the table";
    return none;
}

std::string BytesFromHex(const std::wstring& hex) {
    std::string bytes;
    // Takes two digits at a time and drops an odd last one: "0a41" gives the bytes 0A 41, and
    // "abc" gives AB alone. A pair that does not start with a hex digit makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string{static_cast<char>(hex[i]), static_cast<char>(hex[i + 1])}, nullptr, 16));
    }
    return bytes;
}

void PutLittleEndian(std::string& out, uint64_t value, size_t count) {
    // Emits the low count bytes, lowest first: 0x0102 with count 4 becomes 02 01 00 00.
    for (size_t i = 0; i < count; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The case's delta bytes: given as hex, or built from its ops as tests/cases/README.md says.
std::string DeltaBytes(const JsonValue& c) {
    // Hex wins over ops, and returning here means "cut", "magic" and "version" have no effect on
    // such a case.
    if (const JsonValue* hex = c.Find("hex")) return BytesFromHex(hex->string);
    std::string out;
    for (const JsonValue& op : c.Find("ops")->array) {
        const std::wstring& kind = op.array[0].string;
        // Reads argument i of the op; element 0 is its kind, so arguments start at 1.
        auto number = [&op](size_t i) { return static_cast<uint64_t>(op.array[i].integer); };
        if (kind == L"header") {
            // A case may replace the magic or the version to build a header the decoder must
            // reject; otherwise the correct ones are written.
            const JsonValue* magic = c.Find("magic");
            out += magic ? BytesFromHex(magic->string) : std::string("ORVXDLTA");
            const JsonValue* version = c.Find("version");
            PutLittleEndian(out, version ? static_cast<uint64_t>(version->integer) : kDeltaVersion, 4);
            PutLittleEndian(out, number(1), 8);
            PutLittleEndian(out, number(2), 8);
            // The two 32-byte hashes. They can stay zero because ApplyingSink looks only at the
            // sizes in the header.
            out += std::string(64, '\0');
        } else if (kind == L"C") {
            out += static_cast<char>(kDeltaOpCopy);
            PutLittleEndian(out, number(1), 8);
            PutLittleEndian(out, number(2), 8);
        } else if (kind == L"L") {
            const std::string bytes = BytesFromHex(op.array[1].string);
            out += static_cast<char>(kDeltaOpLiteral);
            PutLittleEndian(out, bytes.size(), 8);
            out += bytes;
        } else if (kind == L"Lsize") {
            // Writes a literal's mark and length without data, so a case can claim a length that
            // what follows does not match.
            out += static_cast<char>(kDeltaOpLiteral);
            PutLittleEndian(out, number(1), 8);
        } else if (kind == L"E") {
            out += static_cast<char>(kDeltaOpEnd);
        } else if (kind == L"raw") {
            out += BytesFromHex(op.array[1].string);
        } else {
            ADD_FAILURE() << "unknown op kind in the case table";
        }
    }
    // Applied after all ops are built, so a case can end in the middle of a header, a number or a
    // literal by giving the byte count to keep.
    if (const JsonValue* cut = c.Find("cut")) out.resize(static_cast<size_t>(cut->integer));
    return out;
}

// Applies what it is given to a base in memory, failing the test on any op the decoder should
// never have let through.
class ApplyingSink : public DeltaSink {
public:
    explicit ApplyingSink(std::string base) : base_(std::move(base)) {}

    bool OnHeader(const DeltaHeader& header) override {
        EXPECT_FALSE(sawHeader_) << "a second header";
        sawHeader_ = true;
        header_ = header;
        return true;
    }
    bool OnCopy(uint64_t offset, uint64_t length) override {
        EXPECT_TRUE(sawHeader_);
        EXPECT_GT(length, 0u);
        // The offset is checked first because the next line subtracts it from the unsigned base
        // size. With a base of 6, offset 4 and length 3, the next check compares 3 with 2 and
        // fails; comparing against the remainder also avoids a sum that could overflow.
        EXPECT_LE(offset, header_.baseSize);
        EXPECT_LE(length, header_.baseSize - offset);
        EXPECT_LE(length, header_.targetSize - target.size());
        // The filler keeps the target at its proper length, so the room check on later ops and the
        // comparison with Written() still hold for cases without base bytes.
        if (offset + length <= base_.size()) target.append(base_, static_cast<size_t>(offset), static_cast<size_t>(length));
        else target.append(static_cast<size_t>(length), '?');  // a table case whose base is not given
        return true;
    }
    bool OnLiteral(const uint8_t* data, size_t size) override {
        EXPECT_TRUE(sawHeader_);
        EXPECT_GT(size, 0u);
        // Checked before appending, so target.size() is still what was written up to this op.
        EXPECT_LE(size, header_.targetSize - target.size());
        target.append(reinterpret_cast<const char*>(data), size);
        return true;
    }

    std::string target;

private:
    std::string base_;
    DeltaHeader header_{};
    bool sawHeader_ = false;
};

struct Outcome {
    bool accepted = false;
    std::string reason;
    std::string target;
    uint64_t consumed = 0;
};

// Runs one delta through a fresh decoder in pieces of the given size, which must not be 0 or the
// loop would never advance. An empty delta is never fed at all and is judged by Finish alone.
Outcome Decode(const std::string& delta, const std::string& base, size_t piece) {
    ApplyingSink sink(base);
    DeltaDecoder decoder(sink);
    for (size_t at = 0; at < delta.size(); at += piece) {
        const size_t size = std::min(piece, delta.size() - at);
        if (!decoder.Feed(reinterpret_cast<const uint8_t*>(delta.data() + at), size)) break;
    }
    Outcome outcome;
    // Finish is called only if no Feed failed, and before the reason is read, because a delta that
    // merely stops early shows its fault only when the end is declared.
    outcome.accepted = !decoder.Failed() && decoder.Finish();
    outcome.reason = decoder.Reason();
    outcome.target = sink.target;
    outcome.consumed = decoder.Consumed();
    if (outcome.accepted) {
        EXPECT_EQ(decoder.Written(), sink.target.size());
    }
    return outcome;
}

TEST(DeltaCaseFile, IsReadWithItsCases) {
    // Guards against a table that was not found or parsed: the parameterised suites would then
    // have no cases and nothing else would fail.
    EXPECT_GE(CaseIndexes().size(), 10u);
    EXPECT_GE(Cases().Find("index") ? Cases().Find("index")->array.size() : 0u, 3u);
}

// The parameter is an index into the "decode" list, and the case itself is looked up when the test
// runs.
class DeltaCases : public testing::TestWithParam<size_t> {};

TEST_P(DeltaCases, GiveTheListedFaultOrTarget) {
    const JsonValue& c = CaseAt(GetParam());
    const std::string delta = DeltaBytes(c);
    const JsonValue* base = c.Find("base");
    const std::string baseBytes = base ? BytesFromHex(base->string) : std::string();
    const JsonValue* fault = c.Find("fault");
    // The first size feeds everything at once and is at least 1 even for an empty delta. 93 is one
    // more than the 92-byte header, so the first piece ends just after the first op's mark; 1 and
    // 7 split the numbers. Outcome and reason must be the same for all four.
    for (size_t piece : {delta.size() + 1, size_t{1}, size_t{7}, size_t{93}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        const Outcome outcome = Decode(delta, baseBytes, piece);
        // Each case must have a "fault" member: null means the delta is valid, and a string is the
        // exact reason expected.
        if (fault->kind == JsonValue::Kind::Null) {
            EXPECT_TRUE(outcome.accepted) << outcome.reason;
            EXPECT_EQ(outcome.reason, "");
            EXPECT_EQ(outcome.consumed, delta.size());
            // A valid case may leave out its target, and is then checked only for acceptance and
            // for having consumed every byte.
            if (const JsonValue* target = c.Find("target")) {
                EXPECT_EQ(outcome.target, BytesFromHex(target->string));
            }
        } else {
            EXPECT_FALSE(outcome.accepted);
            const std::wstring& expected = fault->string;
            EXPECT_EQ(outcome.reason, std::string(expected.begin(), expected.end()));
        }
    }
}

// gtest accepts only letters, digits and underscores in these names and requires them to be
// unique, so the names in the table must keep to that.
std::string CaseName(const testing::TestParamInfo<size_t>& info) {
    const std::wstring& name = CaseAt(info.param).Find("name")->string;
    return std::string(name.begin(), name.end());
}

INSTANTIATE_TEST_SUITE_P(DeltaJson, DeltaCases, testing::ValuesIn(CaseIndexes()), CaseName);

std::vector<size_t> IndexCaseIndexes() {
    std::vector<size_t> indexes;
    if (const JsonValue* list = Cases().Find("index")) {
        for (size_t i = 0; i < list->array.size(); ++i) indexes.push_back(i);
    }
    return indexes;
}

// Cuts each wide character to a char, which is right only for ASCII such as the hex, digits and
// names in the table.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string HexOf(const std::array<uint8_t, 32>& hash) {
    std::string hex;
    for (uint8_t byte : hash) {
        // Two digits and the terminator.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

class DeltaIndexCases : public testing::TestWithParam<size_t> {};

TEST_P(DeltaIndexCases, GiveTheListedEntries) {
    const JsonValue& c = Cases().Find("index")->array[GetParam()];
    std::vector<std::string> expected;
    for (const JsonValue& e : c.Find("entries")->array) {
        // Each entry lists target hash, base hash and size, all three as strings. They are joined
        // into one line in the same form as the parsed entries below.
        expected.push_back(Narrow(e.array[0].string) + " " + Narrow(e.array[1].string) + " " + Narrow(e.array[2].string));
    }
    std::vector<std::string> found;
    for (const DeltaIndexEntry& entry : ParseDeltaIndex(EncodeUtf8(c.Find("text")->string))) {
        found.push_back(HexOf(entry.targetSha256) + " " + HexOf(entry.baseSha256) + " " + std::to_string(entry.size));
    }
    // Comparing whole vectors checks the number and order of the entries as well as their
    // contents.
    EXPECT_EQ(found, expected);
}

std::string IndexCaseName(const testing::TestParamInfo<size_t>& info) {
    return Narrow(Cases().Find("index")->array[info.param].Find("name")->string);
}

INSTANTIATE_TEST_SUITE_P(DeltaJson, DeltaIndexCases, testing::ValuesIn(IndexCaseIndexes()), IndexCaseName);

TEST(DeltaUrlPart, IsBothHashesInLowerCaseBaseFirst) {
    std::array<uint8_t, 32> base{};
    std::array<uint8_t, 32> target{};
    // Two different bytes make a swap of base and target visible, and 0x0C also shows that a
    // leading zero is kept.
    base.fill(0xAB);
    target.fill(0x0C);
    std::wstring expected = L"deltas/";
    for (int i = 0; i < 32; ++i) expected += L"ab";
    expected += L'-';
    for (int i = 0; i < 32; ++i) expected += L"0c";
    EXPECT_EQ(DeltaUrlPart(base, target), expected + L".delta");
}

// A literal is handed on from the caller's own pieces: the decoder keeps no copy of the delta,
// whatever the size of its data.
class PieceSink : public DeltaSink {
public:
    // Accepts everything; only the origin and the amount of the literal data matter here.
    bool OnHeader(const DeltaHeader&) override { return true; }
    bool OnCopy(uint64_t, uint64_t) override { return true; }
    bool OnLiteral(const uint8_t* data, size_t size) override {
        // The pointer must lie within the piece being fed at this moment, so a decoder that
        // buffered the data and passed on its own copy would fail.
        EXPECT_GE(data, pieceStart);
        EXPECT_LE(data + size, pieceEnd);
        literal += size;
        return true;
    }
    // The bounds of the current piece, which the test must set before each Feed that carries
    // literal data.
    const uint8_t* pieceStart = nullptr;
    const uint8_t* pieceEnd = nullptr;
    uint64_t literal = 0;
};

TEST(DeltaDecoder, HandsOnLiteralBytesFromTheFedPieces) {
    constexpr uint64_t kLiteral = 8u << 20;
    std::string head = "ORVXDLTA";
    PutLittleEndian(head, kDeltaVersion, 4);
    PutLittleEndian(head, 0, 8);
    PutLittleEndian(head, kLiteral, 8);
    head += std::string(64, '\0');
    head += static_cast<char>(kDeltaOpLiteral);
    PutLittleEndian(head, kLiteral, 8);
    PieceSink sink;
    DeltaDecoder decoder(sink);
    // The header and the literal's mark and length go in on their own. They hold no literal data,
    // so the sink's bounds may still be null.
    ASSERT_TRUE(decoder.Feed(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    // At 65539 bytes a piece, the 8388608 bytes take 127 full feeds and a last one of 65155, so
    // the literal does not end on a piece boundary.
    std::vector<uint8_t> piece(64 * 1024 + 3, 0x5A);
    for (uint64_t left = kLiteral; left > 0;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        sink.pieceStart = piece.data();
        sink.pieceEnd = piece.data() + size;
        ASSERT_TRUE(decoder.Feed(piece.data(), size));
        left -= size;
    }
    const uint8_t end = kDeltaOpEnd;
    ASSERT_TRUE(decoder.Feed(&end, 1));
    EXPECT_TRUE(decoder.Finish());
    EXPECT_EQ(sink.literal, kLiteral);
    // The 9 bytes are the literal's mark and its 8-byte length, and the final 1 is the end mark.
    EXPECT_EQ(decoder.Consumed(), kDeltaHeaderSize + 9 + kLiteral + 1);
    EXPECT_EQ(decoder.Header().targetSize, kLiteral);
}

// The applier refuses a header whose base is not the player's file; nothing after it is decoded.
class RefusingSink : public DeltaSink {
public:
    bool OnHeader(const DeltaHeader& header) override {
        // Kept so that the test can tell the header was decoded before the refusal.
        baseSize = header.baseSize;
        return false;
    }
    bool OnCopy(uint64_t, uint64_t) override {
        ADD_FAILURE() << "an op after the header was refused";
        return true;
    }
    bool OnLiteral(const uint8_t*, size_t) override {
        ADD_FAILURE() << "data after the header was refused";
        return true;
    }
    uint64_t baseSize = 0;
};

TEST(DeltaDecoder, StopsWhenTheSinkRefuses) {
    const std::string delta = DeltaBytes(CaseNamed(L"copies_and_literals_in_any_order"));  // a base of 6 bytes
    RefusingSink sink;
    DeltaDecoder decoder(sink);
    // The ops follow the header in the same piece, so the decoder has to stop in the middle of a
    // Feed and not just at the next one.
    EXPECT_FALSE(decoder.Feed(reinterpret_cast<const uint8_t*>(delta.data()), delta.size()));
    EXPECT_TRUE(decoder.Failed());
    EXPECT_EQ(decoder.Reason(), "stopped");
    EXPECT_EQ(sink.baseSize, 6u);
    // A refusal is final: feeding again or finishing must neither revive the decoder nor replace
    // the first reason.
    EXPECT_FALSE(decoder.Feed(reinterpret_cast<const uint8_t*>(delta.data()), delta.size()));
    EXPECT_FALSE(decoder.Finish());
    EXPECT_EQ(decoder.Reason(), "stopped");
}

}  // namespace
