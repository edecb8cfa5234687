#pragma once
// The words of one fetch: what the manifest expects of a file's body, what a memory target may
// hold, and why a fetch failed. No platform header: every room that asks for a fetch reads this.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

inline constexpr unsigned long kChunkSize = 0x10000;  // one read buffer, one write, one step of a ByteCounter

// A running count of bytes that a fetch is handed and adds to as they arrive or reach the disk: the
// run's progress, which the window reads.
using ByteCounter = std::atomic<int64_t>;

// The largest body the memory target accepts. The manifest is the only body held in memory; a
// server that sends more (or never stops) fails the fetch instead of exhausting the process.
inline constexpr size_t kMaxMemoryBody = size_t{64} * 1024 * 1024;

// What the manifest says of a file's body, checked while it streams.
struct ExpectedBody {
    int64_t size = -1;                              // the listed size; negative when nothing is listed
    std::optional<std::array<uint8_t, 32>> sha256;  // when present, the body must be exactly size bytes with this hash
};

// How a body fetched into memory is taken in.
struct MemoryBodyOptions {
    size_t limit = kMaxMemoryBody;  // the largest body: more fails the fetch
    bool digest = false;            // the body's SHA-256 goes to FetchReport's bodySha256
};

// Why a fetch failed. The caller turns it into the user's text and the log line.
enum class FetchFailure {
    None,
    Network,       // the URL, the connection, TLS, the request or a read of the body failed
    Status,        // an answer other than 200 (or an accepted 206 to a request for the rest)
    Encoded,       // a 200 whose Content-Encoding is not identity
    TooLarge,      // a memory body over its limit
    Cut,           // the body ended before its announced length, or before the listed size where that binds
    TooLong,       // the body went past the listed size where that binds
    HashMismatch,  // the body has the listed size but another SHA-256
    NoSpace,       // the announced length is more than the target volume has free
    LocalFile,     // the file could not be created or written; failedCall and error say how
    Hashing,       // BCrypt could not hash the body; failedCall and error (its NTSTATUS) say how
    WrongLength,   // the announced length contradicts the listed size: announced says it
    RangesRefused, // the body stopped where the platform stops one body, and the server would not send the rest
};

// Where one body stops under Wine's WinHTTP, whatever its length: 2^31 - 1 bytes. A longer file
// goes on by a request for the rest from there (Windows has no such bound).
inline constexpr unsigned long long kPlatformBodyStop = 2147483647ULL;

// Where a file fetch starts: the bytes already in the part file that it keeps and the validator
// that makes the request for the rest conditional. With keep 0 the part file is made afresh.
struct PartStart {
    unsigned long long keep = 0;  // the first bytes of the part file, which the body continues
    std::wstring ifRange;         // a strong ETag or a Last-Modified date for If-Range; empty: none
    // Hears the validator of the answer the body will come from, once it is accepted and before
    // the part file is touched: whoever keeps part files across runs writes it down here.
    std::function<void(const std::wstring& validator)> answered;
};

// What one fetch left to say besides true or false.
struct FetchReport {
    FetchFailure reason = FetchFailure::None;
    const wchar_t* failedCall = L"";     // LocalFile, Hashing, Network: the platform call that failed
    unsigned long error = 0;             // LocalFile, Hashing, Network: its error code
    unsigned long long announced = 0;    // NoSpace, WrongLength: the Content-Length
    unsigned long status = 0;            // the last answer's HTTP status, 0 when none came
    std::optional<unsigned long long> contentLength;  // the last answer's Content-Length
    unsigned long long received = 0;     // a file target: the bytes of the body in the part file
    // The validator the answer gave for a later request of the rest: its strong ETag, else its
    // Last-Modified date (a weak ETag can never make a range conditional); empty when it gave none.
    std::wstring validator;
    unsigned long long freeBytes = 0;    // NoSpace: what the volume has free for this user
    std::wstring contentEncoding;        // Encoded: the header's value
    std::array<uint8_t, 32> bodySha256{};  // a delivered memory body's SHA-256, when its options asked
    bool lengthAnnounced = false;        // the answer carried a Content-Length: a body delivered has met it
};

// Whether a failed fetch is worth trying again a little later: the network failed on the way
// (connection refused or reset, a name not resolved, a time-out, a body closed early) or the server
// said so (5xx, 408, 429). Never a TLS or certificate failure, another status, a body of the wrong
// length or hash, an announced length that contradicts the listed size, nor a local failure.
bool IsRetryable(const FetchReport& report);

// The one way a fetch fails: the reason goes into the report, and the caller returns the false.
inline bool Fail(FetchReport& report, FetchFailure reason) {
    report.reason = reason;
    return false;
}

// The same for a failed platform call, with its error (or status) code.
inline bool FailCall(FetchReport& report, FetchFailure reason, const wchar_t* call, unsigned long error) {
    report.failedCall = call;
    report.error = error;
    return Fail(report, reason);
}
