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
        if (!read(buffer, room, filled, ended)) return Fail(report, FetchFailure::Network);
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
                       HANDLE file, ByteCounter* counter, FetchReport& report) {
    const auto buffer = std::make_unique<char[]>(kChunkSize);
    unsigned long long received = 0;
    const auto writeAndCount = [file, counter, &report](const char* data, DWORD size) {
        if (!WriteChunk(file, data, size, report)) return false;
        if (counter) counter->fetch_add(size);  // only bytes that are on disk count as downloaded
        return true;
    };
    return ReadBody(read, bound, [&buffer] { return buffer.get(); }, writeAndCount, received, nullptr, report) &&
           CheckBodyEnd(framing, bound, received, report);
}

// A hashed body goes through the writing stage: hashing it on the reading thread would cost the
// transfer about a third of its speed.
bool StreamHashedToFile(const BodyReader& read, const BodyFraming& framing, std::optional<unsigned long long> bound,
                        const std::array<uint8_t, 32>& expectedHash, HANDLE file, ByteCounter* counter,
                        FetchReport& report) {
    BodyHash hash;
    if (!hash.Open()) return FailHash(report, hash);
    WriteStage stage(file, &hash, counter);
    WriteStageThread writer(stage);
    if (!writer) return FailCall(report, FetchFailure::LocalFile, L"CreateThread", ::GetLastError());
    unsigned long long received = 0;
    const auto handOver = [&stage](const char*, DWORD size) {
        HandOver(stage, size);
        return true;
    };
    // On a failed read the stage owner stops the writer before the file is closed.
    if (!ReadBody(read, bound, [&stage] { return AcquireBuffer(stage); }, handOver, received, nullptr, report)) {
        return false;
    }
    if (!writer.Finish()) {  // also when AcquireBuffer stopped the reading
        report = stage.writerReport;
        return false;
    }
    if (!CheckBodyEnd(framing, bound, received, report)) return false;
    std::array<uint8_t, 32> digest{};
    if (!hash.Finish(digest)) return FailHash(report, hash);
    if (digest != expectedHash) return Fail(report, FetchFailure::HashMismatch);
    return true;
}

bool StreamToFile(HINTERNET request, const BodyFraming& framing, const ExpectedBody& expected, HANDLE file,
                  ByteCounter* counter, FetchReport& report) {
    const std::optional<unsigned long long> bound = BindingSize(expected);
    const BodyReader read = RequestReader(request);
    return expected.sha256 ? StreamHashedToFile(read, framing, bound, *expected.sha256, file, counter, report)
                           : StreamPlainToFile(read, framing, bound, file, counter, report);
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
bool CheckAnnouncedLength(const BodyFraming& framing, const ExpectedBody& expected, const std::wstring& filePath,
                          FetchReport& report) {
    if (!framing.contentLength) return true;
    if (const auto bound = BindingSize(expected)) {
        if (*framing.contentLength != *bound) {
            return Fail(report, *framing.contentLength > *bound ? FetchFailure::TooLong : FetchFailure::Cut);
        }
    }
    // A body of one buffer or less can cost the volume one write at most, and a full disk fails
    // that write with the same "cannot write" text; asking the volume for every small file cost a
    // run of 2000 small files about a tenth of its speed.
    if (*framing.contentLength <= kChunkSize) return true;
    std::optional<unsigned long long> freeBytes = FreeSpaceFor(filePath);
    // The part file of a download that was cut off is truncated before the first write: its
    // bytes are free for this one.
    if (freeBytes) *freeBytes += ExistingFileSize(filePath);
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

}  // namespace

bool HttpFetch(const std::wstring& url, const std::wstring& filePath, std::string* body,
               const ExpectedBody& expected, FetchReport* report, const MemoryBodyOptions& memory,
               ByteCounter* counter) {
    FetchReport ignored;
    FetchReport& out = report ? *report : ignored;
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
    if (filePath.empty()) {
        std::array<uint8_t, 32>* digest = memory.digest ? &out.bodySha256 : nullptr;
        return StreamToMemory(opened.request.get(), framing, memory.limit, body, digest, out);
    }
    EnsureParentDirectory(filePath);
    if (!CheckAnnouncedLength(framing, expected, filePath, out)) return false;
    // No sharing: a second launcher on the same directory cannot write into this part file.
    UniqueFile file(::CreateFileW(filePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!file) return FailCall(out, FetchFailure::LocalFile, L"CreateFileW", ::GetLastError());
    if (!StreamToFile(opened.request.get(), framing, expected, file.get(), counter, out)) return false;
    // The bytes reach the disk before the part file can take the old file's place: always for a
    // hashed body, which the install record vouches for once it is in place, and for any other of
    // more than one buffer. A flush costs a fixed ~0.4 ms under Wine (a whole device flush, however
    // few the bytes): a flush per file measured 45 % more time for 2000 files of 4 KiB, which a
    // client's many small files would pay at every update; a larger body's own transfer outweighs it.
    const bool small = expected.size >= 0 && static_cast<unsigned long long>(expected.size) <= kLargestUnflushedBody;
    if (expected.sha256 || !small) return FlushToDisk(file.get(), out);
    return true;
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
