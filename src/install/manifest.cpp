#include "install/manifest.h"

#include <windows.h>

#include <cstdlib>

std::wstring DecodeUtf8(std::string_view bytes) {
    // An empty range makes the platform call report failure; its length 0 is what we want anyway.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (length <= 0) return {};
    std::wstring text(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), length);
    return text;
}

namespace {

constexpr std::string_view kHashField = " sha256=";

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// strtoll's own rules: leading white space, an optional sign, digits up to the first other byte,
// 0 when there are none, and clamping to the 64-bit range without an error. rest receives what
// follows the digits.
int64_t ParseSize(std::string_view text, std::string_view& rest) {
    const std::string terminated(text);  // strtoll needs a NUL after the digits
    char* end = nullptr;
    const auto size = static_cast<int64_t>(std::strtoll(terminated.c_str(), &end, 10));
    rest = text.substr(static_cast<size_t>(end - terminated.c_str()));
    return size;
}

// Only an exact " sha256=" and 64 hex digits after the size make a hash; anything else after the
// digits stays ignored, as it always was, so a line an older launcher reads keeps its meaning.
std::optional<std::array<uint8_t, 32>> ParseHashField(std::string_view rest) {
    if (rest.substr(0, kHashField.size()) != kHashField) return std::nullopt;
    std::array<uint8_t, 32> hash{};
    if (!DecodeHex(rest.substr(kHashField.size()), hash)) return std::nullopt;
    return hash;
}

void ParseLine(std::string_view line, std::vector<ManifestEntry>& entries) {
    // Only the end is trimmed: CR makes CR LF files work, and publishers' tools leave trailing spaces.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return;
    // The last bar separates: a path may contain '|', a size cannot.
    const size_t bar = line.rfind('|');
    if (bar == std::string_view::npos) return;
    std::string_view rest;
    const int64_t size = ParseSize(line.substr(bar + 1), rest);
    entries.push_back(ManifestEntry{DecodeUtf8(line.substr(0, bar)), size, ParseHashField(rest)});
}

}  // namespace

bool DecodeHex(std::string_view hex, std::span<uint8_t> out) {
    if (hex.size() != out.size() * 2) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = HexDigitValue(hex[2 * i]);
        const int low = HexDigitValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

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
