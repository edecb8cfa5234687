// The shared case table tests/cases/manifest.json, which the publisher tool's tests read too, run
// against the launcher's own parser and path rules.
#include "install/formats/manifest.h"
#include "install/formats/manifest_trust.h"
#include "install/selection.h"
#include "shared/text.h"

#include <gtest/gtest.h>

#include "json_reader.h"

#include <cstdio>
#include <string>
#include <vector>

// Turns the rows of one JSON document into parameterized GoogleTest cases, a suite for each
// section. Cases() loads the document once, and SectionCases() lists a section's rows as (section,
// index) pairs before any test body runs. Each body then looks its row up again, converts the
// fields and compares them with what the launcher's functions return. A failed load or an absent
// section gives no rows, so the plain ManifestCaseFile tests are what report it.
void PrintTo(const ManifestEntry& e, std::ostream* os) {
    *os << "{path:";
    // Code units go out in hex so that control and non-ASCII characters stay visible in a failure:
    // L"a/b" prints as 61 2f 62. Going back to std::dec keeps the size after it decimal.
    for (wchar_t c : e.path) *os << ' ' << std::hex << static_cast<unsigned>(c) << std::dec;
    *os << ", size " << e.size << ", sha256 ";
    if (!e.sha256) *os << "none";
    else for (uint8_t b : *e.sha256) { char hex[3]; std::snprintf(hex, sizeof hex, "%02x", b); *os << hex; }
    *os << "}";
}

namespace {

struct CaseFile {
    JsonValue document;
    std::string error;
};

const CaseFile& Cases() {
    // Built on the first call and kept until the program ends, so references into the document
    // stay valid in every test.
    static const CaseFile file = [] {
        CaseFile loaded;
        const std::optional<std::string> text = ReadWholeFile(DecodeUtf8(ORVEX_CASES_FILE));
        if (!text) {
            loaded.error = std::string("cannot open ") + ORVEX_CASES_FILE;
            return loaded;
        }
        JsonReader reader(*text);
        if (std::optional<JsonValue> value = reader.Read()) loaded.document = std::move(*value);
        else loaded.error = reader.error();
        return loaded;
    }();
    return file;
}

// One case of a section, by its position; the name makes the test's name.
struct Case {
    const char* section;
    size_t index;
    // Neither the section nor the index is checked here; SectionCases makes only pairs that exist.
    const JsonValue& Value() const { return Cases().document.Find(section)->array[index]; }
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.section << '[' << c.index << ']'; }

std::vector<Case> SectionCases(const char* section) {
    std::vector<Case> cases;
    const JsonValue* list = Cases().document.Find(section);
    if (!list) return cases;
    for (size_t i = 0; i < list->array.size(); ++i) cases.push_back(Case{section, i});
    return cases;
}

// GoogleTest takes only ASCII letters, digits and underscores, unique within a suite, so the
// table's names must keep to that; the narrowing then loses nothing.
std::string CaseName(const testing::TestParamInfo<Case>& info) {
    const std::wstring& name = info.param.Value().Find("name")->string;
    return std::string(name.begin(), name.end());
}

const std::wstring& String(const JsonValue& c, const char* key) { return c.Find(key)->string; }

// Two digits make one byte, so "efbb" gives 0xEF 0xBB; a last odd digit is dropped. Rows use this
// for bodies that text could not hold, such as invalid UTF-8.
std::string BytesFromHex(const std::wstring& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string{static_cast<char>(hex[i]), static_cast<char>(hex[i + 1])}, nullptr, 16));
    }
    return bytes;
}

// Bytes past 32 are ignored, and a shorter text leaves zeros at the end.
std::array<uint8_t, 32> HashFromHex(const std::wstring& hex) {
    std::array<uint8_t, 32> hash{};
    const std::string bytes = BytesFromHex(hex);
    for (size_t i = 0; i < hash.size() && i < bytes.size(); ++i) hash[i] = static_cast<uint8_t>(bytes[i]);
    return hash;
}

// A path given as a string, or generated as {"repeat": s, "count": n}.
std::wstring PathOf(const JsonValue& path) {
    if (path.kind == JsonValue::Kind::String) return path.string;
    std::wstring out;
    const std::wstring& piece = path.Find("repeat")->string;
    // {"repeat": "ab", "count": 3} gives "ababab"; a count of zero gives an empty path.
    for (int64_t i = 0; i < path.Find("count")->integer; ++i) out += piece;
    return out;
}

TEST(ManifestCaseFile, IsReadWithEverySection) {
    // Checked first and fatally, so a load failure shows its own message instead of four empty
    // sections.
    ASSERT_EQ(Cases().error, "");
    for (const char* section : {"parse", "safe_path", "same_local_file", "expires"}) {
        EXPECT_FALSE(SectionCases(section).empty()) << section;
    }
}

class ParseCases : public testing::TestWithParam<Case> {};

TEST_P(ParseCases, GiveTheListedEntries) {
    const JsonValue& c = GetParam().Value();
    const std::string body = c.Find("hex") ? BytesFromHex(String(c, "hex")) : EncodeUtf8(String(c, "text"));
    std::vector<ManifestEntry> expected;
    for (const JsonValue& e : c.Find("entries")->array) {
        // An expected entry is an array of path, size and hash. The third element must be present
        // even without a hash; any kind but a string leaves sha256 unset.
        ManifestEntry entry{e.array[0].string, e.array[1].integer};
        if (e.array[2].kind == JsonValue::Kind::String) entry.sha256 = HashFromHex(e.array[2].string);
        expected.push_back(entry);
    }
    std::vector<ManifestEntry> entries;
    // A row with no entries expects false and an untouched list. The checks are not fatal, so one
    // run shows the result, the list and the count together.
    EXPECT_EQ(ParseManifest(body, entries), !expected.empty());
    EXPECT_EQ(entries, expected);
    // The count that a run checks against the most entries it takes, before it makes any.
    EXPECT_EQ(CountManifestEntries(body), expected.size());
}

INSTANTIATE_TEST_SUITE_P(ManifestJson, ParseCases, testing::ValuesIn(SectionCases("parse")), CaseName);

class SafePathCases : public testing::TestWithParam<Case> {};

TEST_P(SafePathCases, AreJudgedAsListed) {
    const JsonValue& c = GetParam().Value();
    EXPECT_EQ(IsSafeRelativePath(PathOf(*c.Find("path"))), c.Find("safe")->boolean);
}

INSTANTIATE_TEST_SUITE_P(ManifestJson, SafePathCases, testing::ValuesIn(SectionCases("safe_path")), CaseName);

class SameLocalFileCases : public testing::TestWithParam<Case> {};

TEST_P(SameLocalFileCases, ShareAKeyExactlyWhenWindowsOpensOneFile) {
    const JsonValue& c = GetParam().Value();
    // Only the equality of the keys is judged, so rows do not depend on how a key is spelled; both
    // are printed on failure.
    EXPECT_EQ(LocalFileKey(String(c, "a")) == LocalFileKey(String(c, "b")), c.Find("same")->boolean)
        << testing::PrintToString(LocalFileKey(String(c, "a"))) << " / " << testing::PrintToString(LocalFileKey(String(c, "b")));
}

INSTANTIATE_TEST_SUITE_P(ManifestJson, SameLocalFileCases, testing::ValuesIn(SectionCases("same_local_file")), CaseName);

class ExpiresCases : public testing::TestWithParam<Case> {};

TEST_P(ExpiresCases, AreJudgedAsListed) {
    const JsonValue& c = GetParam().Value();
    const std::wstring& nowText = String(c, "now");
    const std::optional<uint64_t> now = ParseUtcTimestamp(std::string(nowText.begin(), nowText.end()));
    // Fatal, because *now is read below.
    ASSERT_TRUE(now);
    const std::wstring& expiry = String(c, "expiry");
    const ExpiryCheck expected = expiry == L"valid"     ? ExpiryCheck::Valid
                                 : expiry == L"expired" ? ExpiryCheck::Expired
                                                        : ExpiryCheck::Malformed;
    // Any unknown word has become Malformed above, so a misspelt expectation would otherwise pass
    // for a malformed row.
    ASSERT_TRUE(expiry == L"valid" || expiry == L"expired" || expiry == L"malformed");
    EXPECT_EQ(CheckExpiry(EncodeUtf8(String(c, "text")), *now), expected);
}

INSTANTIATE_TEST_SUITE_P(ManifestJson, ExpiresCases, testing::ValuesIn(SectionCases("expires")), CaseName);

// The release number a keyed launcher compares with the newest it accepted; the tool reads the same
// rows, so a manifest it lets through is never refused as malformed for its #version line.
class VersionCases : public testing::TestWithParam<Case> {};

TEST_P(VersionCases, AreReadAsListed) {
    const JsonValue& c = GetParam().Value();
    const std::optional<uint64_t> version = ReadManifestVersion(EncodeUtf8(String(c, "text")));
    const JsonValue& expected = *c.Find("version");
    if (expected.kind == JsonValue::Kind::Null) {
        // The message is evaluated only when the check fails, which is when version holds a value
        // to print.
        EXPECT_FALSE(version) << *version;
    } else {
        ASSERT_TRUE(version);
        // Compared as decimal text, since a uint64_t above 9223372036854775807 does not fit a
        // signed 64-bit integer.
        EXPECT_EQ(std::to_string(*version), EncodeUtf8(expected.string));
    }
}

INSTANTIATE_TEST_SUITE_P(ManifestJson, VersionCases, testing::ValuesIn(SectionCases("version")), CaseName);

// Without rows VersionCases would run nothing and fail nothing; this makes an empty section a
// failure.
TEST(ManifestCaseFile, HasVersionCases) { EXPECT_FALSE(SectionCases("version").empty()); }

}  // namespace
