#include "install/manifest.h"

#include "shared/text.h"

#include <cstdlib>

namespace {

// strtoll's own rules: leading white space, an optional sign, digits up to the first other byte,
// 0 when there are none, and clamping to the 64-bit range without an error.
int64_t ParseSize(std::string_view text) {
    const std::string terminated(text);  // strtoll needs a NUL after the digits
    return static_cast<int64_t>(std::strtoll(terminated.c_str(), nullptr, 10));
}

void ParseLine(std::string_view line, std::vector<ManifestEntry>& entries) {
    // Only the end is trimmed: CR makes CR LF files work, and publishers' tools leave trailing spaces.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return;
    // The last bar separates: a path may contain '|', a size cannot.
    const size_t bar = line.rfind('|');
    if (bar == std::string_view::npos) return;
    entries.push_back(ManifestEntry{DecodeUtf8(line.substr(0, bar)), ParseSize(line.substr(bar + 1))});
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
