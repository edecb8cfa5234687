#include "install/wire/http_request.h"

#include <gtest/gtest.h>

#include <winhttp.h>

namespace {

// The request target names exactly the listed file: only RFC 3986's unreserved characters and
// '/' go out as they are; everything else, '%' included, as percent-escaped UTF-8.
TEST(EscapeUrlPath, EverythingButUnreservedAndSlash) {
    struct Case { const wchar_t* in; const wchar_t* out; };
    const Case cases[] = {
        {L"/downloads/Orvex/bin/x-1_2.~3.dll", L"/downloads/Orvex/bin/x-1_2.~3.dll"},
        {L"/maps/\u0413\u043E\u0440\u043E\u0434.map", L"/maps/%D0%93%D0%BE%D1%80%D0%BE%D0%B4.map"},
        {L"/a b.txt", L"/a%20b.txt"},
        {L"/x#y.txt", L"/x%23y.txt"},
        {L"/a%20b.txt", L"/a%2520b.txt"},
        {L"/100%.txt", L"/100%25.txt"},
        {L"/what?.txt", L"/what%3F.txt"},
        {L"/a\\b", L"/a%5Cb"},
        {L"/;&+=,'!$()*@[]:|", L"/%3B%26%2B%3D%2C%27%21%24%28%29%2A%40%5B%5D%3A%7C"},
        {L"/\U0001F3AE", L"/%F0%9F%8E%AE"},
        {L"/\u00e9x\u00e9", L"/%C3%A9x%C3%A9"},
        {L"/lone\xD800.bin", L"/lone%EF%BF%BD.bin"},
        {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeUrlPath(c.in), c.out) << c.in;
}

// Only the rest of the listed file, from the asked-for byte, continues a part file.
TEST(ContentRangeIsRest, ExactlyTheRestOfTheListedSize) {
    struct Case { const wchar_t* header; unsigned long long from; unsigned long long size; bool rest; };
    const Case cases[] = {
        {L"bytes 100-999/1000", 100, 1000, true},
        {L"  BYTES 100-999/1000 ", 100, 1000, true},
        {L"bytes 101-999/1000", 100, 1000, false},    // starts late: a hole in the file
        {L"bytes 99-999/1000", 100, 1000, false},     // starts early: a byte twice
        {L"bytes 100-998/1000", 100, 1000, false},    // not to the end
        {L"bytes 100-999/*", 100, 1000, false},       // length unknown
        {L"bytes 100-1000/1001", 100, 1000, false},   // another file's length
        {L"bytes 100-999/1000, 0-1", 100, 1000, false},
        {L"items 100-999/1000", 100, 1000, false},
        {L"bytes 0-999/1000", 0, 1000, true},
        {L"bytes 1000-999/1000", 1000, 1000, false},  // nothing left to ask for
        {L"bytes 2147483647-2684354559/2684354560", 2147483647ULL, 2684354560ULL, true},
        {L"", 100, 1000, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ContentRangeIsRest(c.header, c.from, c.size), c.rest) << c.header;
}

TEST(RangeHeaders, IfRangeOnlyWithAValidator) {
    EXPECT_EQ(RangeHeaders(RangeAsk{4096, L"\"abc\""}), L"Range: bytes=4096-\r\nIf-Range: \"abc\"\r\n");
    EXPECT_EQ(RangeHeaders(RangeAsk{3000000000ULL, L""}), L"Range: bytes=3000000000-\r\n");
}

// Which failures earn a retry: the network's passing faults and the statuses that say "later".
TEST(IsRetryable, PassingFaultsOnly) {
    struct Case { FetchFailure reason; unsigned long status; unsigned long error; bool retry; };
    const Case cases[] = {
        {FetchFailure::Cut, 200, 0, true},
        {FetchFailure::Status, 500, 0, true},
        {FetchFailure::Status, 503, 0, true},
        {FetchFailure::Status, 599, 0, true},
        {FetchFailure::Status, 408, 0, true},
        {FetchFailure::Status, 429, 0, true},
        {FetchFailure::Status, 404, 0, false},
        {FetchFailure::Status, 403, 0, false},
        {FetchFailure::Status, 416, 0, false},
        {FetchFailure::Status, 206, 0, false},
        {FetchFailure::Status, 304, 0, false},
        {FetchFailure::Network, 0, ERROR_WINHTTP_CANNOT_CONNECT, true},
        {FetchFailure::Network, 0, ERROR_WINHTTP_CONNECTION_ERROR, true},
        {FetchFailure::Network, 0, ERROR_WINHTTP_TIMEOUT, true},
        {FetchFailure::Network, 0, 10054, true},  // a reset as Wine reports it mid-body
        {FetchFailure::Network, 0, ERROR_WINHTTP_SECURE_FAILURE, false},
        {FetchFailure::Network, 0, ERROR_WINHTTP_REDIRECT_FAILED, false},
        {FetchFailure::Network, 0, 0, false},  // the URL or the handles, not the network
        {FetchFailure::HashMismatch, 200, 0, false},
        {FetchFailure::WrongLength, 200, 0, false},
        {FetchFailure::TooLong, 200, 0, false},
        {FetchFailure::LocalFile, 200, ERROR_DISK_FULL, false},
        {FetchFailure::RangesRefused, 200, 0, false},
    };
    for (const Case& c : cases) {
        FetchReport report;
        report.reason = c.reason;
        report.status = c.status;
        report.error = c.error;
        EXPECT_EQ(IsRetryable(report), c.retry) << static_cast<int>(c.reason) << " " << c.status << " " << c.error;
    }
}

}  // namespace
