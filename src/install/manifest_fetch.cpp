#include "install/manifest_fetch.h"

#include "app/log.h"
#include "install/formats/manifest_keys.h"
#include "install/formats/manifest_signature.h"
#include "install/download_retry.h"
#include "install/formats/manifest_trust.h"
#include "install/wire/http_transfer.h"

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace {

constexpr wchar_t kManifestName[] = L"manifest.txt";
constexpr wchar_t kSignatureName[] = L"manifest.txt.sig";
// Room to tell a signature file of the wrong size from a missing one, and no more.
constexpr size_t kSignatureFetchLimit = 1024;

uint64_t NowTicks() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// With keys built in, the manifest counts only when one of them signed its exact bytes (whose
// SHA-256 is manifestDigest) and it has not expired. Returns the log line that says why it does
// not count, or none when it counts.
std::optional<std::wstring> CheckSignedManifest(const std::wstring& baseUrl, const std::string& manifest,
                                                const std::array<uint8_t, 32>& manifestDigest,
                                                std::span<const std::string_view> keyTexts) {
    std::string signature;
    MemoryBodyOptions signatureBody;
    signatureBody.limit = kSignatureFetchLimit;
    FetchReport report;
    const auto fetchSignature = [&](FetchReport& out) {
        return HttpFetch(baseUrl + kSignatureName, L"", &signature, {}, &out, signatureBody);
    };
    if (!FetchWithRetries(kSignatureName, fetchSignature, report)) {
        // One that is there but too large to be a signature is a wrong one, not a missing one.
        return report.reason == FetchFailure::TooLarge ? L"manifest signature malformed" : L"manifest signature missing";
    }
    if (ManifestSignatureCount(signature.size()) == 0) return L"manifest signature malformed";
    std::vector<ManifestPublicKey> keys;
    for (std::string_view text : keyTexts) {
        // Configure checked every key; one that still does not parse can verify nothing.
        if (const std::optional<ManifestPublicKey> key = ParsePublicKeyHex(text)) keys.push_back(*key);
    }
    if (!VerifyManifestDigest(manifestDigest, signature, keys)) return L"manifest signature invalid";
    if (StartsWithMarkedComment(manifest)) return L"manifest expires malformed";
    switch (CheckExpiry(manifest, NowTicks())) {
        case ExpiryCheck::Malformed: return L"manifest expires malformed";
        case ExpiryCheck::Expired: return L"manifest expired";
        case ExpiryCheck::Valid: break;
    }
    return std::nullopt;
}

}  // namespace

std::wstring RefuseManifest(const std::wstring& logLine) {
    WriteLog(L"%s", logLine.c_str());
    return kErrorManifest;
}

RunError FetchManifest(const std::wstring& baseUrl, std::vector<ManifestEntry>& entries, ManifestFacts& facts) {
    const std::span<const std::string_view> keys = BuiltInManifestKeys();
    std::string manifestBody;
    // A keyed build checks the signature of the manifest's SHA-256, taken while it streams in.
    MemoryBodyOptions manifestOptions;
    manifestOptions.digest = !keys.empty();
    FetchReport report;
    const auto fetchManifest = [&](FetchReport& out) {
        return HttpFetch(baseUrl + kManifestName, L"", &manifestBody, {}, &out, manifestOptions);
    };
    if (!FetchWithRetries(kManifestName, fetchManifest, report) || manifestBody.empty()) {
        WriteLog(L"manifest fetch failed");
        return kErrorManifest;
    }
    if (!keys.empty()) {
        if (const std::optional<std::wstring> problem =
                CheckSignedManifest(baseUrl, manifestBody, report.bodySha256, keys)) {
            return RefuseManifest(*problem);
        }
    }
    facts.version = ReadManifestVersion(manifestBody);
    if (!keys.empty() && !facts.version) return RefuseManifest(L"manifest version malformed");
    facts.endProven = !keys.empty() || report.lengthAnnounced;
    const size_t count = CountManifestEntries(manifestBody);
    if (count > kMostManifestEntries) {
        WriteLog(L"manifest too many entries, more than %zu", kMostManifestEntries);
        return kErrorManifest;
    }
    entries.reserve(count);
    if (!ParseManifest(manifestBody, entries)) return kErrorEmptyList;
    // A signed manifest vouches for the files only through their hashes.
    if (const ManifestEntry* unhashed = keys.empty() ? nullptr : FirstEntryWithoutHash(entries)) {
        return RefuseManifest(L"manifest entry without hash " + unhashed->path);
    }
    return std::nullopt;
}

RunError AcceptVersion(const ManifestFacts& facts, InstallRecord& record, bool& removalAllowed) {
    removalAllowed = false;
    const bool keyed = !BuiltInManifestKeys().empty();
    if (!facts.version || *facts.version < record.manifestVersion()) {
        if (keyed) {
            return RefuseManifest(L"manifest rollback " + std::to_wstring(facts.version.value_or(0)) + L" < " +
                                  std::to_wstring(record.manifestVersion()));
        }
        return std::nullopt;
    }
    record.SetManifestVersion(*facts.version);
    removalAllowed = facts.endProven;
    return std::nullopt;
}
