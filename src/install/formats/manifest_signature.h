#pragma once
// The manifest's signature, checked with the platform's own cryptography (BCrypt).
#include "install/formats/manifest_trust.h"
#include "install/wire/body_hash.h"  // Sha256, for whoever checks bytes at hand

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// True when one of signatures (a signature file's bytes: 1 to kMostManifestSignatures signatures of
// r then s, 64 bytes each) is a valid ECDSA P-256 signature of manifestDigest, the SHA-256 of the
// manifest's bytes, by any one of keys: several keys in the launcher and several signatures on the
// release let a publisher rotate to a new key without a gap. The digest is taken while the
// manifest streams in, so that a large manifest costs only the curve arithmetic once it has arrived.
bool VerifyManifestDigest(const std::array<uint8_t, 32>& manifestDigest, std::string_view signatures,
                          std::span<const ManifestPublicKey> keys);

// The same check for manifest bytes at hand: hashes them (Sha256), then VerifyManifestDigest.
bool VerifyManifestSignature(std::string_view manifest, std::string_view signatures,
                             std::span<const ManifestPublicKey> keys);
