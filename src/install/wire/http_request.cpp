#include "install/wire/http_request.h"

#include "shared/text.h"

#include <atomic>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <vector>

namespace {

constexpr wchar_t kUserAgent[] = L"Orvex-Launcher/1.0";

DWORD QueryStatus(HINTERNET request) {
    DWORD status = 0;
    DWORD length = sizeof(status);
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &status, &length, WINHTTP_NO_HEADER_INDEX);
    return status;
}

// A response header as text, or nothing when the response has none. A value of any length is
// read whole: a hostile server must not slip a header past a check by making it long. With index,
// the occurrence *index of a header that may come several times, and *index then names the next.
std::optional<std::wstring> QueryHeaderText(HINTERNET request, DWORD query, DWORD* index = WINHTTP_NO_HEADER_INDEX) {
    DWORD length = 0;
    DWORD sizeIndex = index ? *index : 0;  // the size query must not move *index on
    if (::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &length,
                              index ? &sizeIndex : WINHTTP_NO_HEADER_INDEX)) {
        if (index) *index = sizeIndex;
        return std::wstring();
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    std::vector<wchar_t> value(length / sizeof(wchar_t) + 1);
    if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &length, index)) {
        return std::nullopt;
    }
    return std::wstring(value.data(), length / sizeof(wchar_t));
}

}  // namespace

BodyFraming QueryFraming(HINTERNET request) {
    BodyFraming framing;
    if (const auto coding = QueryHeaderText(request, WINHTTP_QUERY_TRANSFER_ENCODING)) {
        framing.chunked = EqualIgnoringAsciiCase(*coding, L"chunked");
    }
    if (framing.chunked) return framing;  // a Content-Length beside chunked coding does not count
    if (const auto text = QueryHeaderText(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
        wchar_t* end = nullptr;
        const unsigned long long value = std::wcstoull(text->c_str(), &end, 10);
        if (end != text->c_str() && *end == L'\0') framing.contentLength = value;
    }
    return framing;
}

namespace {

// The process's session: opened by the first request that needs it (a failed open is tried again
// by the next), never closed, so it stays valid for a worker that is still in a transfer while the
// process ends. Two threads that race to open it keep one.
HINTERNET SharedSession() {
    static std::atomic<HINTERNET> shared{nullptr};
    if (const HINTERNET session = shared.load(std::memory_order_acquire)) return session;
    const HINTERNET opened = ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0);
    if (!opened) return nullptr;
    ::WinHttpSetTimeouts(opened, 15000, 15000, 20000, 30000);
    HINTERNET expected = nullptr;
    if (shared.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) return opened;
    ::WinHttpCloseHandle(opened);
    return expected;
}

}  // namespace

bool OpenRequest(const std::wstring& url, OpenedRequest& opened) {
    wchar_t hostName[256] = {};
    wchar_t urlPath[4096] = {};
    wchar_t extraInfo[4096] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostName;
    parts.dwHostNameLength = static_cast<DWORD>(std::size(hostName));
    parts.lpszUrlPath = urlPath;
    parts.dwUrlPathLength = static_cast<DWORD>(std::size(urlPath));
    // A '?' or '#' in a URL of ours is part of a file name, not a query or a fragment: the split
    // puts what follows it here, and it is joined back to the path.
    parts.lpszExtraInfo = extraInfo;
    parts.dwExtraInfoLength = static_cast<DWORD>(std::size(extraInfo));
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return false;

    const HINTERNET session = SharedSession();
    if (!session) return false;
    opened.connection.reset(::WinHttpConnect(session, hostName, parts.nPort, 0));
    if (!opened.connection) return false;
    const std::wstring target = EscapeUrlPath(std::wstring(urlPath) + extraInfo);
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    opened.request.reset(::WinHttpOpenRequest(opened.connection.get(), L"GET", target.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
    return static_cast<bool>(opened.request);
}

bool SendRequest(HINTERNET request, const RangeAsk* range, FetchReport& report) {
    const std::wstring headers = L"Accept: */*\r\n" + (range ? RangeHeaders(*range) : std::wstring());
    if (!::WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return FailCall(report, FetchFailure::Network, L"WinHttpSendRequest", ::GetLastError());
    }
    if (!::WinHttpReceiveResponse(request, nullptr)) {
        return FailCall(report, FetchFailure::Network, L"WinHttpReceiveResponse", ::GetLastError());
    }
    report.status = QueryStatus(request);
    return true;
}

bool CheckAnswer(HINTERNET request, BodyFraming& framing, FetchReport& report) {
    if (!SendRequest(request, nullptr, report)) return false;
    framing = QueryFraming(request);
    report.contentLength = framing.contentLength;
    if (report.status != 200) return Fail(report, FetchFailure::Status);
    return true;
}

std::optional<std::wstring> QueryContentRange(HINTERNET request) {
    return QueryHeaderText(request, WINHTTP_QUERY_CONTENT_RANGE);
}

std::wstring QueryValidator(HINTERNET request) {
    if (const auto etag = QueryHeaderText(request, WINHTTP_QUERY_ETAG)) {
        // A strong entity tag is a quoted string; "W/" marks a weak one.
        if (etag->size() >= 2 && etag->front() == L'"' && etag->back() == L'"') return *etag;
    }
    if (const auto modified = QueryHeaderText(request, WINHTTP_QUERY_LAST_MODIFIED)) {
        if (!modified->empty()) return *modified;
    }
    return std::wstring();
}

bool ContentRangeIsRest(const std::wstring& header, unsigned long long from, unsigned long long size) {
    if (from >= size) return false;
    std::wstring text = header;
    while (!text.empty() && std::iswspace(text.back())) text.pop_back();
    while (!text.empty() && std::iswspace(text.front())) text.erase(0, 1);
    constexpr size_t kUnitLength = 6;  // "bytes "
    if (text.size() < kUnitLength || !EqualIgnoringAsciiCase(text.substr(0, kUnitLength), L"bytes ")) return false;
    const std::wstring expected =
        std::to_wstring(from) + L"-" + std::to_wstring(size - 1) + L"/" + std::to_wstring(size);
    return text.substr(kUnitLength) == expected;
}

std::wstring RangeHeaders(const RangeAsk& range) {
    std::wstring lines = L"Range: bytes=" + std::to_wstring(range.from) + L"-\r\n";
    if (!range.ifRange.empty()) lines += L"If-Range: " + range.ifRange + L"\r\n";
    return lines;
}

bool IsRetryable(const FetchReport& report) {
    switch (report.reason) {
        case FetchFailure::Cut: return true;
        case FetchFailure::Status:
            return report.status == 408 || report.status == 429 || (report.status >= 500 && report.status <= 599);
        case FetchFailure::Network:
            // The network's own failures; TLS and certificate errors, a refused redirect and a URL
            // that cannot be split fail the same way on every try.
            switch (report.error) {
                case ERROR_WINHTTP_TIMEOUT:
                case ERROR_WINHTTP_NAME_NOT_RESOLVED:
                case ERROR_WINHTTP_CANNOT_CONNECT:
                case ERROR_WINHTTP_CONNECTION_ERROR:
                case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
                case ERROR_WINHTTP_RESEND_REQUEST:
                // Wine's WinHTTP hands on the socket's own error for a connection that breaks
                // mid-body: WSAENETUNREACH, WSAECONNABORTED, WSAECONNRESET, WSAETIMEDOUT,
                // WSAECONNREFUSED, WSAEHOSTUNREACH.
                case 10051:
                case 10053:
                case 10054:
                case 10060:
                case 10061:
                case 10065:
                // and, for a TLS record the connection's end cut in two, SEC_E_INCOMPLETE_MESSAGE.
                case 0x80090318UL:
                    return true;
                default: return false;
            }
        default: return false;
    }
}

std::optional<std::wstring> QueryForeignEncoding(HINTERNET request) {
    // Every Content-Encoding line counts: "identity" followed by "gzip" is a gzip body. Past a bound
    // the answer is refused as it stands, rather than read line by line for as long as it lasts.
    constexpr DWORD kMostLines = 64;
    for (DWORD index = 0;;) {
        if (index >= kMostLines) return std::wstring(L"(more than 64 lines)");
        const DWORD asked = index;
        std::optional<std::wstring> coding = QueryHeaderText(request, WINHTTP_QUERY_CONTENT_ENCODING, &index);
        if (!coding) return std::nullopt;  // no further line
        while (!coding->empty() && std::iswspace(coding->back())) coding->pop_back();
        while (!coding->empty() && std::iswspace(coding->front())) coding->erase(0, 1);
        if (!coding->empty() && !EqualIgnoringAsciiCase(*coding, L"identity")) return coding;
        if (index <= asked) index = asked + 1;  // never read one line twice, whatever the platform does with index
    }
}

std::wstring EscapeUrlPath(const std::wstring& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string bytes = EncodeUtf8(path);
    std::wstring out;
    out.reserve(bytes.size());
    for (const unsigned char byte : bytes) {
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~' || byte == '/';
        if (unreserved) {
            out += static_cast<wchar_t>(byte);
        } else {
            out += L'%';
            out += static_cast<wchar_t>(kHex[byte >> 4]);
            out += static_cast<wchar_t>(kHex[byte & 0x0F]);
        }
    }
    return out;
}
