/*
 * Carries a body from a reading thread to a writing thread through a ring of buffers. The reader
 * calls AcquireBuffer, fills the slot and passes it on with HandOver; WriteStageMain takes the
 * slots in that same order, writing and hashing where a file and a hash are set. Both sides meet
 * on two growing counts, handedOver and done, under one lock. A failed write or hash stops the
 * stage, which the reader sees as a null buffer or as false from Finish.
 */
#include "install/wire/write_stage.h"

namespace {

char* SlotOf(WriteStage& stage, unsigned long long index) {
    return stage.memory.get() + (index % kStageBuffers) * kChunkSize;
}

// The first stop wins: a reason is stored while stop is still false, so a later call cannot
// replace it.
void StopStage(WriteStage& stage, const FetchReport* why) {
    {
        const ExclusiveSrwLock hold(stage.lock);
        if (!stage.stop && why) stage.writerReport = *why;
        stage.stop = true;
    }
    ::WakeAllConditionVariable(&stage.changed);
}

// Waits for the next buffer to write: false once the stage has stopped, or every buffer of a
// finished body is written.
bool WaitForBuffer(WriteStage& stage, unsigned long long& index, DWORD& size) {
    const ExclusiveSrwLock hold(stage.lock);
    while (!stage.stop && stage.done == stage.handedOver && !stage.readerFinished) {
        ::SleepConditionVariableSRW(&stage.changed, &stage.lock, INFINITE, 0);
    }
    // A stop drops buffers still queued, but a finished reader does not: with handedOver 3 and
    // done 2, buffer 2 is still written.
    if (stage.stop || stage.done == stage.handedOver) return false;
    index = stage.done;
    size = stage.sizes[index % kStageBuffers];
    return true;
}

DWORD WINAPI WriteStageMain(LPVOID parameter) {
    WriteStage& stage = *static_cast<WriteStage*>(parameter);
    unsigned long long index = 0;
    DWORD size = 0;
    while (WaitForBuffer(stage, index, size)) {
        // Read without the lock: AcquireBuffer does not give this slot out again until done has
        // passed index.
        const char* data = SlotOf(stage, index);
        FetchReport why;
        if (stage.file && !WriteChunk(stage.file, data, size, why)) {
            StopStage(stage, &why);
            return 0;
        }
        if (stage.hash && !stage.hash->Add(data, size)) {
            FailCall(why, FetchFailure::Hashing, stage.hash->failedCall(), stage.hash->status());
            StopStage(stage, &why);
            return 0;
        }
        if (stage.counter) stage.counter->fetch_add(size);  // only bytes that are on disk count as downloaded

        {
            const ExclusiveSrwLock hold(stage.lock);
            ++stage.done;
        }
        ::WakeAllConditionVariable(&stage.changed);
    }
    return 0;
}

}  // namespace

bool WriteChunk(HANDLE file, const char* data, DWORD size, FetchReport& report) {
    DWORD written = 0;
    const bool wrote = ::WriteFile(file, data, size, &written, nullptr) != FALSE;
    if (wrote && written == size) return true;
    return FailCall(report, FetchFailure::LocalFile, L"WriteFile", wrote ? ERROR_DISK_FULL : ::GetLastError());
}

char* AcquireBuffer(WriteStage& stage) {
    const ExclusiveSrwLock hold(stage.lock);
    // With handedOver 6 and done 2, slot 6 % 4 = 2 still holds unwritten buffer 2, so the reader
    // waits.
    while (!stage.stop && stage.handedOver - stage.done == kStageBuffers) {
        ::SleepConditionVariableSRW(&stage.changed, &stage.lock, INFINITE, 0);
    }
    return stage.stop ? nullptr : SlotOf(stage, stage.handedOver);
}

void HandOver(WriteStage& stage, DWORD size) {
    {
        const ExclusiveSrwLock hold(stage.lock);
        stage.sizes[stage.handedOver % kStageBuffers] = size;
        ++stage.handedOver;
    }
    ::WakeAllConditionVariable(&stage.changed);
}

WriteStageThread::WriteStageThread(WriteStage& stage)
    : stage_(stage), thread_(WriteStageMain, &stage) {}

WriteStageThread::~WriteStageThread() {
    // Must precede the join: a writer asleep for more buffers would not wake if the reader left
    // without Finish.
    StopStage(stage_, nullptr);
    thread_.Join();
}

bool WriteStageThread::Finish() {
    {
        const ExclusiveSrwLock hold(stage_.lock);
        stage_.readerFinished = true;
    }
    ::WakeAllConditionVariable(&stage_.changed);
    thread_.Join();
    return stage_.writerReport.reason == FetchFailure::None;
}
