#pragma once
// The rules a signed manifest must meet besides its signature, and the built-in public keys' text:
// pure functions, so that each rule is tested by a table.
#include "install/formats/manifest.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// An ECDSA P-256 public key: the point's X then Y, 32 bytes each, big-endian.
using ManifestPublicKey = std::array<uint8_t, 64>;
// One signature is r then s, 32 bytes each, big-endian. "manifest.txt.sig" holds one to
// kMostManifestSignatures of them back to back, one per key that signed: a release signed by an old
// and a new key reaches launchers that know either.
inline constexpr size_t kManifestSignatureSize = 64;
inline constexpr size_t kMostManifestSignatures = 8;

// How many signatures a signature file of that many bytes holds; 0 when the size is none that a
// signature file can have (empty, not a multiple of 64, more than kMostManifestSignatures).
size_t ManifestSignatureCount(size_t fileSize);

// Exactly 128 hex digits of either case.
std::optional<ManifestPublicKey> ParsePublicKeyHex(std::string_view hex);

// "YYYY-MM-DDTHH:MM:SSZ" (UTC) as FILETIME ticks, 100 ns since 1601-01-01; none when the text has
// any other form or names a time that does not exist (2023-02-29, 24:00:00, a leap second).
std::optional<uint64_t> ParseUtcTimestamp(std::string_view text);

enum class ExpiryCheck { Valid, Expired, Malformed };
// The manifest's "#expires=<timestamp>" comment line against now (FILETIME ticks). A manifest
// without one does not expire; one whose time has passed is Expired; an unreadable time, or a
// second expires line, is Malformed (the publisher's intent is unknown, so nothing is assumed).
ExpiryCheck CheckExpiry(std::string_view manifest, uint64_t nowTicks);

// Whether the manifest begins with a UTF-8 byte-order mark followed by '#'. The mark keeps that
// first line from being a comment, so an "#expires=" there counts for nothing to CheckExpiry:
// a signed manifest of that form is refused as one whose expiry cannot be read.
bool StartsWithMarkedComment(std::string_view manifest);

// The manifest's "#version=<n>" comment line: n, decimal digits only within 64 bits; 0 when there is
// no such line (a release signed before versions were written); none when the number is unreadable
// or there are two such lines.
std::optional<uint64_t> ReadManifestVersion(std::string_view manifest);

// The first entry that carries no sha256, or null when every entry has one.
const ManifestEntry* FirstEntryWithoutHash(const std::vector<ManifestEntry>& entries);
