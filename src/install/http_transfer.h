#pragma once
// One blocking HTTP(S) GET per call, into memory (the manifest) or straight into a file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The largest body the memory target accepts. The manifest is the only body held in memory; a
// server that sends more (or never stops) fails the fetch instead of exhausting the process.
inline constexpr size_t kMaxMemoryBody = size_t{64} * 1024 * 1024;

// What the manifest says of a file's body, checked while it streams.
struct ExpectedBody {
    int64_t size = -1;                   // the listed size; negative when nothing is listed
    std::optional<std::array<uint8_t, 32>> sha256;  // when present, the body must be exactly size bytes with this hash
    size_t memoryLimit = kMaxMemoryBody;  // a memory target's largest body: more fails the fetch
    bool digestMemoryBody = false;        // a memory target's SHA-256 goes to FetchReport's bodySha256
};

// Why a fetch failed. The caller turns it into the user's text and the log line.
enum class FetchFailure {
    None,
    Network,       // the URL, the connection, TLS, the request or a read of the body failed
    Status,        // an answer other than 200
    Encoded,       // a 200 whose Content-Encoding is not identity
    TooLarge,      // a memory body over kMaxMemoryBody
    Cut,           // the body ended before its announced length, or before the listed size where that binds
    TooLong,       // the body went past the listed size where that binds
    HashMismatch,  // the body has the listed size but another SHA-256
    NoSpace,       // the announced length is more than the target volume has free
    LocalFile,     // the file could not be created or written; failedCall and error say how
    Hashing,       // BCrypt could not hash the body; failedCall and error (its NTSTATUS) say how
};

struct FetchReport {
    FetchFailure failure = FetchFailure::None;
    const wchar_t* failedCall = L"";     // LocalFile, Hashing: the platform call that failed
    unsigned long error = 0;             // LocalFile, Hashing: its error code
    unsigned long long announced = 0;    // NoSpace: the Content-Length
    unsigned long long freeBytes = 0;    // NoSpace: what the volume has free for this user
    std::wstring contentEncoding;        // Encoded: the header's value
    std::array<uint8_t, 32> bodySha256{};  // a delivered memory body's SHA-256, when digestMemoryBody asked
};

// url is plain text, not escaped: its path (with any '?' or '#' and what follows, which belong to
// a file name here) goes on the wire through EscapeUrlPath.
// True when the server answered 200 and the whole body was delivered: into filePath when it is
// not empty (body, if given, is only emptied), else into *body when given, else read and dropped.
// Every chunk that reaches the file is added to InstallState's downloadedBytes.
// A body that ends before its announced Content-Length fails, and so does an encoded one (gzip and
// the like: nothing asks for or decodes them). For a file target, expected binds:
//  - with a hash, the body must be exactly expected.size bytes with that SHA-256; reading stops at
//    one byte past the size;
//  - without one, a body that announces no length must end exactly at expected.size (it is cut
//    off one byte past it); a body with a Content-Length may have another length.
// No file is created and body is untouched unless the status is 200 with an identity body; a
// file is not created either when its announced length cannot fit on the volume or already
// breaks expected. The part file is never written once HttpFetch has returned. The reason of a
// failure goes to *report when given, and so does a memory body's SHA-256 when
// expected.digestMemoryBody asks for it (taken while the body streams in).
bool HttpFetch(const std::wstring& url, const std::wstring& filePath, std::string* body,
               const ExpectedBody& expected = {}, FetchReport* report = nullptr);

// Creates every missing directory above a file path (up to its last '\' or '/').
void EnsureParentDirectory(const std::wstring& path);

// The request target as it goes on the wire: every character outside RFC 3986's unreserved set
// and '/' as percent-escaped UTF-8 (the manifest's own encoding), so that the URL names exactly
// the listed file: "a b" -> "a%20b", "100%" -> "100%25", "what?" -> "what%3F".
std::wstring EscapeUrlPath(const std::wstring& path);
