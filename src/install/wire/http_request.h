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

// Sends the request and accepts only a 200 (206 and 304 fail too), then reads its framing.
bool CheckAnswer(HINTERNET request, BodyFraming& framing, FetchReport& report);

// The first Content-Encoding of a body we cannot use as it is (no Accept-Encoding is ever sent,
// and nothing here decodes), looking at every Content-Encoding line, or nothing for an identity body.
std::optional<std::wstring> QueryForeignEncoding(HINTERNET request);

// The request target as it goes on the wire: every character outside RFC 3986's unreserved set
// and '/' as percent-escaped UTF-8 (the manifest's own encoding), so that the URL names exactly
// the listed file: "a b" -> "a%20b", "100%" -> "100%25", "what?" -> "what%3F".
std::wstring EscapeUrlPath(const std::wstring& path);
