/*
 * Checks a manifest's SHA-256 digest against a set of ECDSA P-256 public keys through BCrypt. A
 * caller either has the digest already or passes the manifest's bytes, which are hashed first and
 * then take the same path. The keys become BCrypt handles, and each signature is tried against
 * them until one pair matches. A bad length, a missing provider or a failed hash comes back as
 * plain false, with no reason given.
 */
#include "install/formats/manifest_signature.h"

#include "shared/owners.h"

#include <cstring>
#include <vector>

namespace {

// BCRYPT_ECCKEY_BLOB followed by X and Y: the layout BCryptImportKeyPair reads a public key from.
struct P256PublicBlob {
    BCRYPT_ECCKEY_BLOB header;
    uint8_t point[64];
};

UniqueCryptKey ImportPublicKey(BCRYPT_ALG_HANDLE algorithm, const ManifestPublicKey& key) {
    P256PublicBlob blob{};
    blob.header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    // The byte length of one coordinate: X and Y at 32 bytes each fill the 64 of point.
    blob.header.cbKey = 32;
    std::memcpy(blob.point, key.data(), key.size());
    BCRYPT_KEY_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle,
                                              reinterpret_cast<PUCHAR>(&blob), sizeof(blob), 0))) {
        return UniqueCryptKey();
    }
    return UniqueCryptKey(handle);
}

}  // namespace

bool VerifyManifestDigest(const std::array<uint8_t, 32>& manifestDigest, std::string_view signatures,
                          std::span<const ManifestPublicKey> keys) {
    const size_t count = ManifestSignatureCount(signatures.size());
    if (count == 0 || keys.empty()) return false;
    // BCryptVerifySignature takes the hash through a non-const pointer.
    std::array<uint8_t, 32> digest = manifestDigest;
    BCRYPT_ALG_HANDLE algorithmHandle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithmHandle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
        return false;
    }
    // Declared before publicKeys, so that the key handles are destroyed first and the provider
    // they came from last.
    const UniqueAlgorithm algorithm(algorithmHandle);
    // Each key is imported once, whatever the number of signatures.
    std::vector<UniqueCryptKey> publicKeys;
    for (const ManifestPublicKey& key : keys) {
        UniqueCryptKey publicKey = ImportPublicKey(algorithm.get(), key);
        if (publicKey) publicKeys.push_back(std::move(publicKey));  // a point off the curve verifies nothing
    }
    for (size_t i = 0; i < count; ++i) {
        uint8_t rs[kManifestSignatureSize];
        std::memcpy(rs, signatures.data() + i * kManifestSignatureSize, sizeof(rs));
        for (const UniqueCryptKey& publicKey : publicKeys) {
            // ECDSA has no padding, hence the null and the zero flags. An error counts as no
            // match, and the next pair is tried.
            if (BCRYPT_SUCCESS(::BCryptVerifySignature(publicKey.get(), nullptr, digest.data(),
                                                       static_cast<ULONG>(digest.size()), rs, sizeof(rs), 0))) {
                return true;
            }
        }
    }
    return false;
}

bool VerifyManifestSignature(std::string_view manifest, std::string_view signatures,
                             std::span<const ManifestPublicKey> keys) {
    std::array<uint8_t, 32> digest{};
    // The && keeps a digest that was not computed from being checked.
    return Sha256(manifest, digest) && VerifyManifestDigest(digest, signatures, keys);
}
