#include "install/http_transfer.h"

#include "install/install_state.h"
#include "owners.h"

#include <shlobj.h>
#include <winhttp.h>

#include <cwchar>
#include <iterator>
#include <memory>
#include <optional>

namespace {

constexpr wchar_t kUserAgent[] = L"Orvex-Launcher/1.0";
constexpr DWORD kReadBufferSize = 0x10000;

DWORD QueryStatus(HINTERNET request) {
    DWORD status = 0;
    DWORD length = sizeof(status);
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &status, &length, WINHTTP_NO_HEADER_INDEX);
    return status;
}

// A response header as text, or nothing when the response has none.
std::optional<std::wstring> QueryHeaderText(HINTERNET request, DWORD query) {
    wchar_t value[128] = {};
    DWORD length = sizeof(value);
    if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value, &length,
                               WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    return std::wstring(value, length / sizeof(wchar_t));
}

// How the body's end can be told apart from a cut. WinHTTP reports a connection that closes early
// as a normal end of data, so the count of received bytes has to be checked here.
struct BodyFraming {
    bool chunked = false;
    std::optional<unsigned long long> contentLength;  // announced length of an unchunked body
};

BodyFraming QueryFraming(HINTERNET request) {
    BodyFraming framing;
    if (const auto coding = QueryHeaderText(request, WINHTTP_QUERY_TRANSFER_ENCODING)) {
        framing.chunked = _wcsicmp(coding->c_str(), L"chunked") == 0;
    }
    if (framing.chunked) return framing;  // a Content-Length beside chunked coding does not count
    if (const auto text = QueryHeaderText(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
        wchar_t* end = nullptr;
        const unsigned long long value = std::wcstoull(text->c_str(), &end, 10);
        if (end != text->c_str() && *end == L'\0') framing.contentLength = value;
    }
    return framing;
}

}  // namespace

std::wstring EscapeNonAscii(const std::wstring& target) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::wstring out;
    out.reserve(target.size());
    size_t i = 0;
    while (i < target.size()) {
        if (target[i] < 0x80) {
            out += target[i++];
            continue;
        }
        size_t end = i;
        while (end < target.size() && target[end] >= 0x80) ++end;
        const int units = static_cast<int>(end - i);
        const int length = ::WideCharToMultiByte(CP_UTF8, 0, target.data() + i, units, nullptr, 0, nullptr, nullptr);
        std::string bytes(static_cast<size_t>(length > 0 ? length : 0), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, target.data() + i, units, bytes.data(), length, nullptr, nullptr);
        for (unsigned char byte : bytes) {
            out += L'%';
            out += static_cast<wchar_t>(kHex[byte >> 4]);
            out += static_cast<wchar_t>(kHex[byte & 0x0F]);
        }
        i = end;
    }
    return out;
}

void EnsureParentDirectory(const std::wstring& path) {
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) return;
    // An existing directory is fine; any other failure shows when the file cannot be created.
    ::SHCreateDirectoryExW(nullptr, path.substr(0, separator).c_str(), nullptr);
}

bool HttpFetch(const std::wstring& url, const std::wstring& filePath, std::string* body, size_t maxBody) {
    wchar_t hostName[256] = {};
    wchar_t urlPath[4096] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostName;
    parts.dwHostNameLength = static_cast<DWORD>(std::size(hostName));
    parts.lpszUrlPath = urlPath;
    parts.dwUrlPathLength = static_cast<DWORD>(std::size(urlPath));
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return false;

    // No option is set on the session or the request: certificate, host-name and protocol checks
    // stay at the platform's full defaults.
    UniqueHInternet session(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                          WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return false;
    ::WinHttpSetTimeouts(session.get(), 15000, 15000, 20000, 30000);
    UniqueHInternet connection(::WinHttpConnect(session.get(), hostName, parts.nPort, 0));
    if (!connection) return false;
    const std::wstring target = EscapeNonAscii(urlPath);
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    UniqueHInternet request(::WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr,
                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
    if (!request) return false;

    if (!::WinHttpSendRequest(request.get(), L"Accept: */*\r\n", static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0,
                              0, 0)) {
        return false;
    }
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) return false;
    // Anything but 200 (206 and 304 included) leaves the target untouched.
    if (QueryStatus(request.get()) != 200) return false;
    const BodyFraming framing = QueryFraming(request.get());
    const bool memoryTarget = filePath.empty() && body != nullptr;
    if (memoryTarget && framing.contentLength && *framing.contentLength > maxBody) return false;

    if (body) body->clear();
    UniqueFile file;
    if (!filePath.empty()) {
        EnsureParentDirectory(filePath);
        // No sharing: a second launcher on the same directory cannot write into this part file.
        file.reset(::CreateFileW(filePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
        if (!file) return false;
    }

    const auto buffer = std::make_unique<char[]>(kReadBufferSize);
    unsigned long long received = 0;
    for (;;) {
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request.get(), &available)) return false;
        if (available == 0) break;
        DWORD read = 0;
        if (!::WinHttpReadData(request.get(), buffer.get(), available < kReadBufferSize ? available : kReadBufferSize,
                               &read)) {
            return false;
        }
        if (read == 0) break;
        received += read;
        if (file) {
            DWORD written = 0;
            if (!::WriteFile(file.get(), buffer.get(), read, &written, nullptr) || written != read) return false;
            AddDownloadedBytes(read);
        } else if (memoryTarget) {
            if (received > maxBody) return false;
            body->append(buffer.get(), read);
        }
    }
    if (framing.contentLength && received < *framing.contentLength) return false;
    return true;
}
