#pragma once
// The distribution server's file list, "manifest.txt": one "path|size" line per client file,
// optionally followed by " sha256=" and the file's hash in 64 hex digits.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ManifestEntry {
    std::wstring path;  // relative, exactly as written in the manifest (UTF-8 decoded)
    int64_t size = 0;   // the size the local file must have
    std::optional<std::array<uint8_t, 32>> sha256{};  // the file's SHA-256, when the line gives one
    bool operator==(const ManifestEntry&) const = default;
};

// Appends every usable line of text to entries, in line order; true when entries is non-empty
// afterwards. Never fails on a line: unusable lines are dropped silently.
bool ParseManifest(std::string_view text, std::vector<ManifestEntry>& entries);
