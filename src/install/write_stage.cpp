/*
 * Writes and hashes a body on a second thread while the caller goes on filling buffers.
 * AcquireBuffer and HandOver feed a ring that WriteStageMain empties in order, giving each buffer
 * to WriteChunk and then to BodyHash. The lock guards the counts and flags, not the buffer
 * contents, which belong to one side at a time. A BodyHash needs Open before the first Add, and
 * Finish after the last one, once the writing thread has been joined.
 */
#include "install/write_stage.h"

#include "install/install_state.h"

namespace {

// Counts keep growing and the remainder picks the slot: if kStageBuffers were 4, buffer 5 would
// use slot 1, starting kChunkSize bytes into memory.
char* SlotOf(WriteStage& stage, unsigned long long index) {
    return stage.memory.get() + (index % kStageBuffers) * kChunkSize;
}

void StopStage(WriteStage& stage, const FetchReport* failure) {
    ::AcquireSRWLockExclusive(&stage.lock);
    // A failure arriving after the stage has stopped is dropped, so the first reason survives. The
    // destructor passes null and leaves the report as it is.
    if (!stage.stop && failure) stage.failure = *failure;
    stage.stop = true;
    ::ReleaseSRWLockExclusive(&stage.lock);
    ::WakeAllConditionVariable(&stage.changed);
}

DWORD WINAPI WriteStageMain(LPVOID parameter) {
    WriteStage& stage = *static_cast<WriteStage*>(parameter);
    for (;;) {
        ::AcquireSRWLockExclusive(&stage.lock);
        while (!stage.stop && stage.done == stage.handedOver && !stage.readerFinished) {
            ::SleepConditionVariableSRW(&stage.changed, &stage.lock, INFINITE, 0);
        }
        const bool idle = stage.stop || stage.done == stage.handedOver;
        const unsigned long long index = stage.done;
        // When idle this size goes unused; the remainder still keeps the index inside sizes.
        const DWORD size = stage.sizes[index % kStageBuffers];
        ::ReleaseSRWLockExclusive(&stage.lock);
        if (idle) return 0;  // stopped, or every buffer of a finished body is written

        const char* data = SlotOf(stage, index);
        FetchReport failure;
        if (!WriteChunk(stage.file, data, size, failure)) {
            StopStage(stage, &failure);
            return 0;
        }
        if (!stage.hash->Add(data, size)) {
            stage.hash->Report(failure);
            StopStage(stage, &failure);
            return 0;
        }
        AddDownloadedBytes(size);  // only bytes that are on disk count as downloaded

        ::AcquireSRWLockExclusive(&stage.lock);
        // Comes after both the write and the hash, because raising done frees the slot for the
        // reader to overwrite.
        ++stage.done;
        ::ReleaseSRWLockExclusive(&stage.lock);
        ::WakeAllConditionVariable(&stage.changed);
    }
}

}  // namespace

bool BodyHash::Open() {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!Check(L"BCryptOpenAlgorithmProvider", ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM,
                                                                               nullptr, 0))) {
        return false;
    }
    // Stored before the hash is created, so algorithm_ already holds the handle if that next step
    // returns early.
    algorithm_.reset(algorithm);
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!Check(L"BCryptCreateHash", ::BCryptCreateHash(algorithm_.get(), &hash, nullptr, 0, nullptr, 0, 0))) {
        return false;
    }
    hash_.reset(hash);
    return true;
}

bool BodyHash::Add(const char* data, DWORD size) {
    return Check(L"BCryptHashData",
                 ::BCryptHashData(hash_.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(data)), size, 0));
}

// The hash object was created without the reusable flag, so this ends it: a further Add needs a
// new Open.
bool BodyHash::Finish(std::array<uint8_t, 32>& digest) {
    return Check(L"BCryptFinishHash",
                 ::BCryptFinishHash(hash_.get(), digest.data(), static_cast<ULONG>(digest.size()), 0));
}

// Meaningful after a method here has returned false, since it copies what Check kept from that
// call.
void BodyHash::Report(FetchReport& report) const {
    report.failure = FetchFailure::Hashing;
    report.failedCall = failedCall_;
    report.error = status_;
}

// A negative NTSTATUS is a failure and is kept with the call's name. A success leaves both fields
// untouched.
bool BodyHash::Check(const wchar_t* call, NTSTATUS status) {
    if (BCRYPT_SUCCESS(status)) return true;
    failedCall_ = call;
    status_ = static_cast<unsigned long>(status);
    return false;
}

bool WriteChunk(HANDLE file, const char* data, DWORD size, FetchReport& report) {
    DWORD written = 0;
    const bool wrote = ::WriteFile(file, data, size, &written, nullptr) != FALSE;
    if (wrote && written == size) return true;
    report.failure = FetchFailure::LocalFile;
    report.failedCall = L"WriteFile";
    // A WriteFile that succeeds with fewer bytes sets no error of its own, so the code is supplied
    // here.
    report.error = wrote ? ERROR_DISK_FULL : ::GetLastError();
    return false;
}

bool FlushToDisk(HANDLE file, FetchReport& report) {
    // A successful WriteFile may have reached just the system cache; this waits until the data has
    // been passed to the disk.
    if (::FlushFileBuffers(file)) return true;
    report.failure = FetchFailure::LocalFile;
    report.failedCall = L"FlushFileBuffers";
    report.error = ::GetLastError();
    return false;
}

char* AcquireBuffer(WriteStage& stage) {
    ::AcquireSRWLockExclusive(&stage.lock);
    while (!stage.stop && stage.handedOver - stage.done == kStageBuffers) {
        ::SleepConditionVariableSRW(&stage.changed, &stage.lock, INFINITE, 0);
    }
    char* buffer = stage.stop ? nullptr : SlotOf(stage, stage.handedOver);
    ::ReleaseSRWLockExclusive(&stage.lock);
    return buffer;
}

void HandOver(WriteStage& stage, DWORD size) {
    ::AcquireSRWLockExclusive(&stage.lock);
    stage.sizes[stage.handedOver % kStageBuffers] = size;
    ++stage.handedOver;
    ::ReleaseSRWLockExclusive(&stage.lock);
    ::WakeAllConditionVariable(&stage.changed);
}

WriteStageThread::WriteStageThread(WriteStage& stage)
    : stage_(stage), thread_(::CreateThread(nullptr, 0, WriteStageMain, &stage, 0, nullptr)) {}

WriteStageThread::~WriteStageThread() {
    // Wakes a writer still waiting for buffers; without it, Join would block forever when the
    // reader leaves before Finish.
    StopStage(stage_, nullptr);
    Join();
}

bool WriteStageThread::Finish() {
    ::AcquireSRWLockExclusive(&stage_.lock);
    stage_.readerFinished = true;
    ::ReleaseSRWLockExclusive(&stage_.lock);
    ::WakeAllConditionVariable(&stage_.changed);
    Join();
    return stage_.failure.failure == FetchFailure::None;
}

void WriteStageThread::Join() {
    // The handle is empty if CreateThread failed or an earlier Join reset it, as when the
    // destructor runs after Finish.
    if (thread_) ::WaitForSingleObject(thread_.get(), INFINITE);
    thread_.reset();
}
