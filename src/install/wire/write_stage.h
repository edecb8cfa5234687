#pragma once
// The writing side of a file transfer: single writes, and the writing stage that writes (and
// hashes) a hashed body on a thread of its own while the reading thread keeps reading. The hash
// runs on the stage: at the ~215 MB/s that BCrypt hashes under Wine it would cost the reading
// thread a third of its speed.
#include "install/wire/body_hash.h"
#include "install/wire/fetch_types.h"
#include "shared/owners.h"

#include <windows.h>

#include <cstdint>
#include <memory>

// Buffers between the reading thread and the writing stage: enough to ride out a slow write
// without holding much memory.
inline constexpr unsigned long long kStageBuffers = 4;

// One buffer into the file with one WriteFile (through the page cache, like every write of
// ours); a short write is a full disk.
bool WriteChunk(HANDLE file, const char* data, DWORD size, FetchReport& report);

// The writing stage of a hashed file transfer. The reading thread fills buffers and hands them over in
// order; a thread of its own writes (and hashes) them, so that neither holds the network up. Everything
// the stage touches lives in this record on the reading thread's stack (or is the counter its owner
// handed it, which outlives the fetch), and the stage is joined before HttpFetch returns.
struct WriteStage {
    WriteStage(HANDLE target, BodyHash* bodyHash, ByteCounter* written)
        : file(target), hash(bodyHash), counter(written), memory(std::make_unique<char[]>(kStageBuffers * kChunkSize)) {}

    HANDLE file;     // null when the reading side writes what it hands over
    BodyHash* hash;  // null when the reading side hashes what it hands over
    // Counts the bytes on disk, for a download; null for a delta's target, whose fetch counts the
    // delta's bytes instead.
    ByteCounter* counter;
    std::unique_ptr<char[]> memory;  // kStageBuffers buffers of kChunkSize bytes, used in turn
    DWORD sizes[kStageBuffers] = {};
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    // Guarded by lock:
    unsigned long long handedOver = 0;  // buffers the reader has filled
    unsigned long long done = 0;        // buffers the writer has written
    bool readerFinished = false;        // no further buffer will come
    bool stop = false;                  // one side failed: the other stops at once
    FetchReport writerReport;           // why the writer failed, read after the join
};

// The reader's next free buffer, or null once the writer has failed.
char* AcquireBuffer(WriteStage& stage);
// Gives the writer the buffer AcquireBuffer returned last, holding size bytes.
void HandOver(WriteStage& stage, DWORD size);

// Runs the writing stage for the length of one transfer; whatever way the reader leaves, the
// stage has stopped and no write is in flight once this owner is gone.
class WriteStageThread {
public:
    explicit WriteStageThread(WriteStage& stage);
    WriteStageThread(const WriteStageThread&) = delete;
    WriteStageThread& operator=(const WriteStageThread&) = delete;
    ~WriteStageThread();
    explicit operator bool() const { return static_cast<bool>(thread_); }

    // Lets the writer finish the buffers already handed over, then waits for it. False when the
    // writer failed; the reason is in the stage's writerReport.
    bool Finish();

private:
    WriteStage& stage_;
    JoinedThread thread_;
};
