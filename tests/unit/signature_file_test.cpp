/*
 * Checks that a manifest signature file is a run of 64-byte signatures laid end to end, and that
 * one good signature by one accepted key is enough. The size rule is tested first by itself. The
 * table test then turns the hex constants into raw bytes, joins them into signature files and
 * verifies each against its own key list.
 */
#include "install/formats/manifest_signature.h"
#include "install/formats/manifest_trust.h"
#include "shared/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

TEST(ManifestSignatureCount, TakesOneToEightWholeSignatures) {
    // A leftover byte voids the whole file instead of being rounded off: 127 gives 0, not 1. Past
    // eight the count drops to 0 as well, so 576 (9 * 64) is refused, not capped.
    const std::vector<std::pair<size_t, size_t>> cases = {
        {0, 0}, {1, 0}, {63, 0}, {64, 1}, {65, 0}, {127, 0}, {128, 2}, {448, 7}, {512, 8}, {576, 0}, {1024, 0},
    };
    for (const auto& [size, count] : cases) EXPECT_EQ(ManifestSignatureCount(size), count) << size << " bytes";
}

// Made with openssl: keys C and D each signed kSigned; key A is a third key that signed nothing here.
constexpr char kKeyC[] = "2ee4eec5a280f7a56fa57e51749ca834b18822b63b98279cfadaf6a087b6de37"
                         "44226d9ba6fdfcf5e652c0db5051954782af12c09f15a2bd8b41ba85c98973c4";
constexpr char kKeyD[] = "e0a5c793ce86cea4cd247ca8156561a6a6365b9f6b0b5fd121c8b1e228f689bb"
                         "05e4d4a8da42dbdac2a7b1030db7a2e8b7579684767152d9d8d6709e34ea42da";
constexpr char kKeyA[] = "adf886ba1463c767ceb96d1267294604515c46e29e2a480f734e606ac0e77acd"
                         "34471ef831cb055eeb5af64aa6df4c6d548ca60ba61be86d9388f4f0b1cb4816";
constexpr char kSignatureC[] = "26028f3bcf7ab67458744c985d49765d648d734e61d17301fcb01c0c06d68d5a"
                               "54769bcf7b8972d665a5470f7982b2bd6e1551d0abfe0549952cefeeda7d1223";
constexpr char kSignatureD[] = "a63502af96b24ec43609a40edd988b70b81727212bfb38252d838126f6a11ad6"
                               "70550a3d3b5c3a6c694ccf861c877c024167744274c643ed845baae8c5b045b0";
// Both signatures cover these exact bytes, final newline included, so any edit here means signing
// again with both keys.
constexpr char kSigned[] = "Orvex.exe|3 sha256=ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb\n";

std::string Bytes(const char* hex) {
    std::array<uint8_t, 64> bytes{};
    // A failed check doesn't stop the test, so a mistyped constant also shows up as failures in
    // the cases that use it.
    EXPECT_TRUE(DecodeHex(hex, bytes));
    return std::string(bytes.begin(), bytes.end());
}

struct SignatureFileCase {
    const char* name;
    std::string file;
    std::vector<const char*> keys;
    bool counts;
};

TEST(VerifyManifestSignature, AnyOneSignatureOfTheFileByAnyBuiltInKeyCounts) {
    const std::string c = Bytes(kSignatureC), d = Bytes(kSignatureD);
    std::string forged = c;
    // Flips the lowest bit of one byte (0x7a becomes 0x7b); the length stays 64, so only the
    // signature check can refuse it.
    forged[5] = static_cast<char>(forged[5] ^ 1);
    const std::string seven(7 * kManifestSignatureSize, '\x5a');
    // 448 bytes of filler: one more signature makes 512, the largest size accepted, and two make
    // 576.
    const std::vector<SignatureFileCase> cases = {
        {"one signature, as ever", c, {kKeyC}, true},
        {"one signature, by a key not built in", c, {kKeyD, kKeyA}, false},
        {"old and new key, the launcher knows the old", c + d, {kKeyC}, true},
        {"old and new key, the launcher knows the new", c + d, {kKeyD}, true},
        {"new and old key, the launcher knows both", d + c, {kKeyA, kKeyC, kKeyD}, true},
        {"a bad signature before a good one", forged + c, {kKeyC}, true},
        {"only bad signatures", forged + forged, {kKeyC}, false},
        {"two signatures, neither by a built-in key", c + d, {kKeyA}, false},
        {"eight, the good one last", seven + d, {kKeyD}, true},
        {"nine, a good one among them", seven + c + d, {kKeyC, kKeyD}, false},
        {"a byte short of two", (c + d).substr(0, 127), {kKeyC, kKeyD}, false},
        {"a byte past one", c + '\0', {kKeyC}, false},
        {"empty", "", {kKeyC}, false},
        {"no keys", c + d, {}, false},
    };
    for (const SignatureFileCase& k : cases) {
        std::vector<ManifestPublicKey> keys;
        for (const char* hex : k.keys) keys.push_back(*ParsePublicKeyHex(hex));
        EXPECT_EQ(VerifyManifestSignature(kSigned, k.file, keys), k.counts) << k.name;
        // One added line must fail even where the case above counts, with the same signatures and
        // keys.
        EXPECT_FALSE(VerifyManifestSignature(std::string(kSigned) + "#\n", k.file, keys)) << k.name;
    }
}

}  // namespace
