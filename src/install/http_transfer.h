#pragma once
// One blocking HTTP(S) GET per call, into memory (the manifest) or straight into a file.
#include <cstddef>
#include <string>

// The largest body the memory target accepts. The manifest is the only body held in memory; a
// server that sends more (or never stops) fails the fetch instead of exhausting the process.
inline constexpr size_t kMaxMemoryBody = size_t{64} * 1024 * 1024;

// True when the server answered 200 and the whole body was delivered: into filePath when it is
// not empty (body, if given, is only emptied), else into *body when given, else read and dropped.
// Every written chunk of a file target is added to InstallState's downloadedBytes.
// A body that ends before its announced Content-Length, or a chunked body whose last chunk never
// came, is a failure. No file is created and body is untouched unless the status is 200.
// A memory target's body longer than maxBody fails the fetch.
bool HttpFetch(const std::wstring& url, const std::wstring& filePath, std::string* body,
               size_t maxBody = kMaxMemoryBody);

// Creates every missing directory above a file path (up to its last '\' or '/').
void EnsureParentDirectory(const std::wstring& path);

// The request target as it goes on the wire: every character outside ASCII as percent-escaped
// UTF-8 (the manifest's own encoding); ASCII, including '%', '?' and '#', is left as it is.
std::wstring EscapeNonAscii(const std::wstring& target);
