// The signature check of a large signed manifest, as RunInstall pays it before it parses the
// manifest: the manifest's SHA-256 is taken while it streams in, so what is left once it has
// arrived is the ECDSA P-256 verification of that digest (checkSeconds). For reference, the full
// cost of hashing the bytes (sha256Seconds, spread over the transfer in a run) and of hashing and
// verifying in one go (hashAndCheckSeconds). And the worst a signature file can cost: eight
// signatures, only the last one by a built-in key, and that key the second of two, so that every
// signature is tried with every key (checkEightSeconds).
//   signature_bench [ENTRIES]    (default 100000)
// It makes a key pair and signs with BCrypt itself, so it needs no files. Prints one JSON line.
#include "bench_common.h"

#include "install/formats/manifest_signature.h"
#include "install/formats/manifest_trust.h"
#include "shared/owners.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 15;

std::string MakeManifest(int entries) {
    std::string text = "# Orvex bench\n#expires=2099-12-31T23:59:59Z\n";
    char line[160];
    for (int i = 0; i < entries; ++i) {
        // A hash-like field that differs per line, as a real manifest's do.
        const unsigned long long a = 0x9E3779B97F4A7C15ull * static_cast<unsigned long long>(i + 1);
        std::snprintf(line, sizeof(line), "data/pack%03d/file%06d.bin|%d sha256=%016llx%016llx%016llx%016llx\n",
                      i / 1000, i, 1000 + i, a, a ^ 0x5555, a * 3, a + 7);
        text += line;
    }
    return text;
}

// A fresh key pair: the public half as X then Y, and the r‖s signature of SHA-256(text).
bool SignWithNewKey(const std::string& text, ManifestPublicKey& publicKey, std::string& signature) {
    BCRYPT_ALG_HANDLE algorithmHandle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithmHandle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
        return false;
    }
    const UniqueAlgorithm algorithm(algorithmHandle);
    BCRYPT_KEY_HANDLE keyHandle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptGenerateKeyPair(algorithm.get(), &keyHandle, 256, 0))) return false;
    const UniqueCryptKey key(keyHandle);
    if (!BCRYPT_SUCCESS(::BCryptFinalizeKeyPair(key.get(), 0))) return false;
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64] = {};
    ULONG blobSize = 0;
    if (!BCRYPT_SUCCESS(::BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof(blob), &blobSize,
                                          0)) ||
        blobSize != sizeof(blob)) {
        return false;
    }
    std::memcpy(publicKey.data(), blob + sizeof(BCRYPT_ECCKEY_BLOB), publicKey.size());
    std::array<uint8_t, 32> digest{};
    if (!Sha256(text, digest)) return false;
    unsigned char rs[kManifestSignatureSize] = {};
    ULONG rsSize = 0;
    if (!BCRYPT_SUCCESS(::BCryptSignHash(key.get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()), rs,
                                         sizeof(rs), &rsSize, 0)) ||
        rsSize != sizeof(rs)) {
        return false;
    }
    signature.assign(reinterpret_cast<const char*>(rs), sizeof(rs));
    return true;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int entries = argc > 1 ? static_cast<int>(std::wcstol(argv[1], nullptr, 10)) : 100000;
    const std::string manifest = MakeManifest(entries);
    ManifestPublicKey key{};
    std::string signature;
    if (!SignWithNewKey(manifest, key, signature)) {
        std::printf("{\"ok\": false, \"error\": \"BCrypt could not make or use a P-256 key\"}\n");
        return 1;
    }
    const std::vector<ManifestPublicKey> keys = {key};
    // The worst file: seven signatures by a key the launcher does not know, then one by its second key.
    ManifestPublicKey firstKey{}, unknownKey{};
    std::string firstSignature, unknownSignature;
    if (!SignWithNewKey(manifest, firstKey, firstSignature) || !SignWithNewKey(manifest, unknownKey, unknownSignature)) {
        return 1;
    }
    std::string eight;
    for (int i = 0; i < 7; ++i) eight += unknownSignature;
    eight += signature;
    const std::vector<ManifestPublicKey> twoKeys = {firstKey, key};
    std::array<uint8_t, 32> manifestDigest{};
    if (!Sha256(manifest, manifestDigest)) return 1;
    std::vector<double> check, hash, whole, checkEight;
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
        double start = NowSeconds();
        ok = VerifyManifestDigest(manifestDigest, signature, keys) && ok;
        check.push_back(NowSeconds() - start);
        std::array<uint8_t, 32> digest{};
        start = NowSeconds();
        ok = Sha256(manifest, digest) && digest == manifestDigest && ok;
        hash.push_back(NowSeconds() - start);
        start = NowSeconds();
        ok = VerifyManifestSignature(manifest, signature, keys) && ok;
        whole.push_back(NowSeconds() - start);
        start = NowSeconds();
        ok = VerifyManifestDigest(manifestDigest, eight, twoKeys) && ok;
        checkEight.push_back(NowSeconds() - start);
    }
    // A wrong signature, or the digest of other bytes, costs the same path; each must be refused,
    // or the figures mean nothing.
    std::string wrong = signature;
    wrong[5] = static_cast<char>(wrong[5] ^ 1);
    std::array<uint8_t, 32> otherDigest = manifestDigest;
    otherDigest[0] ^= 1;
    const bool refuses = !VerifyManifestDigest(manifestDigest, wrong, keys) &&
                         !VerifyManifestDigest(otherDigest, signature, keys) &&
                         !VerifyManifestSignature(manifest, wrong, keys) &&
                         !VerifyManifestDigest(manifestDigest, eight.substr(0, 7 * kManifestSignatureSize), twoKeys);
    std::printf("{\"ok\": %s, \"entries\": %d, \"bytes\": %zu, \"checkSeconds\": %.5f, \"checkMinSeconds\": %.5f, "
                "\"sha256Seconds\": %.5f, \"sha256MBps\": %.1f, \"hashAndCheckSeconds\": %.5f, "
                "\"checkEightSeconds\": %.5f, \"goalSeconds\": 0.020}\n",
                ok && refuses ? "true" : "false", entries, manifest.size(), Median(check),
                *std::min_element(check.begin(), check.end()), Median(hash),
                static_cast<double>(manifest.size()) / 1e6 / Median(hash), Median(whole), Median(checkEight));
    return ok && refuses ? 0 : 1;
}
