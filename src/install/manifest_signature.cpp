#include "install/manifest_signature.h"

#include "shared/owners.h"

#include <cstring>
#include <limits>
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
    // Bytes per coordinate: X and Y at 32 each fill the 64 bytes of point.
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

bool Sha256(std::string_view bytes, std::array<uint8_t, 32>& digest) {
    BCRYPT_ALG_HANDLE algorithmHandle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithmHandle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return false;
    }
    const UniqueAlgorithm algorithm(algorithmHandle);
    BCRYPT_HASH_HANDLE hashHandle = nullptr;
    // No object buffer: the provider allocates the hash object itself (Windows 7 and later).
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm.get(), &hashHandle, nullptr, 0, nullptr, 0, 0))) return false;
    const UniqueCryptHash hash(hashHandle);
    // BCryptHashData takes a 32-bit length: a manifest past 4 GiB goes in several pieces.
    constexpr size_t kPiece = std::numeric_limits<ULONG>::max();
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
        const size_t length = bytes.size() - at < kPiece ? bytes.size() - at : kPiece;
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at));
        if (!BCRYPT_SUCCESS(::BCryptHashData(hash.get(), data, static_cast<ULONG>(length), 0))) return false;
    }
    return BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0));
}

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
    return Sha256(manifest, digest) && VerifyManifestDigest(digest, signatures, keys);
}
