#pragma once
// One blocking HTTP(S) GET per call, into memory (the manifest), straight into a file, or into a
// target of the caller's that takes the body as it streams (a delta applied on the way). The
// answer's head and the body's framing, bounds and counting are read here alone, for every target.
#include "install/wire/fetch_types.h"
#include "install/wire/http_request.h"
#include "shared/owners.h"

#include <functional>
#include <string>

// url is plain text, not escaped: its path (with any '?' or '#' and what follows, which belong to
// a file name here) goes on the wire through EscapeUrlPath.
// True when the server answered 200 and the whole body was delivered: into filePath when it is
// not empty (body, if given, is only emptied), else into *body when given, else read and dropped.
// Every chunk that reaches the file is added to *counter when one is given.
// A body that ends before its announced Content-Length fails, and so does an encoded one (gzip and
// the like: nothing asks for or decodes them). For a file target with a listed size (expected.size
// not negative), the body must be exactly that many bytes, whatever its framing: a Content-Length
// of another value fails before the file is made, and reading stops one byte past the size; with a
// hash, those bytes must also have that SHA-256. A file with a hash, or of more than one buffer
// (kChunkSize), that was delivered whole is flushed to the disk before HttpFetch returns.
// A memory target takes at most memory.limit bytes. No file is created and body is untouched
// unless the status is 200 with an identity body; a file is not created either when its
// announced length cannot fit on the volume (counting the bytes of the file it truncates as free)
// or already breaks expected. The part file is never written once HttpFetch has returned. The
// reason of a failure goes to *report when given, and so does a memory body's SHA-256 when
// memory.digest asks for it (taken while the body streams in).
bool HttpFetch(const std::wstring& url, const std::wstring& filePath, std::string* body,
               const ExpectedBody& expected = {}, FetchReport* report = nullptr,
               const MemoryBodyOptions& memory = {}, ByteCounter* counter = nullptr);

// GETs url into the part file at filePath as HttpFetch does, continuing the part file's first
// start.keep bytes (which *counter counts already) when the server sends exactly the rest: a 206
// of "bytes <keep>-<size - 1>/<size>" for a request of "Range: bytes=<keep>-" with If-Range when
// start has a validator. For a hashed body those kept bytes are hashed first, so the hash covers
// the whole file. A 200, or any answer but that 206 and a passing fault (see IsRetryable), brings
// the whole file from byte 0 instead, and the kept bytes are taken off *counter. A body that
// stops short at kPlatformBodyStop goes on by such requests into the same part file (a 200 then
// fails with RangesRefused). On every return *counter holds report.received more bytes than before
// the kept ones: the bytes of the body now in the part file, which a retry can continue.
bool FetchToFile(const std::wstring& url, const std::wstring& filePath, const ExpectedBody& expected,
                 const PartStart& start, ByteCounter* counter, FetchReport& report);

// Creates every missing directory above a file path (up to its last '\' or '/').
void EnsureParentDirectory(const std::wstring& path);

// Gives the next bytes of a body into buffer, at most room of them: false when the network failed,
// ended once the body is over.
using BodyReader = std::function<bool(char* buffer, DWORD room, DWORD& filled, bool& ended)>;

// A body target of the caller's own, fed chunk by chunk as the body arrives.
struct StreamTarget {
    // The listed size of the body, binding as a file's: reading stops one byte past it (TooLong),
    // and a body that ends short of it, or of its announced length, is Cut.
    unsigned long long size = 0;
    // Hears how the body is framed once the answer is a 200 with an identity body, before its first
    // byte; false ends the fetch there, with the report as open left it.
    std::function<bool(const BodyFraming& framing)> open;
    // Takes the next chunk; false stops reading, with the report as take left it.
    std::function<bool(const char* data, DWORD size)> take;
};

// GETs url into target: true when the server answered 200 with an identity body and the whole
// body went to target. Every byte received is added to *counter when one is given, as it arrives:
// progress counts what crosses the wire.
bool HttpFetch(const std::wstring& url, const StreamTarget& target, ByteCounter* counter, FetchReport& report);

// The part of the fetch above that reads the body, from any reader: a target's tests feed it bytes.
bool StreamBody(const BodyReader& read, const BodyFraming& framing, const StreamTarget& target, ByteCounter* counter,
                FetchReport& report);
