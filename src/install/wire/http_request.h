#pragma once
// The request side of a fetch: the URL on the wire, the WinHTTP handles, the answer's status and
// the headers that say how its body is framed and coded. The body itself is http_transfer's.
#include "install/wire/fetch_types.h"
#include "shared/owners.h"

#include <optional>
#include <string>

// The handles of one transfer, closed in reverse order of opening (members are destroyed
// last-declared first). The session under them is the process's one (see OpenRequest).
struct OpenedRequest {
    UniqueHInternet connection;
    UniqueHInternet request;
};

// Splits the URL and opens a connection and request for it in the process's one WinHTTP session,
// made at the first request and kept until the process ends: WinHTTP keeps a server's connections
// within a session, so every fetch of a run reuses one connection where the server allows it (on
// Windows a session per fetch would pay a new TCP and TLS handshake each time). No option is set on
// the session or the request beyond its time-outs: certificate, host-name and protocol checks stay
// at the platform's full defaults. url is plain text: its path (with any '?' or '#' and what follows, which belong
// to a file name here) goes on the wire through EscapeUrlPath.
bool OpenRequest(const std::wstring& url, OpenedRequest& opened);

// How the body's end can be told apart from a cut. WinHTTP reports a connection that closes early
// as a normal end of data, so the count of received bytes has to be checked against this.
struct BodyFraming {
    bool chunked = false;
    std::optional<unsigned long long> contentLength;  // announced length of an unchunked body
};

// The rest of a body, asked for with "Range: bytes=<from>-" and, when there is a validator, with
// "If-Range: <validator>", so that a file changed on the server comes whole instead.
struct RangeAsk {
    unsigned long long from = 0;
    std::wstring ifRange;
};

// Sends the request (asking for the rest when range is given) and waits for the answer's head;
// the status goes to report.status. False when either call fails: Network, with the call and its
// error in the report.
bool SendRequest(HINTERNET request, const RangeAsk* range, FetchReport& report);

// Sends the request and accepts only a 200 (206 and 304 fail too), then reads its framing.
bool CheckAnswer(HINTERNET request, BodyFraming& framing, FetchReport& report);

// How the answer's body is framed (Transfer-Encoding, Content-Length read as a 64-bit number).
BodyFraming QueryFraming(HINTERNET request);

// The answer's Content-Range, or nothing when it has none.
std::optional<std::wstring> QueryContentRange(HINTERNET request);

// What a later request for the rest may send as If-Range: the answer's ETag when it is strong,
// else its Last-Modified date, else nothing (a weak ETag never goes into If-Range).
std::wstring QueryValidator(HINTERNET request);

// Whether a Content-Range says exactly "bytes <from>-<size - 1>/<size>": the rest of the listed
// file from the asked-for byte, and no other piece or length.
bool ContentRangeIsRest(const std::wstring& header, unsigned long long from, unsigned long long size);

// The Range header's line for a request of the rest, and the If-Range line when there is a validator.
std::wstring RangeHeaders(const RangeAsk& range);

// The first Content-Encoding of a body we cannot use as it is (no Accept-Encoding is ever sent,
// and nothing here decodes), looking at every Content-Encoding line, or nothing for an identity body.
std::optional<std::wstring> QueryForeignEncoding(HINTERNET request);

// The request target as it goes on the wire: every character outside RFC 3986's unreserved set
// and '/' as percent-escaped UTF-8 (the manifest's own encoding), so that the URL names exactly
// the listed file: "a b" -> "a%20b", "100%" -> "100%25", "what?" -> "what%3F".
std::wstring EscapeUrlPath(const std::wstring& path);
