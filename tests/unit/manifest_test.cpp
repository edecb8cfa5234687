#include "install/manifest.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

// Paths print as UTF-16 code units, so a failure shows what the decoder made of the bytes.
void PrintTo(const ManifestEntry& e, std::ostream* os) {
    *os << "{path:";
    for (wchar_t c : e.path) *os << ' ' << std::hex << static_cast<unsigned>(c) << std::dec;
    *os << ", size " << e.size;
    if (e.sha256) {
        *os << ", sha256 ";
        for (unsigned byte : *e.sha256) *os << std::hex << (byte >> 4) << (byte & 15) << std::dec;
    }
    *os << "}";
}

namespace {

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<ManifestEntry> expected;
};

const std::vector<ParseCase>& Cases() {
    static const std::vector<ParseCase> cases = {
        {"worked example",
         "#client files\n"
         "bin/engine.dll|300\n"
         "ui/ui.pak|125\r\n"
         "\n"
         "maps/\xD0\x93\xD0\xBE\xD1\x80\xD0\xBE\xD0\xB4.map|  64 bytes\n"
         "settings/client.config|0\n"
         "readme.txt\n"
         "tools/a|b.bin|17\n",
         {{L"bin/engine.dll", 300},
          {L"ui/ui.pak", 125},
          {L"maps/\u0413\u043E\u0440\u043E\u0434.map", 64},
          {L"settings/client.config", 0},
          {L"tools/a|b.bin", 17}}},
        {"no line feed is one line", "a.bin|5", {{L"a.bin", 5}}},
        {"split at the last bar", "x|y|17\n", {{L"x|y", 17}}},
        {"trailing path space kept, size text after digits ignored", "a.txt |  42 kB", {{L"a.txt ", 42}}},
        {"hash only as the very first byte", "#note|1\n #note|1\nx#y|2", {{L" #note", 1}, {L"x#y", 2}}},
        {"empty path and empty size", "|5\nb.bin|", {{L"", 5}, {L"b.bin", 0}}},
        {"strtoll rules",
         "c.bin|-1\ne.bin|0x10\nf.bin|+12\nh.bin|\t 7z\ni.bin|abc\nj.bin|- 3",
         {{L"c.bin", -1}, {L"e.bin", 0}, {L"f.bin", 12}, {L"h.bin", 7}, {L"i.bin", 0}, {L"j.bin", 0}}},
        {"sizes clamp to the 64-bit range",
         "d.bin|99999999999999999999\nn.bin|-99999999999999999999\nm.bin|9223372036854775807",
         {{L"d.bin", INT64_MAX}, {L"n.bin", INT64_MIN}, {L"m.bin", INT64_MAX}}},
        {"CR and space mixed at the end are trimmed, a tab is not", "g.txt|12\r\r  \r\nt.txt|9\t\n",
         {{L"g.txt", 12}, {L"t.txt", 9}}},
        {"lone CR is no line end", "a|1\rb|2\n", {{L"a|1\rb", 2}}},
        {"leading spaces and dot segments stay", "  ./a/../b.bin|3", {{L"  ./a/../b.bin", 3}}},
        {"byte-order mark kept and hides a comment", "\xEF\xBB\xBF#x|1\nb|2", {{L"\uFEFF#x", 1}, {L"b", 2}}},
        {"malformed UTF-8 becomes U+FFFD", "a\xFFz|1\n\xD0|2", {{L"a\uFFFDz", 1}, {L"\uFFFD", 2}}},
        {"surrogate pair from a four-byte sequence", "\xF0\x9F\x8E\xAE.bin|1", {{L"\U0001F3AE.bin", 1}}},
        {"duplicates kept in order", "a|1\na|2", {{L"a", 1}, {L"a", 2}}},
        {"CR LF only and blank lines", "\r\n\n \r\n", {}},
        {"only comments", "#a|1\n#b|2\n", {}},
        {"no bar", "readme.txt\n", {}},
        {"empty text", "", {}},
    };
    return cases;
}

TEST(ParseManifest, TableOfLines) {
    for (const ParseCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<ManifestEntry> entries;
        const bool result = ParseManifest(c.text, entries);
        EXPECT_EQ(result, !c.expected.empty());
        EXPECT_EQ(entries, c.expected);
    }
}

// "path|size sha256=<64 hex>": the hash counts only when exactly that follows the size's digits.
TEST(ParseManifest, HashField) {
    const std::string hex = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
    std::array<uint8_t, 32> digest{};
    for (size_t i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(0x11 * i);
    for (size_t i = 16; i < 32; ++i) digest[i] = static_cast<uint8_t>(0x11 * (31 - i));
    struct Case {
        const char* name;
        std::string line;
        int64_t size;
        bool hashed;
    };
    const Case cases[] = {
        {"hash after the size", "a|12 sha256=" + hex, 12, true},
        {"trailing CR and spaces trimmed first", "a|12 sha256=" + hex + " \r", 12, true},
        {"size with sign and leading blanks", "a| +12 sha256=" + hex, 12, true},
        {"size 0", "a|0 sha256=" + hex, 0, true},
        {"two spaces", "a|12  sha256=" + hex, 12, false},
        {"tab instead of space", "a|12\tsha256=" + hex, 12, false},
        {"no space", "a|12sha256=" + hex, 12, false},
        {"upper-case field name", "a|12 SHA256=" + hex, 12, false},
        {"63 digits", "a|12 sha256=" + hex.substr(1), 12, false},
        {"65 digits", "a|12 sha256=" + hex + "0", 12, false},
        {"a non-hex digit", "a|12 sha256=" + hex.substr(0, 63) + "g", 12, false},
        {"a word after the hash", "a|12 sha256=" + hex + " x", 12, false},
        {"a unit before the hash", "a|12 kB sha256=" + hex, 12, false},
        {"no digits", "a| sha256=" + hex, 0, false},
        {"clamped size", "a|99999999999999999999 sha256=" + hex, INT64_MAX, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ManifestEntry> entries;
        ASSERT_TRUE(ParseManifest(c.line + "\n", entries));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].path, L"a");
        EXPECT_EQ(entries[0].size, c.size);
        EXPECT_EQ(entries[0].sha256, c.hashed ? std::optional(digest) : std::nullopt);
    }
}

TEST(ParseManifest, EmbeddedNulByteDoesNotEndTheText) {
    const std::string text("a\0b|1\nc|2", 9);
    std::vector<ManifestEntry> entries;
    ASSERT_TRUE(ParseManifest(text, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, std::wstring(L"a\0b", 3));
    EXPECT_EQ(entries[1].path, L"c");
}

TEST(ParseManifest, HashOnlyFromAnExactFieldAfterTheSize) {
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    struct Case {
        std::string line;
        int64_t size;
        bool hashed;
    };
    const std::vector<Case> cases = {
        {"a|5 sha256=" + hex, 5, true},
        {"a|5 sha256=" + hex + " \r", 5, true},  // end-trimmed like every line
        {"a|-5 sha256=" + hex, -5, true},
        {"a|5  sha256=" + hex, 5, false},
        {"a|5\tsha256=" + hex, 5, false},
        {"a|5 SHA256=" + hex, 5, false},
        {"a|5 sha256=" + hex.substr(1), 5, false},
        {"a|5 sha256=" + hex + "0", 5, false},
        {"a|5 sha256=" + hex.substr(1) + "g", 5, false},
        {"a|5 sha256=" + hex + " x", 5, false},
        {"a|5 bytes sha256=" + hex, 5, false},
        {"a|5", 5, false},
    };
    for (const Case& c : cases) {
        std::vector<ManifestEntry> entries;
        ASSERT_TRUE(ParseManifest(c.line, entries)) << c.line;
        EXPECT_EQ(entries[0].size, c.size) << c.line;
        EXPECT_EQ(entries[0].sha256.has_value(), c.hashed) << c.line;
        if (c.hashed) {
            EXPECT_EQ((*entries[0].sha256)[0], 0x00);
            EXPECT_EQ((*entries[0].sha256)[17], 0x11);
            EXPECT_EQ((*entries[0].sha256)[31], 0xFF);
        }
    }
}

TEST(ParseManifest, AppendsToWhatTheListHolds) {
    std::vector<ManifestEntry> entries = {{L"old", 1}};
    EXPECT_TRUE(ParseManifest("# nothing usable\n", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, L"old");
}

}  // namespace
