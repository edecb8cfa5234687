#pragma once
// The distribution server's file list, "manifest.txt": one "path|size" line per client file,
// optionally "path|size sha256=<64 hex digits>".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ManifestEntry {
    std::wstring path;  // relative, exactly as written in the manifest (UTF-8 decoded)
    int64_t size = 0;   // the size the local file must have
    std::optional<std::array<uint8_t, 32>> sha256{};  // the body's SHA-256, when the line lists one
    bool operator==(const ManifestEntry&) const = default;
};

// Appends every usable line of text to entries, in line order; true when entries is non-empty
// afterwards. Never fails on a line: unusable lines are dropped silently.
bool ParseManifest(std::string_view text, std::vector<ManifestEntry>& entries);

// The most entries a run takes from one manifest; a manifest with more is refused. The 64 MiB
// cap alone lets 2^25 two-byte lines through, which would take several GiB to hold as entries
// and to select from; a million files is far beyond any client we publish.
inline constexpr size_t kMostManifestEntries = 1'000'000;
// How many entries ParseManifest appends for text, counted without making them.
size_t CountManifestEntries(std::string_view text);
