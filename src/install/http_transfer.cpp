#include "install/http_transfer.h"

#include "install/install_state.h"
#include "install/write_stage.h"
#include "shared/owners.h"

#include <shlobj.h>
#include <winhttp.h>

#include <cwchar>
#include <cwctype>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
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
// read whole: a hostile server must not slip a header past a check by making it long.
std::optional<std::wstring> QueryHeaderText(HINTERNET request, DWORD query) {
    DWORD length = 0;
    if (::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &length,
                              WINHTTP_NO_HEADER_INDEX)) {
        return std::wstring();
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    std::vector<wchar_t> value(length / sizeof(wchar_t) + 1);
    if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &length,
                               WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    return std::wstring(value.data(), length / sizeof(wchar_t));
}

// The Content-Encoding of a body we cannot use as it is (no Accept-Encoding is ever sent, and
// nothing here decodes), or nothing for an identity body.
std::optional<std::wstring> QueryForeignEncoding(HINTERNET request) {
    std::optional<std::wstring> coding = QueryHeaderText(request, WINHTTP_QUERY_CONTENT_ENCODING);
    if (!coding) return std::nullopt;
    while (!coding->empty() && std::iswspace(coding->back())) coding->pop_back();
    while (!coding->empty() && std::iswspace(coding->front())) coding->erase(0, 1);
    if (coding->empty() || _wcsicmp(coding->c_str(), L"identity") == 0) return std::nullopt;
    return coding;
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

std::wstring EscapeUrlPath(const std::wstring& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(length > 0 ? length : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), bytes.data(), length, nullptr,
                          nullptr);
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

void EnsureParentDirectory(const std::wstring& path) {
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) return;
    // An existing directory is fine; any other failure shows when the file cannot be created.
    ::SHCreateDirectoryExW(nullptr, path.substr(0, separator).c_str(), nullptr);
}

namespace {

// The three handles of one transfer, closed in reverse order of opening (members are destroyed
// last-declared first).
struct OpenedRequest {
    UniqueHInternet session;
    UniqueHInternet connection;
    UniqueHInternet request;
};

// Splits the URL and opens a fresh session, connection and request for it. No option is set on
// the session or the request: certificate, host-name and protocol checks stay at the platform's
// full defaults.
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

    opened.session.reset(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!opened.session) return false;
    ::WinHttpSetTimeouts(opened.session.get(), 15000, 15000, 20000, 30000);
    opened.connection.reset(::WinHttpConnect(opened.session.get(), hostName, parts.nPort, 0));
    if (!opened.connection) return false;
    const std::wstring target = EscapeUrlPath(std::wstring(urlPath) + extraInfo);
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    opened.request.reset(::WinHttpOpenRequest(opened.connection.get(), L"GET", target.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
    return static_cast<bool>(opened.request);
}

// Sends the request and accepts only a 200; anything else (206 and 304 included) leaves the
// target untouched.
bool CheckAnswer(HINTERNET request, BodyFraming& framing, FetchReport& report) {
    if (!::WinHttpSendRequest(request, L"Accept: */*\r\n", static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(request, nullptr)) {
        report.failure = FetchFailure::Network;
        return false;
    }
    if (QueryStatus(request) != 200) {
        report.failure = FetchFailure::Status;
        return false;
    }
    framing = QueryFraming(request);
    return true;
}

// Fills buffer from the body until it holds room bytes or the body ends. Each read asks for all
// the room left: a synchronous read waits for data, and only a successful read of 0 bytes is the
// end. Under Wine one read yields at most 16 KiB, so a full buffer gathers several reads before it
// is written at once; asking WinHttpQueryDataAvailable before each read would double the WinHTTP
// calls, and with them the wineserver round trips, per megabyte.
bool FillBuffer(HINTERNET request, char* buffer, DWORD room, DWORD& filled, bool& ended) {
    filled = 0;
    while (filled < room) {
        DWORD read = 0;
        if (!::WinHttpReadData(request, buffer + filled, room - filled, &read)) return false;
        if (read == 0) {
            ended = true;
            return true;
        }
        filled += read;
    }
    return true;
}

// WinHTTP reports a connection closed early as a normal end of data, so the count decides.
bool CheckLength(const BodyFraming& framing, unsigned long long received, FetchReport& report) {
    if (framing.contentLength && received < *framing.contentLength) {
        report.failure = FetchFailure::Cut;
        return false;
    }
    return true;
}

// How far a file body may run. With a hash the listed size always binds; without one only when
// the body announces no length of its own (a body with a Content-Length may differ from the list,
// and the next run finds it pending again).
std::optional<unsigned long long> BindingSize(const ExpectedBody& expected, const BodyFraming& framing) {
    if (expected.size < 0 || (!expected.sha256 && framing.contentLength)) return std::nullopt;
    return static_cast<unsigned long long>(expected.size);
}

// Reads a file body into buffers of at most kChunkSize bytes and gives each filled one to deliver.
// nextBuffer gives the buffer to fill, or null once the other side has failed: reading then stops,
// and the caller knows why. Reading stops one byte past a binding size: that byte is enough to
// know the body is too long.
template <typename NextBuffer, typename Deliver>
bool ReadFileBody(HINTERNET request, std::optional<unsigned long long> bound, NextBuffer nextBuffer, Deliver deliver,
                  unsigned long long& received, FetchReport& report) {
    const unsigned long long ceiling = bound ? *bound + 1 : ~0ULL;
    bool ended = false;
    while (!ended) {
        char* buffer = nextBuffer();
        if (!buffer) return true;
        const DWORD room = ceiling - received < kChunkSize ? static_cast<DWORD>(ceiling - received) : kChunkSize;
        DWORD filled = 0;
        if (!FillBuffer(request, buffer, room, filled, ended)) {
            report.failure = FetchFailure::Network;
            return false;
        }
        received += filled;
        if (received == ceiling) {
            report.failure = FetchFailure::TooLong;
            return false;
        }
        if (filled > 0 && !deliver(buffer, filled)) return false;
    }
    return true;
}

// What a body that ended must still show: its announced length, and a binding size.
bool CheckBodyEnd(const BodyFraming& framing, std::optional<unsigned long long> bound, unsigned long long received,
                  FetchReport& report) {
    if (!CheckLength(framing, received, report)) return false;
    if (bound && received < *bound) {
        report.failure = FetchFailure::Cut;  // a chunked body cut by a clean close ends "normally"
        return false;
    }
    return true;
}

// A body without a hash is written on the reading thread, one write per buffer. A write into the
// page cache costs far less than handing the buffer to another thread: on a busy machine every
// hand-over waits for the scheduler to run the other thread, and the transfer ran at less than half
// the speed of the same loop without the stage.
bool StreamPlainToFile(HINTERNET request, const BodyFraming& framing, std::optional<unsigned long long> bound,
                       HANDLE file, FetchReport& report) {
    const auto buffer = std::make_unique<char[]>(kChunkSize);
    unsigned long long received = 0;
    const auto writeAndCount = [file, &report](const char* data, DWORD size) {
        if (!WriteChunk(file, data, size, report)) return false;
        AddDownloadedBytes(size);  // only bytes that are on disk count as downloaded
        return true;
    };
    return ReadFileBody(request, bound, [&buffer] { return buffer.get(); }, writeAndCount, received, report) &&
           CheckBodyEnd(framing, bound, received, report);
}

// A hashed body goes through the writing stage: hashing it on the reading thread would cost the
// transfer about a third of its speed.
bool StreamHashedToFile(HINTERNET request, const BodyFraming& framing, std::optional<unsigned long long> bound,
                        const std::array<uint8_t, 32>& expectedHash, HANDLE file, FetchReport& report) {
    BodyHash hash;
    if (!hash.Open()) {
        hash.Report(report);
        return false;
    }
    WriteStage stage(file, &hash);
    WriteStageThread writer(stage);
    if (!writer) {
        report.failure = FetchFailure::LocalFile;
        report.failedCall = L"CreateThread";
        report.error = ::GetLastError();
        return false;
    }
    unsigned long long received = 0;
    const auto handOver = [&stage](const char*, DWORD size) {
        HandOver(stage, size);
        return true;
    };
    // On a failed read the stage owner stops the writer before the file is closed.
    if (!ReadFileBody(request, bound, [&stage] { return AcquireBuffer(stage); }, handOver, received, report)) {
        return false;
    }
    if (!writer.Finish()) {  // also when AcquireBuffer stopped the reading
        report = stage.failure;
        return false;
    }
    if (!CheckBodyEnd(framing, bound, received, report)) return false;
    std::array<uint8_t, 32> digest{};
    if (!hash.Finish(digest)) {
        hash.Report(report);
        return false;
    }
    if (digest != expectedHash) {
        report.failure = FetchFailure::HashMismatch;
        return false;
    }
    // The install record vouches for this file once it is in place: its bytes must be on the disk.
    return FlushToDisk(file, report);
}

bool StreamToFile(HINTERNET request, const BodyFraming& framing, const ExpectedBody& expected, HANDLE file,
                  FetchReport& report) {
    const std::optional<unsigned long long> bound = BindingSize(expected, framing);
    return expected.sha256 ? StreamHashedToFile(request, framing, bound, *expected.sha256, file, report)
                           : StreamPlainToFile(request, framing, bound, file, report);
}

// Free bytes for this user on the volume of the file's directory, or nothing when unknown.
std::optional<unsigned long long> FreeSpaceFor(const std::wstring& filePath) {
    const size_t separator = filePath.find_last_of(L"\\/");
    const std::wstring directory = separator == std::wstring::npos ? L"." : filePath.substr(0, separator + 1);
    ULARGE_INTEGER freeToCaller{};
    if (!::GetDiskFreeSpaceExW(directory.c_str(), &freeToCaller, nullptr, nullptr)) return std::nullopt;
    return freeToCaller.QuadPart;
}

// What an answer's headers already rule out for a file target, before the part file exists.
bool CheckAnnouncedLength(const BodyFraming& framing, const ExpectedBody& expected, const std::wstring& filePath,
                          FetchReport& report) {
    if (!framing.contentLength) return true;
    if (const auto bound = BindingSize(expected, framing)) {
        if (*framing.contentLength != *bound) {
            report.failure = *framing.contentLength > *bound ? FetchFailure::TooLong : FetchFailure::Cut;
            return false;
        }
    }
    // A body of one buffer or less can cost the volume one write at most, and a full disk fails
    // that write with the same "cannot write" text; asking the volume for every small file cost a
    // run of 2000 small files about a tenth of its speed.
    if (*framing.contentLength <= kChunkSize) return true;
    const std::optional<unsigned long long> freeBytes = FreeSpaceFor(filePath);
    if (freeBytes && *framing.contentLength > *freeBytes) {
        report.failure = FetchFailure::NoSpace;
        report.announced = *framing.contentLength;
        report.freeBytes = *freeBytes;
        return false;
    }
    return true;
}

// The memory target (when body is given) or nowhere; the body is read on this thread alone. With
// digest, the body's SHA-256 is taken chunk by chunk as it arrives, while the network is the
// slower side, so that whoever checks the body afterwards need not hash it again.
bool StreamToMemory(HINTERNET request, const BodyFraming& framing, size_t limit, std::string* body,
                    std::array<uint8_t, 32>* digest, FetchReport& report) {
    BodyHash hash;
    if (digest && !hash.Open()) {
        hash.Report(report);
        return false;
    }
    const auto buffer = std::make_unique<char[]>(kChunkSize);
    unsigned long long received = 0;
    bool ended = false;
    while (!ended) {
        DWORD filled = 0;
        if (!FillBuffer(request, buffer.get(), kChunkSize, filled, ended)) {
            report.failure = FetchFailure::Network;
            return false;
        }
        received += filled;
        if (body) {
            if (received > limit) {
                report.failure = FetchFailure::TooLarge;
                return false;
            }
            body->append(buffer.get(), filled);
        }
        if (digest && filled > 0 && !hash.Add(buffer.get(), filled)) {
            hash.Report(report);
            return false;
        }
    }
    if (!CheckLength(framing, received, report)) return false;
    if (digest && !hash.Finish(*digest)) {
        hash.Report(report);
        return false;
    }
    return true;
}

}  // namespace

bool HttpFetch(const std::wstring& url, const std::wstring& filePath, std::string* body,
               const ExpectedBody& expected, FetchReport* report) {
    FetchReport ignored;
    FetchReport& out = report ? *report : ignored;
    out = FetchReport{};
    OpenedRequest opened;
    if (!OpenRequest(url, opened)) {
        out.failure = FetchFailure::Network;
        return false;
    }
    BodyFraming framing;
    if (!CheckAnswer(opened.request.get(), framing, out)) return false;
    // No Accept-Encoding is sent and nothing here decodes: an encoded body is not the file.
    if (auto coding = QueryForeignEncoding(opened.request.get())) {
        out.failure = FetchFailure::Encoded;
        out.contentEncoding = std::move(*coding);
        return false;
    }
    const bool memoryTarget = filePath.empty() && body != nullptr;
    if (memoryTarget && framing.contentLength && *framing.contentLength > expected.memoryLimit) {
        out.failure = FetchFailure::TooLarge;
        return false;
    }

    if (body) body->clear();
    if (filePath.empty()) {
        std::array<uint8_t, 32>* digest = expected.digestMemoryBody ? &out.bodySha256 : nullptr;
        return StreamToMemory(opened.request.get(), framing, expected.memoryLimit, body, digest, out);
    }
    EnsureParentDirectory(filePath);
    if (!CheckAnnouncedLength(framing, expected, filePath, out)) return false;
    // No sharing: a second launcher on the same directory cannot write into this part file.
    UniqueFile file(::CreateFileW(filePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!file) {
        out.failure = FetchFailure::LocalFile;
        out.failedCall = L"CreateFileW";
        out.error = ::GetLastError();
        return false;
    }
    return StreamToFile(opened.request.get(), framing, expected, file.get(), out);
}
