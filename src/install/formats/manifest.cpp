#include "install/formats/manifest.h"

#include "shared/text.h"

#include <cstdlib>
#include <utility>

namespace {

constexpr std::string_view kHashField = " sha256=";

// Exactly " sha256=" and 64 hex digits of either case, or no hash at all.
std::optional<std::array<uint8_t, 32>> ParseHash(std::string_view rest) {
    std::array<uint8_t, 32> digest{};
    if (rest.size() != kHashField.size() + 2 * digest.size() || rest.substr(0, kHashField.size()) != kHashField) {
        return std::nullopt;
    }
    if (!DecodeHex(rest.substr(kHashField.size()), digest)) return std::nullopt;
    return digest;
}

// The size by strtoll's own rules (leading white space, an optional sign, digits up to the first
// other byte, 0 when there are none, clamping to the 64-bit range without an error), then the
// hash when the rest of the line right after the digits is exactly the hash field. Anything else
// after the size is ignored, as it always was.
void ParseSizeField(std::string_view text, ManifestEntry& entry) {
    const std::string terminated(text);  // strtoll needs a NUL after the digits
    char* end = nullptr;
    entry.size = static_cast<int64_t>(std::strtoll(terminated.c_str(), &end, 10));
    if (end == terminated.c_str()) return;  // no digits: no size, so no hash after it
    entry.sha256 = ParseHash(text.substr(static_cast<size_t>(end - terminated.c_str())));
}

// Where the path of a line as ForEachLine gives it (only its end trimmed) ends, or npos
// for a line that is no entry: an empty line, a comment, a line without '|'. The last bar
// separates: a path may contain '|', a size cannot.
size_t EntryBar(std::string_view line) {
    if (line.empty() || line.front() == '#') return std::string_view::npos;
    return line.rfind('|');
}

void ParseLine(std::string_view line, std::vector<ManifestEntry>& entries) {
    const size_t bar = EntryBar(line);
    if (bar == std::string_view::npos) return;
    ManifestEntry entry{DecodeUtf8(line.substr(0, bar))};
    ParseSizeField(line.substr(bar + 1), entry);
    entries.push_back(std::move(entry));
}

}  // namespace

bool ParseManifest(std::string_view text, std::vector<ManifestEntry>& entries) {
    ForEachLine(text, [&entries](std::string_view line) { ParseLine(line, entries); });
    return !entries.empty();
}

size_t CountManifestEntries(std::string_view text) {
    size_t count = 0;
    ForEachLine(text, [&count](std::string_view line) {
        if (EntryBar(line) != std::string_view::npos) ++count;
    });
    return count;
}
