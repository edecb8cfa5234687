#pragma once
// The distribution server's file list, "manifest.txt": one "path|size" line per client file,
// optionally "path|size sha256=<64 hex digits>".
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ManifestEntry {
    std::wstring path;  // relative, exactly as written in the manifest (UTF-8 decoded)
    int64_t size = 0;   // the size the local file must have
    std::optional<std::array<uint8_t, 32>> sha256{};  // the file's SHA-256, when the line carries one
    bool operator==(const ManifestEntry&) const = default;
};

// Appends every usable line of text to entries, in line order; true when entries is non-empty
// afterwards. Never fails on a line: unusable lines are dropped silently.
bool ParseManifest(std::string_view text, std::vector<ManifestEntry>& entries);

// Exactly out.size() bytes written as 2 * out.size() hex digits of either case, nothing else.
bool DecodeHex(std::string_view hex, std::span<uint8_t> out);

// UTF-8 to UTF-16; each malformed sequence becomes U+FFFD.
std::wstring DecodeUtf8(std::string_view bytes);
