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

using Sha256Digest = std::array<uint8_t, 32>;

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
};

struct FetchReport {
    FetchFailure failure = FetchFailure::None;
    const wchar_t* failedCall = L"";     // LocalFile: the platform call that failed
    unsigned long error = 0;             // LocalFile: its error code
    unsigned long long announced = 0;    // NoSpace: the Content-Length
    unsigned long long freeBytes = 0;    // NoSpace: what the volume has free for this user
    std::wstring contentEncoding;        // Encoded: the header's value
};

// True when the server answered 200 and the whole body was delivered: into filePath when it is
// not empty (body, if given, is only emptied), else into *body when given, else read and dropped.
// Every chunk that reaches the file is added to InstallState's downloadedBytes.
// A body that ends before its announced Content-Length, or a chunked body whose last chunk never
// came, is a failure.
// No file is created and body is untouched unless the status is 200. The reason of a failure goes
// to *report when given.
bool HttpFetch(const std::wstring& url, const std::wstring& filePath, std::string* body,
               FetchReport* report = nullptr);

// Creates every missing directory above a file path (up to its last '\' or '/').
void EnsureParentDirectory(const std::wstring& path);

// The request target as it goes on the wire: every character outside ASCII as percent-escaped
// UTF-8 (the manifest's own encoding); ASCII, including '%', '?' and '#', is left as it is.
std::wstring EscapeNonAscii(const std::wstring& target);
