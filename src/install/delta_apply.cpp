#include "install/delta_apply.h"

#include "install/download_retry.h"
#include "install/install_state.h"
#include "install/selection.h"
#include "install/wire/body_hash.h"
#include "install/wire/disk_flush.h"
#include "install/wire/http_transfer.h"
#include "install/wire/write_stage.h"
#include "shared/owners.h"
#include "shared/text.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace {

bool PairLess(const DeltaIndexEntry& a, const DeltaIndexEntry& b) {
    return std::tie(a.targetSha256, a.baseSha256) < std::tie(b.targetSha256, b.baseSha256);
}

bool SamePair(const DeltaIndexEntry& a, const DeltaIndexEntry& b) {
    return a.targetSha256 == b.targetSha256 && a.baseSha256 == b.baseSha256;
}

std::string SizesText(const char* what, uint64_t found, const char* against, uint64_t expected) {
    return std::string(what) + " " + std::to_string(found) + ", " + against + " " + std::to_string(expected);
}

// Puts what has been written of a part file on the disk while more is written, on a thread of
// its own, so that the flush before the move finds little left and nobody waits for the disk
// meanwhile. Nudge() asks for a flush; the owner's end waits for the one under way.
class BackgroundFlush {
public:
    explicit BackgroundFlush(HANDLE file)
        : file_(file), wake_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        if (wake_) thread_.Start(Main, this);
    }
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;
    ~BackgroundFlush() {
        stop_.store(true);
        if (thread_) {
            ::SetEvent(wake_.get());
            thread_.Join();
        }
    }
    void Nudge() {
        if (thread_) ::SetEvent(wake_.get());
    }

private:
    static DWORD WINAPI Main(LPVOID self) {
        auto& flush = *static_cast<BackgroundFlush*>(self);
        while (::WaitForSingleObject(flush.wake_.get(), INFINITE) == WAIT_OBJECT_0 && !flush.stop_.load()) {
            ::FlushFileBuffers(flush.file_);  // a failure shows in the flush before the move
        }
        return 0;
    }

    HANDLE file_;
    UniqueHandle wake_;
    std::atomic<bool> stop_{false};
    JoinedThread thread_;  // last: the thread starts once the rest is made
};

// Puts the target's bytes, in the order the ops give them, into the writing stage's buffers: the
// literals from the delta's pieces, the copies read from the player's file straight into the
// buffer that goes on next. Nothing else holds a copy of the file.
//
// Here the stage's thread only hashes, this one reads and writes, and the disk is flushed in the
// background: the hash is the slowest of them by far (about 290 MiB/s under Wine), so it gets a
// thread to itself. With the stage writing and hashing as a download's does, and the whole flush
// left to the end, applying a 1 GiB file ran at about 0.8x the speed of hashing it alone.
class TargetAssembler final : public DeltaSink {
public:
    TargetAssembler(WriteStage& stage, HANDLE part, HANDLE base, uint64_t baseSize, const DeltaIndexEntry& listed,
                    int64_t targetSize)
        : stage_(stage), part_(part), base_(base), baseSize_(baseSize), listed_(listed), targetSize_(targetSize),
          flush_(part) {}

    bool OnHeader(const DeltaHeader& header) override {
        reason_ = HeaderMismatch(header, listed_, targetSize_, baseSize_);
        return reason_.empty();
    }

    bool OnCopy(uint64_t offset, uint64_t length) override {
        while (length > 0) {
            if (!TakeSlot()) return false;
            const DWORD take = static_cast<DWORD>(std::min<uint64_t>(length, kChunkSize - filled_));
            // A positioned read on a handle opened for synchronous reads: it completes before it
            // returns, and the file pointer does not matter.
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD read = 0;
            if (!::ReadFile(base_, slot_ + filled_, take, &read, &at) || read != take) {
                reason_ = "base unreadable at " + std::to_string(offset);
                return false;
            }
            if (!Advance(take)) return false;
            offset += take;
            length -= take;
        }
        return true;
    }

    bool OnLiteral(const uint8_t* data, size_t size) override {
        while (size > 0) {
            if (!TakeSlot()) return false;
            const DWORD take = static_cast<DWORD>(std::min<size_t>(size, kChunkSize - filled_));
            std::copy_n(data, take, slot_ + filled_);
            if (!Advance(take)) return false;
            data += take;
            size -= take;
        }
        return true;
    }

    // Writes the buffer and hands it to the stage to hash (also the last, partly filled one),
    // asking for a flush every so often. False when the write failed: writeReport says how.
    bool Flush() {
        if (slot_ && filled_ > 0) {
            if (!WriteChunk(part_, slot_, filled_, writeReport_)) return false;
            HandOver(stage_, filled_);
            sinceFlush_ += filled_;
            if (sinceFlush_ >= kFlushEvery) {
                sinceFlush_ = 0;
                flush_.Nudge();
            }
        }
        slot_ = nullptr;
        filled_ = 0;
        return true;
    }

    // Why the assembler stopped the decoder, when it was the delta's fault.
    const std::string& reason() const { return reason_; }
    // The writing stage (the hash) failed, or a write or flush: the player's machine, not the delta.
    bool stageFailed() const { return stageFailed_; }
    const FetchReport& writeReport() const { return writeReport_; }

private:
    bool TakeSlot() {
        if (slot_) return true;
        slot_ = AcquireBuffer(stage_);
        stageFailed_ = slot_ == nullptr;
        return !stageFailed_;
    }

    bool Advance(DWORD count) {
        filled_ += count;
        return filled_ < kChunkSize || Flush();
    }

    static constexpr uint64_t kFlushEvery = uint64_t{64} << 20;

    WriteStage& stage_;
    HANDLE part_;
    HANDLE base_;
    uint64_t baseSize_;
    const DeltaIndexEntry& listed_;
    int64_t targetSize_;
    char* slot_ = nullptr;
    DWORD filled_ = 0;
    std::string reason_;
    bool stageFailed_ = false;
    FetchReport writeReport_;
    uint64_t sinceFlush_ = 0;
    BackgroundFlush flush_;  // last: its thread is done before the rest goes
};

DeltaResult Refuse(DeltaReport& report, std::string reason) {
    report.reason = std::move(reason);
    return DeltaResult::Refused;
}

DeltaResult FailWithCall(DeltaReport& report, FetchFailure reason, const wchar_t* call, unsigned long error) {
    FailCall(report.fetch, reason, call, error);
    return DeltaResult::Failed;
}

// One delta applied while its body streams in: the hash and the writing stage that the target's
// bytes go through, the target assembled from the delta's pieces and the player's file, and the
// decoder that reads the pieces.
class DeltaApplication {
public:
    DeltaApplication(const DeltaIndexEntry& listed, const ManifestEntry& entry, HANDLE base, uint64_t baseSize,
                     HANDLE part)
        : listed_(listed), entry_(entry), part_(part), stage_(nullptr, &hash_, nullptr),
          target_(stage_, part, base, baseSize, listed, entry.size), decoder_(target_) {}

    // Starts the hash and the writing stage; false (report says how) when either cannot start.
    bool Start(DeltaReport& report) {
        if (!hash_.Open()) {
            FailWithCall(report, FetchFailure::Hashing, hash_.failedCall(), hash_.status());
            return false;
        }
        writer_.emplace(stage_);
        if (!*writer_) {
            FailWithCall(report, FetchFailure::LocalFile, L"CreateThread", ::GetLastError());
            return false;
        }
        return true;
    }

    // The body's next chunk, as the fetch gives it: false once the delta has failed.
    bool Take(const char* data, DWORD size) {
        received_ += size;
        return decoder_.Feed(reinterpret_cast<const uint8_t*>(data), size);
    }

    // What became of the delta once its body has streamed (streamed) or stopped, framed as framing
    // says; the report holds the fetch's.
    DeltaResult Finish(bool streamed, const BodyFraming& framing, DeltaReport& report) {
        const auto localFailure = [&] {
            report.fetch = target_.writeReport();
            return DeltaResult::Failed;
        };
        if (decoder_.Failed()) {
            if (target_.stageFailed()) return WriterFailure(report);
            if (target_.writeReport().reason != FetchFailure::None) return localFailure();
            return Refuse(report, target_.reason().empty() ? decoder_.Reason() : target_.reason());
        }
        if (!streamed) {
            switch (report.fetch.reason) {
                case FetchFailure::TooLong:
                    return Refuse(report, "longer than the listed " + std::to_string(listed_.size));
                case FetchFailure::Cut:
                    // WinHTTP ends a body cut by the connection like a whole one: only its announced
                    // length tells the network's fault from a delta shorter than listed.
                    if (framing.contentLength) return DeltaResult::Failed;
                    return Refuse(report, SizesText("size", received_, "listed", listed_.size));
                default: return DeltaResult::Failed;
            }
        }
        if (!decoder_.Finish()) return Refuse(report, decoder_.Reason());
        if (!target_.Flush()) return localFailure();
        if (!writer_->Finish()) {
            report.fetch = stage_.writerReport;
            return DeltaResult::Failed;
        }
        std::array<uint8_t, 32> digest{};
        if (!hash_.Finish(digest)) return FailWithCall(report, FetchFailure::Hashing, hash_.failedCall(), hash_.status());
        if (digest != *entry_.sha256) return Refuse(report, "result hash mismatch");
        // The install record vouches for this file once it is in place: its bytes must be on the disk.
        if (!FlushToDisk(part_, report.fetch)) return DeltaResult::Failed;
        return DeltaResult::Applied;
    }

private:
    // The writer's failure once it has stopped: the stage is joined before its report is read.
    DeltaResult WriterFailure(DeltaReport& report) {
        writer_->Finish();
        report.fetch = stage_.writerReport;
        return DeltaResult::Failed;
    }

    const DeltaIndexEntry& listed_;
    const ManifestEntry& entry_;
    HANDLE part_;
    unsigned long long received_ = 0;
    BodyHash hash_;
    WriteStage stage_;
    TargetAssembler target_;
    DeltaDecoder decoder_;
    std::optional<WriteStageThread> writer_;  // last: the stage stops before what it writes goes
};

}  // namespace

DeltaIndex::DeltaIndex(std::vector<DeltaIndexEntry> entries) : entries_(std::move(entries)) {
    // The first line of a pair counts: a stable sort keeps it ahead of later ones, which go.
    std::stable_sort(entries_.begin(), entries_.end(), PairLess);
    entries_.erase(std::unique(entries_.begin(), entries_.end(), SamePair), entries_.end());
}

const DeltaIndexEntry* DeltaIndex::Find(const std::array<uint8_t, 32>& target, const std::array<uint8_t, 32>& base) const {
    DeltaIndexEntry key;
    key.targetSha256 = target;
    key.baseSha256 = base;
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), key, PairLess);
    return found != entries_.end() && SamePair(*found, key) ? &*found : nullptr;
}

std::optional<DeltaIndexEntry> DeltaFor(const DeltaIndex& index, const ManifestEntry& entry,
                                        const std::optional<std::array<uint8_t, 32>>& localSha256) {
    if (!entry.sha256 || !localSha256 || *localSha256 == *entry.sha256 || IsConfigEntry(entry.path)) {
        return std::nullopt;
    }
    const DeltaIndexEntry* listed = index.Find(*entry.sha256, *localSha256);
    // A delta as large as its file saves nothing, and one larger would cost more than the file.
    if (!listed || entry.size < 0 || listed->size >= static_cast<uint64_t>(entry.size)) return std::nullopt;
    return *listed;
}

std::string HeaderMismatch(const DeltaHeader& header, const DeltaIndexEntry& listed, int64_t targetSize,
                           uint64_t baseSize) {
    if (header.baseSha256 != listed.baseSha256) return "base hash not the player's";
    if (header.targetSha256 != listed.targetSha256) return "target hash not the listed one";
    if (header.baseSize != baseSize) return SizesText("base size", header.baseSize, "the player's", baseSize);
    if (targetSize < 0 || header.targetSize != static_cast<uint64_t>(targetSize)) {
        return SizesText("target size", header.targetSize, "listed", static_cast<uint64_t>(targetSize));
    }
    return {};
}

DeltaResult ApplyDeltaBody(const BodyReader& read, std::optional<unsigned long long> announced,
                           const DeltaIndexEntry& listed, const ManifestEntry& entry, HANDLE base, uint64_t baseSize,
                           HANDLE part, ByteCounter* counter, DeltaReport& report) {
    report = DeltaReport{};
    if (!entry.sha256) return Refuse(report, "entry without hash");
    DeltaApplication application(listed, entry, base, baseSize, part);
    if (!application.Start(report)) return DeltaResult::Failed;
    BodyFraming framing;
    framing.contentLength = announced;
    const StreamTarget target{listed.size, {}, [&application](const char* data, DWORD size) {
                                  return application.Take(data, size);
                              }};
    const bool streamed = StreamBody(read, framing, target, counter, report.fetch);
    return application.Finish(streamed, framing, report);
}

DeltaResult ApplyDelta(const std::wstring& url, const DeltaIndexEntry& listed, const ManifestEntry& entry,
                       const std::wstring& basePath, const std::wstring& partPath, ByteCounter* counter,
                       DeltaReport& report) {
    report = DeltaReport{};
    UniqueFile base;
    UniqueFile part;
    std::optional<DeltaApplication> application;
    std::optional<DeltaResult> stopped;  // what open decided, when it ended the fetch
    BodyFraming seen;
    // The files are opened and the stage started once the server has answered with the delta.
    const auto open = [&](const BodyFraming& framing) {
        seen = framing;
        if (framing.contentLength && *framing.contentLength != listed.size) {
            stopped = Refuse(report, SizesText("size", *framing.contentLength, "listed", listed.size));
            return false;
        }
        // Others may read the old file meanwhile (the client, a second launcher); nobody may write it.
        base.reset(::CreateFileW(basePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER baseSize{};
        if (!base || !::GetFileSizeEx(base.get(), &baseSize)) {
            stopped = Refuse(report, "base unreadable");
            return false;
        }
        // No sharing: a second launcher on the same directory cannot write into this part file.
        part.reset(::CreateFileW(partPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
        if (!part) {
            stopped = FailWithCall(report, FetchFailure::LocalFile, L"CreateFileW", ::GetLastError());
            return false;
        }
        if (!entry.sha256) {
            stopped = Refuse(report, "entry without hash");
            return false;
        }
        application.emplace(listed, entry, base.get(), static_cast<uint64_t>(baseSize.QuadPart), part.get());
        if (!application->Start(report)) {
            stopped = DeltaResult::Failed;
            return false;
        }
        return true;
    };
    // take is called only once open has made the application.
    const StreamTarget target{listed.size, open, [&application](const char* data, DWORD size) {
                                  return application->Take(data, size);
                              }};
    const bool streamed = HttpFetch(url, target, counter, report.fetch);
    if (stopped) return *stopped;
    if (application) return application->Finish(streamed, seen, report);
    // The index lists a delta the server does not have: the whole file is still there.
    if (report.fetch.reason == FetchFailure::Status) return Refuse(report, "not served");
    if (report.fetch.reason == FetchFailure::Encoded) {
        return Refuse(report, "content encoding " + EncodeUtf8(report.fetch.contentEncoding));
    }
    return DeltaResult::Failed;
}

DeltaIndex FetchDeltaIndex(const std::wstring& baseUrl, std::wstring& problem) {
    problem.clear();
    std::string body;
    MemoryBodyOptions options;
    options.limit = kMaxDeltaIndex;
    FetchReport report;
    const auto fetchIndex = [&](FetchReport& out) {
        return HttpFetch(baseUrl + kDeltaIndexName, L"", &body, {}, &out, options);
    };
    if (!FetchWithRetries(kDeltaIndexName, fetchIndex, report)) {
        switch (report.reason) {
            case FetchFailure::Status: break;  // no index published: no deltas
            case FetchFailure::TooLarge: problem = L"delta index too large"; break;
            case FetchFailure::Encoded: problem = L"delta index encoded " + report.contentEncoding; break;
            default: problem = L"delta index fetch failed"; break;
        }
        return {};
    }
    return DeltaIndex(ParseDeltaIndex(body));
}
