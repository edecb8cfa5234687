/*
 * Reads the facts that decide whether a manifest may be used: its expiry, its version, whether
 * each entry has a hash, and the shape of its keys and signature file. Expiry and version are
 * comment lines in the manifest's own text, found by scanning all of it, and a repeated line makes
 * the answer unusable rather than letting one of them win. Times become FILETIME ticks, so that an
 * expiry compares directly with the current time.
 */
#include "install/formats/manifest_trust.h"

#include "shared/text.h"

namespace {

constexpr std::string_view kExpiresPrefix = "#expires=";
constexpr std::string_view kByteOrderMarkThenComment = "\xEF\xBB\xBF#";
constexpr std::string_view kVersionPrefix = "#version=";
constexpr uint64_t kTicksPerSecond = 10'000'000;
// Days from 1601-01-01 (FILETIME's epoch) to 1970-01-01.
constexpr int64_t kDaysFrom1601To1970 = 134774;

// Takes digits only, so a sign or a space fails. The caller must have checked that at + count lies
// within text.
bool ReadDigits(std::string_view text, size_t at, size_t count, int& value) {
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t DaysFromCivil(int year, int month, int day) {
    // Years run from March here, which puts the leap day last. 1970-01-01 becomes year 1969, era
    // 4, day 135080 of the era: 4 * 146097 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int yearOfEra = year - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return static_cast<int64_t>(era) * 146097 + dayOfEra - 719468;
}

}  // namespace

size_t ManifestSignatureCount(size_t fileSize) {
    // With signatures of 64 bytes, 128 bytes give 2 and 100 bytes give 0.
    if (fileSize == 0 || fileSize % kManifestSignatureSize != 0) return 0;
    const size_t count = fileSize / kManifestSignatureSize;
    return count <= kMostManifestSignatures ? count : 0;
}

std::optional<ManifestPublicKey> ParsePublicKeyHex(std::string_view hex) {
    ManifestPublicKey key{};
    if (!DecodeHex(hex, key)) return std::nullopt;
    return key;
}

std::optional<uint64_t> ParseUtcTimestamp(std::string_view text) {
    // 2024-06-30T12:00:00Z
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!ReadDigits(text, 0, 4, year) || !ReadDigits(text, 5, 2, month) || !ReadDigits(text, 8, 2, day) ||
        !ReadDigits(text, 11, 2, hour) || !ReadDigits(text, 14, 2, minute) || !ReadDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // The month is tested before DaysInMonth uses it as an index. From 1601 on the tick count
    // cannot be negative, so the cast below is sound; a leap second (60) is refused.
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    const int64_t days = DaysFromCivil(year, month, day) + kDaysFrom1601To1970;
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return static_cast<uint64_t>(seconds) * kTicksPerSecond;
}

ExpiryCheck CheckExpiry(std::string_view manifest, uint64_t nowTicks) {
    int lines = 0;
    std::optional<uint64_t> expires;
    ForEachLine(manifest, [&](std::string_view line) {
        if (line.substr(0, kExpiresPrefix.size()) != kExpiresPrefix) return;
        ++lines;
        expires = ParseUtcTimestamp(line.substr(kExpiresPrefix.size()));
    });
    // A manifest without an expiry line never expires.
    if (lines == 0) return ExpiryCheck::Valid;
    if (lines > 1 || !expires) return ExpiryCheck::Malformed;
    // The expiry instant itself still counts as valid.
    return nowTicks > *expires ? ExpiryCheck::Expired : ExpiryCheck::Valid;
}

bool StartsWithMarkedComment(std::string_view manifest) { return manifest.starts_with(kByteOrderMarkThenComment); }

std::optional<uint64_t> ReadManifestVersion(std::string_view manifest) {
    int lines = 0;
    bool readable = true;
    uint64_t version = 0;
    ForEachLine(manifest, [&](std::string_view line) {
        if (line.substr(0, kVersionPrefix.size()) != kVersionPrefix) return;
        ++lines;
        const std::string_view digits = line.substr(kVersionPrefix.size());
        readable = ParseDecimal(digits, version);
    });
    // No version line leaves version at 0, which is a result; only a repeated or unreadable line
    // gives none.
    if (lines > 1 || !readable) return std::nullopt;
    return version;
}

// Null when every entry has a hash, also for an empty list. The pointer is into entries and lasts
// only while that vector is unchanged.
const ManifestEntry* FirstEntryWithoutHash(const std::vector<ManifestEntry>& entries) {
    for (const ManifestEntry& entry : entries) {
        if (!entry.sha256) return &entry;
    }
    return nullptr;
}
