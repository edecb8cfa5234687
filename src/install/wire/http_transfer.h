#pragma once
// One blocking HTTP(S) GET per call, into memory (the manifest) or straight into a file.
#include "install/wire/fetch_types.h"
#include "shared/owners.h"

#include <string>

// url is plain text, not escaped: its path (with any '?' or '#' and what follows, which belong to
// a file name here) goes on the wire through EscapeUrlPath.
// True when the server answered 200 and the whole body was delivered: into filePath when it is
// not empty (body, if given, is only emptied), else into *body when given, else read and dropped.
// Every chunk that reaches the file is added to InstallState's downloadedBytes.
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
               const MemoryBodyOptions& memory = {});

// Creates every missing directory above a file path (up to its last '\' or '/').
void EnsureParentDirectory(const std::wstring& path);

// Fills buffer from a request's body until it holds room bytes or the body ends (ended, after a
// successful read of 0 bytes). False when a read fails.
bool FillBuffer(HINTERNET request, char* buffer, DWORD room, DWORD& filled, bool& ended);
