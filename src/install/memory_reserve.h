#pragma once
// The memory a run keeps in reserve against an allocation that fails.
#include <atomic>
#include <cstddef>
#include <new>

// Memory set aside for the moment an allocation of the run fails, and handed back then: a heap
// that has run dry to its last bytes would otherwise end the process in the throw itself (the C++
// runtime allocates while it throws, in winpthreads' pthread_once, which reads through a null
// pointer when it gets nothing). For the length of a run, the first failed allocation of the
// process gives the reserve back and fails as usual, with std::bad_alloc, which the run catches.
class MemoryReserve {
public:
    MemoryReserve() : previous_(std::set_new_handler(GiveBackAndFail)) {
        held.store(new (std::nothrow) char[kBytes]);
    }
    MemoryReserve(const MemoryReserve&) = delete;
    MemoryReserve& operator=(const MemoryReserve&) = delete;
    ~MemoryReserve() {
        std::set_new_handler(previous_);
        delete[] held.exchange(nullptr);
    }

private:
    static constexpr size_t kBytes = size_t{1} << 20;
    static inline std::atomic<char*> held{nullptr};

    static void GiveBackAndFail() {
        delete[] held.exchange(nullptr);
        throw std::bad_alloc();
    }

    std::new_handler previous_;
};
