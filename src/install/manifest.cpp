#include "install/manifest.h"

#include "shared/text.h"

#include <cstdlib>

namespace {

constexpr std::string_view kHashKey = " sha256=";
constexpr size_t kHashDigits = 64;

bool IsStrtollSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// strtoll's own rules: leading white space, an optional sign, digits up to the first other byte,
// 0 when there are none, and clamping to the 64-bit range without an error.
int64_t ParseSize(std::string_view text) {
    const std::string terminated(text);  // strtoll needs a NUL after the digits
    return static_cast<int64_t>(std::strtoll(terminated.c_str(), nullptr, 10));
}

// Where strtoll stops reading the size text, or npos when it finds no digit at all.
size_t SizeDigitsEnd(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsStrtollSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t firstDigit = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i == firstDigit ? std::string_view::npos : i;
}

// The hash is taken only in exactly one form, " sha256=" and 64 hex digits ending the line; any
// other text after the size is ignored, as launchers that know no hashes ignore all of it.
std::optional<std::array<uint8_t, 32>> ParseHash(std::string_view sizeText) {
    const size_t digitsEnd = SizeDigitsEnd(sizeText);
    if (digitsEnd == std::string_view::npos) return std::nullopt;
    const std::string_view rest = sizeText.substr(digitsEnd);
    if (rest.size() != kHashKey.size() + kHashDigits || rest.substr(0, kHashKey.size()) != kHashKey) {
        return std::nullopt;
    }
    std::array<uint8_t, 32> hash{};
    for (size_t i = 0; i < hash.size(); ++i) {
        const int high = HexValue(rest[kHashKey.size() + 2 * i]);
        const int low = HexValue(rest[kHashKey.size() + 2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        hash[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return hash;
}

void ParseLine(std::string_view line, std::vector<ManifestEntry>& entries) {
    // Only the end is trimmed: CR makes CR LF files work, and publishers' tools leave trailing spaces.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return;
    // The last bar separates: a path may contain '|', a size cannot.
    const size_t bar = line.rfind('|');
    if (bar == std::string_view::npos) return;
    const std::string_view sizeText = line.substr(bar + 1);
    entries.push_back(ManifestEntry{DecodeUtf8(line.substr(0, bar)), ParseSize(sizeText), ParseHash(sizeText)});
}

}  // namespace

bool ParseManifest(std::string_view text, std::vector<ManifestEntry>& entries) {
    size_t position = 0;
    for (;;) {
        const size_t lineFeed = text.find('\n', position);
        if (lineFeed == std::string_view::npos) {
            ParseLine(text.substr(position), entries);
            break;
        }
        ParseLine(text.substr(position, lineFeed - position), entries);
        position = lineFeed + 1;
    }
    return !entries.empty();
}
