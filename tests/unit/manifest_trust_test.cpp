#include "install/formats/manifest_signature.h"
#include "install/formats/manifest_trust.h"
#include "install/wire/body_hash.h"
#include "shared/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kTicksPerSecond = 10'000'000;

struct TimestampCase {
    const char* text;
    std::optional<uint64_t> ticks;  // FILETIME ticks, none when refused
};

// The forms an expiry line may not take are the shared table's "expires" section; here, the ticks
// of the ones it may.
TEST(ParseUtcTimestamp, GivesFiletimeTicks) {
    const std::vector<TimestampCase> cases = {
        {"1601-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00Z", 116444736000000000},
        {"2000-02-29T12:34:56Z", 125963012960000000},  // 2000 is a leap year
        {"2024-12-31T23:59:59Z", 133801631990000000},
        {"9999-12-31T23:59:59Z", 2650467743990000000},
        {"2024-01-01T00:00:00Z ", std::nullopt},  // an expiry line loses this space before it gets here
    };
    for (const TimestampCase& c : cases) EXPECT_EQ(ParseUtcTimestamp(c.text), c.ticks) << c.text;
}

// Which manifests expire is the shared table's "expires" section; here, the part of a second
// after the expiry moment already counts as past it.
TEST(CheckExpiry, AnyTickAfterTheExpirySecondIsPastIt) {
    const uint64_t now = *ParseUtcTimestamp("2024-06-01T12:00:00Z");
    EXPECT_EQ(CheckExpiry("#expires=2024-06-01T12:00:00Z", now), ExpiryCheck::Valid);
    EXPECT_EQ(CheckExpiry("#expires=2024-06-01T12:00:00Z", now + 1), ExpiryCheck::Expired);
    EXPECT_EQ(CheckExpiry("#expires=2024-06-01T12:00:00Z", now + kTicksPerSecond - 1), ExpiryCheck::Expired);
}

// Only at the very start, and only with a '#' right behind the mark.
TEST(StartsWithMarkedComment, IsAByteOrderMarkThenAHashSign) {
    EXPECT_TRUE(StartsWithMarkedComment("\xEF\xBB\xBF#expires=2099-01-01T00:00:00Z\n"));
    EXPECT_TRUE(StartsWithMarkedComment("\xEF\xBB\xBF# Orvex 1.4.2\n#expires=2099-01-01T00:00:00Z\n"));
    EXPECT_FALSE(StartsWithMarkedComment("\xEF\xBB\xBFOrvex.exe|5\n"));
    EXPECT_FALSE(StartsWithMarkedComment("#expires=2099-01-01T00:00:00Z\n"));
    EXPECT_FALSE(StartsWithMarkedComment("a|1\n\xEF\xBB\xBF#x\n"));
    EXPECT_FALSE(StartsWithMarkedComment("\xEF\xBB"));
}

TEST(ParsePublicKeyHex, TakesExactly128HexDigitsOfEitherCase) {
    const std::string digits = "00112233445566778899aabbccddeeffAABBCCDDEEFF0123456789abcdef0123"
                               "456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0f1e";
    const std::optional<ManifestPublicKey> key = ParsePublicKeyHex(digits);
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[0], 0x00);
    EXPECT_EQ((*key)[1], 0x11);
    EXPECT_EQ((*key)[10], 0xAA);
    EXPECT_EQ((*key)[16], 0xAA);
    EXPECT_EQ((*key)[63], 0x1E);
    for (const std::string& bad : {digits.substr(0, 127), digits + "0", digits.substr(0, 126), std::string(),
                                   digits.substr(0, 127) + "g", std::string(" ") + digits.substr(1), std::string("0x") + digits.substr(2)}) {
        EXPECT_FALSE(ParsePublicKeyHex(bad)) << bad;
    }
}

TEST(FirstEntryWithoutHash, NamesTheFirstEntryThatLacksOne) {
    std::vector<ManifestEntry> entries;
    ASSERT_TRUE(ParseManifest("a|1 sha256=" + std::string(64, 'a') + "\nb|2\nc|3 sha256=" + std::string(64, 'C') +
                                  "\nd|4 sha256=" + std::string(63, 'd') + "\n",
                              entries));
    const ManifestEntry* first = FirstEntryWithoutHash(entries);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->path, L"b");
    entries.erase(entries.begin() + 1);
    ASSERT_NE(FirstEntryWithoutHash(entries), nullptr);
    EXPECT_EQ(FirstEntryWithoutHash(entries)->path, L"d");  // 63 digits are no hash
    entries.pop_back();
    EXPECT_EQ(FirstEntryWithoutHash(entries), nullptr);
    EXPECT_EQ(FirstEntryWithoutHash({}), nullptr);
}

// A fixed vector made with openssl: key A signed kSigned; key B is another P-256 key.
constexpr char kKeyA[] = "adf886ba1463c767ceb96d1267294604515c46e29e2a480f734e606ac0e77acd"
                         "34471ef831cb055eeb5af64aa6df4c6d548ca60ba61be86d9388f4f0b1cb4816";
constexpr char kKeyB[] = "0bb0b65d5a78ff5f9bb2b3766705983ce04463b1a0e9004cf1006b147038bfb4"
                         "e76257244b7f7d183a7bb1eb0556319cb4688729f6175051e31b9d00476f8779";
constexpr char kSignatureHex[] = "f3355366539b8d15dd038660d8b45cf2a0c2adc84d68eb82a42e0f1986268a68"
                                 "a7fca882561778dcff6e5dfba039fbd8eb848dda7f6aa088b02d67660a8680c7";
constexpr char kSigned[] = "Orvex.exe|3 sha256=ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb\n";

std::string SignatureBytes() {
    std::array<uint8_t, 64> bytes{};
    EXPECT_TRUE(DecodeHex(kSignatureHex, bytes));
    return std::string(bytes.begin(), bytes.end());
}

TEST(VerifyManifestSignature, AcceptsOnlyTheSignedBytesByABuiltInKey) {
    const ManifestPublicKey a = *ParsePublicKeyHex(kKeyA);
    const ManifestPublicKey b = *ParsePublicKeyHex(kKeyB);
    ManifestPublicKey offCurve = a;
    offCurve[63] ^= 1;
    const std::string signature = SignatureBytes();
    const std::vector<ManifestPublicKey> onlyA = {a}, onlyB = {b}, bThenA = {b, a}, offThenA = {offCurve, a};

    EXPECT_TRUE(VerifyManifestSignature(kSigned, signature, onlyA));
    EXPECT_TRUE(VerifyManifestSignature(kSigned, signature, bThenA));  // rotation: any one key may sign
    EXPECT_TRUE(VerifyManifestSignature(kSigned, signature, offThenA));
    EXPECT_FALSE(VerifyManifestSignature(kSigned, signature, onlyB));
    EXPECT_FALSE(VerifyManifestSignature(kSigned, signature, std::vector<ManifestPublicKey>{offCurve}));
    EXPECT_FALSE(VerifyManifestSignature(kSigned, signature, {}));

    std::string changed = kSigned;
    changed[10] = '4';
    EXPECT_FALSE(VerifyManifestSignature(changed, signature, onlyA));
    EXPECT_FALSE(VerifyManifestSignature(std::string(kSigned) + "\n", signature, onlyA));
    std::string flipped = signature;
    flipped[40] = static_cast<char>(flipped[40] ^ 0x80);
    EXPECT_FALSE(VerifyManifestSignature(kSigned, flipped, onlyA));
    // r and s swapped, and sizes other than 64.
    EXPECT_FALSE(VerifyManifestSignature(kSigned, signature.substr(32) + signature.substr(0, 32), onlyA));
    EXPECT_FALSE(VerifyManifestSignature(kSigned, signature.substr(0, 63), onlyA));
    EXPECT_FALSE(VerifyManifestSignature(kSigned, signature + '\0', onlyA));
    EXPECT_FALSE(VerifyManifestSignature(kSigned, std::string(64, '\0'), onlyA));

    // The digest a run takes while the manifest streams in verifies alike.
    std::array<uint8_t, 32> digest{};
    ASSERT_TRUE(Sha256(kSigned, digest));
    EXPECT_TRUE(VerifyManifestDigest(digest, signature, bThenA));
    digest[31] ^= 1;
    EXPECT_FALSE(VerifyManifestDigest(digest, signature, onlyA));
}

}  // namespace
