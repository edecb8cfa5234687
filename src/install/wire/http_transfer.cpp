#include "install/wire/http_transfer.h"

#include "install/wire/body_hash.h"
#include "install/wire/disk_flush.h"
#include "install/wire/http_request.h"
#include "install/wire/write_stage.h"
#include "shared/text.h"
#include "shared/owners.h"

#include <shlobj.h>
#include <winhttp.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace {
// The largest file body that is moved into place without a flush to the disk first: one buffer.
constexpr unsigned long long kLargestUnflushedBody = kChunkSize;
}  // namespace

void EnsureParentDirectory(const std::wstring& path) {
    // An existing directory is fine; any other failure shows when the file cannot be created.
    ::SHCreateDirectoryExW(nullptr, ParentFolder(path).c_str(), nullptr);
}

namespace {

// Each read asks for all the room left: a synchronous read waits for data, and only a successful
// read of 0 bytes is the end. Under Wine one read yields at most 16 KiB, so a full buffer gathers
// several reads before it is written at once; asking WinHttpQueryDataAvailable before each read
// would double the WinHTTP calls, and with them the wineserver round trips, per megabyte.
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

// The request's body, as every body loop reads it.
BodyReader RequestReader(HINTERNET request) {
    return [request](char* buffer, DWORD room, DWORD& filled, bool& ended) {
        return FillBuffer(request, buffer, room, filled, ended);
    };
}

// A hash whose platform call failed fails the fetch with that call and its status.
bool FailHash(FetchReport& report, const BodyHash& hash) {
    return FailCall(report, FetchFailure::Hashing, hash.failedCall(), hash.status());
}

// WinHTTP reports a connection closed early as a normal end of data, so the count decides.
bool CheckLength(const BodyFraming& framing, unsigned long long received, FetchReport& report) {
    if (framing.contentLength && received < *framing.contentLength) return Fail(report, FetchFailure::Cut);
    return true;
}

// How far a file body may run: the listed size, whatever the framing and with a hash or without.
// A body of another size would be placed, found pending at every start and fetched again, and a
// server that announces a length has no say over how much of the disk it fills.
std::optional<unsigned long long> BindingSize(const ExpectedBody& expected) {
    if (expected.size < 0) return std::nullopt;
    return static_cast<unsigned long long>(expected.size);
}

// The one body loop, whatever the target: reads into buffers of at most kChunkSize bytes and gives
// each filled one to deliver (false stops reading: deliver has said why in the report). nextBuffer
// gives the buffer to fill, or null once the other side has failed: reading then stops, and the
// caller knows why. Reading stops one byte past a bound: that byte is enough to know the body is too
// long. onWire, when given, counts every byte read, as it arrives.
template <typename NextBuffer, typename Deliver>
bool ReadBody(const BodyReader& read, std::optional<unsigned long long> bound, NextBuffer nextBuffer, Deliver deliver,
              unsigned long long& received, ByteCounter* onWire, FetchReport& report) {
    const unsigned long long ceiling = bound ? *bound + 1 : ~0ULL;
    bool ended = false;
    while (!ended) {
        char* buffer = nextBuffer();
        if (!buffer) return true;
        const DWORD room = ceiling - received < kChunkSize ? static_cast<DWORD>(ceiling - received) : kChunkSize;
        DWORD filled = 0;
        if (!read(buffer, room, filled, ended)) {
            return FailCall(report, FetchFailure::Network, L"WinHttpReadData", ::GetLastError());
        }
        received += filled;
        if (onWire) onWire->fetch_add(filled);
        if (received == ceiling) return Fail(report, FetchFailure::TooLong);
        if (filled > 0 && !deliver(buffer, filled)) return false;
    }
    return true;
}

// What a body that ended must still show: its announced length, and a binding size.
bool CheckBodyEnd(const BodyFraming& framing, std::optional<unsigned long long> bound, unsigned long long received,
                  FetchReport& report) {
    if (!CheckLength(framing, received, report)) return false;
    // A chunked body cut by a clean close ends "normally".
    if (bound && received < *bound) return Fail(report, FetchFailure::Cut);
    return true;
}

// A body without a hash is written on the reading thread, one write per buffer. A write into the
// page cache costs far less than handing the buffer to another thread: on a busy machine every
// hand-over waits for the scheduler to run the other thread, and the transfer ran at less than half
// the speed of the same loop without the stage.
bool StreamPlainToFile(const BodyReader& read, const BodyFraming& framing, std::optional<unsigned long long> bound,
                       HANDLE file, ByteCounter* counter, unsigned long long& received, FetchReport& report) {
    const auto buffer = std::make_unique<char[]>(kChunkSize);
    const auto writeAndCount = [file, counter, &report](const char* data, DWORD size) {
        if (!WriteChunk(file, data, size, report)) return false;
        if (counter) counter->fetch_add(size);  // only bytes that are on disk count as downloaded
        return true;
    };
    return ReadBody(read, bound, [&buffer] { return buffer.get(); }, writeAndCount, received, nullptr, report) &&
           CheckBodyEnd(framing, bound, received, report);
}

// A hashed body goes through the writing stage: hashing it on the reading thread would cost the
// transfer about a third of its speed. The hash goes on over every body of the file.
bool StreamHashedToFile(const BodyReader& read, const BodyFraming& framing, std::optional<unsigned long long> bound,
                        BodyHash& hash, HANDLE file, ByteCounter* counter, unsigned long long& received,
                        FetchReport& report) {
    WriteStage stage(file, &hash, counter);
    WriteStageThread writer(stage);
    if (!writer) return FailCall(report, FetchFailure::LocalFile, L"CreateThread", ::GetLastError());
    const auto handOver = [&stage](const char*, DWORD size) {
        HandOver(stage, size);
        return true;
    };
    // On a failed read the stage owner stops the writer before the file is closed.
    if (!ReadBody(read, bound, [&stage] { return AcquireBuffer(stage); }, handOver, received, nullptr, report)) {
        return false;
    }
    if (!writer.Finish()) {  // also when AcquireBuffer stopped the reading
        const unsigned long long written = received;
        report = stage.writerReport;
        received = written;
        return false;
    }
    return CheckBodyEnd(framing, bound, received, report);
}

// Hashes the first keep bytes of the part file, which the body continues, and leaves the file
// positioned after them with nothing beyond: the hash at the end covers every byte of the file.
bool TakeKeptBytes(HANDLE file, unsigned long long keep, BodyHash* hash, FetchReport& report) {
    if (hash) {
        const auto buffer = std::make_unique<char[]>(kChunkSize);
        for (unsigned long long done = 0; done < keep;) {
            const DWORD want = keep - done < kChunkSize ? static_cast<DWORD>(keep - done) : kChunkSize;
            DWORD got = 0;
            if (!::ReadFile(file, buffer.get(), want, &got, nullptr)) {
                return FailCall(report, FetchFailure::LocalFile, L"ReadFile", ::GetLastError());
            }
            if (got == 0) return FailCall(report, FetchFailure::LocalFile, L"ReadFile", ERROR_HANDLE_EOF);
            if (!hash->Add(buffer.get(), got)) return FailHash(report, *hash);
            done += got;
        }
    }
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(keep);
    if (!::SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
        return FailCall(report, FetchFailure::LocalFile, L"SetFilePointerEx", ::GetLastError());
    }
    if (!::SetEndOfFile(file)) return FailCall(report, FetchFailure::LocalFile, L"SetEndOfFile", ::GetLastError());
    return true;
}

// Free bytes for this user on the volume of the file's directory, or nothing when unknown.
std::optional<unsigned long long> FreeSpaceFor(const std::wstring& filePath) {
    const std::wstring directory = ParentFolder(filePath) + L"\\";
    ULARGE_INTEGER freeToCaller{};
    if (!::GetDiskFreeSpaceExW(directory.c_str(), &freeToCaller, nullptr, nullptr)) return std::nullopt;
    return freeToCaller.QuadPart;
}

// The size of the file at path, or 0 when there is none (or a directory stands there).
unsigned long long ExistingFileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// What an answer's headers already rule out for a file target, before the part file exists.
// bound is what the body must bring (the listed size less the bytes kept), and truncating says
// whether the part file is made afresh.
bool CheckAnnouncedLength(const BodyFraming& framing, std::optional<unsigned long long> bound,
                          const std::wstring& filePath, bool truncating, FetchReport& report) {
    if (!framing.contentLength) return true;
    if (bound && *framing.contentLength != *bound) {
        report.announced = *framing.contentLength;
        return Fail(report, FetchFailure::WrongLength);
    }
    // A body of one buffer or less can cost the volume one write at most, and a full disk fails
    // that write with the same "cannot write" text; asking the volume for every small file cost a
    // run of 2000 small files about a tenth of its speed.
    if (*framing.contentLength <= kChunkSize) return true;
    std::optional<unsigned long long> freeBytes = FreeSpaceFor(filePath);
    // The part file of a download that was cut off is truncated before the first write: its
    // bytes are free for this one.
    if (freeBytes && truncating) *freeBytes += ExistingFileSize(filePath);
    if (freeBytes && *framing.contentLength > *freeBytes) {
        report.announced = *framing.contentLength;
        report.freeBytes = *freeBytes;
        return Fail(report, FetchFailure::NoSpace);
    }
    return true;
}

// The memory target (when body is given) or nowhere; the body is read on this thread alone. With
// digest, the body's SHA-256 is taken chunk by chunk as it arrives, while the network is the
// slower side, so that whoever checks the body afterwards need not hash it again: over a network
// slower than the hash the socket fills meanwhile, and on loopback it adds the hash's own time to
// the fetch (about 50 ms for 10 MB) instead of after it.
bool StreamToMemory(HINTERNET request, const BodyFraming& framing, size_t limit, std::string* body,
                    std::array<uint8_t, 32>* digest, FetchReport& report) {
    BodyHash hash;
    if (digest && !hash.Open()) return FailHash(report, hash);
    const auto buffer = std::make_unique<char[]>(kChunkSize);
    // An announced length (at most the limit, HttpFetch has checked) is held at once, instead of
    // growing the text by doubling, which would hold up to half as much again while it moves.
    if (body && framing.contentLength) body->reserve(static_cast<size_t>(*framing.contentLength));
    unsigned long long received = 0;
    const auto take = [&](const char* data, DWORD size) {
        if (body) {
            if (received > limit) return Fail(report, FetchFailure::TooLarge);
            body->append(data, size);
        }
        if (digest && !hash.Add(data, size)) return FailHash(report, hash);
        return true;
    };
    if (!ReadBody(RequestReader(request), std::nullopt, [&buffer] { return buffer.get(); }, take, received, nullptr,
                  report)) {
        return false;
    }
    report.received = received;
    if (!CheckLength(framing, received, report)) return false;
    if (digest && !hash.Finish(*digest)) return FailHash(report, hash);
    return true;
}

// Opens the request and reads the answer's head, the same for every target: a 200 whose body is
// not encoded, and how that body is framed.
bool OpenAnswer(const std::wstring& url, OpenedRequest& opened, BodyFraming& framing, FetchReport& report) {
    if (!OpenRequest(url, opened)) return Fail(report, FetchFailure::Network);
    if (!CheckAnswer(opened.request.get(), framing, report)) return false;
    // No Accept-Encoding is sent and nothing here decodes: an encoded body is not the file.
    if (auto coding = QueryForeignEncoding(opened.request.get())) {
        report.contentEncoding = std::move(*coding);
        return Fail(report, FetchFailure::Encoded);
    }
    return true;
}

void CloseOpened(OpenedRequest& opened) {
    opened.request.reset();
    opened.connection.reset();
}

// Whether an answer to a request of the rest from byte from brings exactly that: a 206 of
// "bytes <from>-<size - 1>/<size>" with an identity body whose length, when announced, fits.
bool IsTheRest(HINTERNET request, const BodyFraming& framing, unsigned long long from, unsigned long long size) {
    const std::optional<std::wstring> range = QueryContentRange(request);
    if (!range || !ContentRangeIsRest(*range, from, size)) return false;
    if (framing.contentLength && *framing.contentLength != size - from) return false;
    return !QueryForeignEncoding(request);
}

// Asks for the rest of the body from byte from. True with the answer's head read.
bool SendForTheRest(const std::wstring& url, unsigned long long from, const std::wstring& ifRange,
                    OpenedRequest& opened, BodyFraming& framing, FetchReport& report) {
    if (!OpenRequest(url, opened)) return Fail(report, FetchFailure::Network);
    const RangeAsk ask{from, ifRange};
    if (!SendRequest(opened.request.get(), &ask, report)) return false;
    framing = QueryFraming(opened.request.get());
    report.contentLength = framing.contentLength;
    return true;
}

enum class PartAnswer { Failed, Whole, Rest };

// The answer for a file whose part file holds keep bytes: the rest when the server sends exactly
// that; the whole body when it answers 200 (the file changed, or it ignores ranges) or anything
// else that is no passing fault, from a plain request then; Failed on a passing fault (the part
// file is kept for the next try) and whatever fails a plain request.
PartAnswer OpenPartAnswer(const std::wstring& url, unsigned long long keep, const std::wstring& ifRange,
                          unsigned long long size, OpenedRequest& opened, BodyFraming& framing, FetchReport& report) {
    if (keep > 0) {
        if (!SendForTheRest(url, keep, ifRange, opened, framing, report)) return PartAnswer::Failed;
        const HINTERNET request = opened.request.get();
        if (report.status == 206 && IsTheRest(request, framing, keep, size)) return PartAnswer::Rest;
        if (report.status == 200 && !QueryForeignEncoding(request)) return PartAnswer::Whole;
        if (report.status != 200 && report.status != 206) {
            Fail(report, FetchFailure::Status);
            if (IsRetryable(report)) return PartAnswer::Failed;
        }
        // Another piece, another length or an answer that cannot continue the part: the whole file.
        CloseOpened(opened);
        report = FetchReport{};
    }
    if (!OpenAnswer(url, opened, framing, report)) return PartAnswer::Failed;
    return PartAnswer::Whole;
}

// After a body that stopped where the platform stops one (kPlatformBodyStop), the rest of the file
// from byte from: only a 206 of exactly that continues it. A 200 means the server ignores ranges,
// and such a file can never arrive here.
bool OpenTheRest(const std::wstring& url, unsigned long long from, const std::wstring& ifRange,
                 unsigned long long size, OpenedRequest& opened, BodyFraming& framing, FetchReport& report) {
    CloseOpened(opened);
    if (!SendForTheRest(url, from, ifRange, opened, framing, report)) return false;
    if (report.status == 206 && IsTheRest(opened.request.get(), framing, from, size)) return true;
    return Fail(report, report.status == 200 ? FetchFailure::RangesRefused : FetchFailure::Status);
}

// The bytes of one answer's body into the part file after the sink's bytes, written (and hashed)
// on their way; bound is what remains of the listed size.
bool StreamSegment(HINTERNET request, const BodyFraming& framing, std::optional<unsigned long long> bound,
                   BodyHash* hash, HANDLE file, ByteCounter* counter, unsigned long long& received,
                   FetchReport& report) {
    const BodyReader read = RequestReader(request);
    return hash ? StreamHashedToFile(read, framing, bound, *hash, file, counter, received, report)
                : StreamPlainToFile(read, framing, bound, file, counter, received, report);
}

}  // namespace

bool FetchToFile(const std::wstring& url, const std::wstring& filePath, const ExpectedBody& expected,
                 const PartStart& start, ByteCounter* counter, FetchReport& report) {
    report = FetchReport{};
    const std::optional<unsigned long long> size = BindingSize(expected);
    // Only a part file shorter than the listed size can be continued.
    unsigned long long keep = size && start.keep < *size ? start.keep : 0;
    if (keep != start.keep && counter) counter->fetch_sub(static_cast<int64_t>(start.keep));
    report.received = keep;
    OpenedRequest opened;
    BodyFraming framing;
    const PartAnswer answer = OpenPartAnswer(url, keep, start.ifRange, size ? *size : 0, opened, framing, report);
    if (answer == PartAnswer::Failed) {
        report.received = keep;
        return false;
    }
    report.validator = QueryValidator(opened.request.get());
    if (answer == PartAnswer::Whole && keep > 0) {
        // Those bytes go: the file comes again from its first byte, and progress with it.
        if (counter) counter->fetch_sub(static_cast<int64_t>(keep));
        keep = 0;
    }
    report.received = keep;
    EnsureParentDirectory(filePath);
    const std::optional<unsigned long long> rest = size ? std::optional(*size - keep) : std::nullopt;
    if (!CheckAnnouncedLength(framing, rest, filePath, keep == 0, report)) return false;
    if (start.answered) start.answered(report.validator);
    // No sharing: a second launcher on the same directory cannot write into this part file.
    UniqueFile file(keep > 0 ? ::CreateFileW(filePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr)
                             : ::CreateFileW(filePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return FailCall(report, FetchFailure::LocalFile, L"CreateFileW", ::GetLastError());
    BodyHash hash;
    if (expected.sha256 && !hash.Open()) return FailHash(report, hash);
    BodyHash* const hashing = expected.sha256 ? &hash : nullptr;
    if (keep > 0 && !TakeKeptBytes(file.get(), keep, hashing, report)) return false;
    unsigned long long have = keep;
    for (;;) {
        unsigned long long received = 0;
        const std::optional<unsigned long long> bound = size ? std::optional(*size - have) : std::nullopt;
        const bool whole = StreamSegment(opened.request.get(), framing, bound, hashing, file.get(), counter, received,
                                         report);
        have += received;
        report.received = have;
        if (whole) break;
        // Wine's WinHTTP ends one body at 2^31 - 1 bytes as if it were whole; the rest comes by a
        // request of its own, from where it stopped, as many times as the file needs.
        if (report.reason != FetchFailure::Cut || received < kPlatformBodyStop || !size) return false;
        report.reason = FetchFailure::None;
        if (!OpenTheRest(url, have, report.validator, *size, opened, framing, report)) {
            // Wine's WinHTTP hands the stopped body's connection back to its pool with the rest of
            // the body unread, and the request sent on it fails (ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
            // that connection is dropped with it, and the request once more gets a new one.
            if (report.reason != FetchFailure::Network) return false;
            report.reason = FetchFailure::None;
            report.failedCall = L"";
            report.error = 0;
            if (!OpenTheRest(url, have, report.validator, *size, opened, framing, report)) return false;
        }
    }
    if (hashing) {
        std::array<uint8_t, 32> digest{};
        if (!hash.Finish(digest)) return FailHash(report, hash);
        if (digest != *expected.sha256) return Fail(report, FetchFailure::HashMismatch);
    }
    // The bytes reach the disk before the part file can take the old file's place: always for a
    // hashed body, which the install record vouches for once it is in place, and for any other of
    // more than one buffer. A flush costs a fixed ~0.4 ms under Wine (a whole device flush, however
    // few the bytes): a flush per file measured 45 % more time for 2000 files of 4 KiB, which a
    // client's many small files would pay at every update; a larger body's own transfer outweighs it.
    const bool small = size && *size <= kLargestUnflushedBody;
    if (expected.sha256 || !small) return FlushToDisk(file.get(), report);
    return true;
}

bool HttpFetch(const std::wstring& url, const std::wstring& filePath, std::string* body,
               const ExpectedBody& expected, FetchReport* report, const MemoryBodyOptions& memory,
               ByteCounter* counter) {
    FetchReport ignored;
    FetchReport& out = report ? *report : ignored;
    if (!filePath.empty()) {
        if (body) body->clear();
        return FetchToFile(url, filePath, expected, PartStart{}, counter, out);
    }
    out = FetchReport{};
    OpenedRequest opened;
    BodyFraming framing;
    if (!OpenAnswer(url, opened, framing, out)) return false;
    const bool memoryTarget = filePath.empty() && body != nullptr;
    if (memoryTarget && framing.contentLength && *framing.contentLength > memory.limit) {
        return Fail(out, FetchFailure::TooLarge);
    }

    if (body) body->clear();
    out.lengthAnnounced = framing.contentLength.has_value();
    std::array<uint8_t, 32>* digest = memory.digest ? &out.bodySha256 : nullptr;
    return StreamToMemory(opened.request.get(), framing, memory.limit, body, digest, out);
}

bool HttpFetch(const std::wstring& url, const StreamTarget& target, ByteCounter* counter, FetchReport& report) {
    report = FetchReport{};
    OpenedRequest opened;
    BodyFraming framing;
    if (!OpenAnswer(url, opened, framing, report)) return false;
    if (!target.open(framing)) return false;
    return StreamBody(RequestReader(opened.request.get()), framing, target, counter, report);
}

bool StreamBody(const BodyReader& read, const BodyFraming& framing, const StreamTarget& target, ByteCounter* counter,
                FetchReport& report) {
    const auto buffer = std::make_unique<char[]>(kChunkSize);
    unsigned long long received = 0;
    // Progress counts what crosses the wire: what the target makes of it is not a download.
    return ReadBody(read, target.size, [&buffer] { return buffer.get(); }, target.take, received, counter, report) &&
           CheckBodyEnd(framing, target.size, received, report);
}
