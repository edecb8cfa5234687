#pragma once
// The manifest's signature, checked with the platform's own cryptography (BCrypt).
#include "install/body_hash.h"  // Sha256, for whoever checks bytes at hand
#include "install/manifest_trust.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// True when signature (r then s, 64 bytes) is a valid ECDSA P-256 signature of manifestDigest, the
// SHA-256 of the manifest's bytes, by any one of keys: several keys let a publisher rotate to a new
// one without a gap. The digest is taken while the manifest streams in, so that a large manifest
// costs only the curve arithmetic once it has arrived.
bool VerifyManifestDigest(const std::array<uint8_t, 32>& manifestDigest, std::string_view signature,
                          std::span<const ManifestPublicKey> keys);

// The same check for manifest bytes at hand: hashes them (Sha256), then VerifyManifestDigest.
bool VerifyManifestSignature(std::string_view manifest, std::string_view signature,
                             std::span<const ManifestPublicKey> keys);
