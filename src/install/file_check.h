#pragma once
// What a run knows of a local file without downloading it: its size and last-write time from one
// attribute query, and the rule that judges a hashed entry by them and by the install record (whose
// verdict "hash first" HashFile of body_hash.h then carries out).
#include "install/formats/install_record.h"
#include "install/formats/manifest.h"

#include <cstdint>
#include <string>

struct LocalFacts {
    int64_t size = -1;       // -1 when the attributes could not be read (a missing file)
    uint64_t writeTime = 0;  // last-write time, FILETIME ticks
};

// Size and time from the same GetFileAttributesExW call.
LocalFacts QueryLocalFacts(const std::wstring& localPath);

enum class HashedJudgement {
    UpToDate,   // the record holds this file, at this size and time, with the entry's hash
    Pending,    // missing, another size, or recorded at this size and time with another hash
    HashFirst,  // only the file's bytes can tell
};

// Rule for an entry with a hash (not a ".config" one, which keeps its own rule): the record
// vouches only for a file it saw at the same size and last-write time; verifyAll trusts no record.
HashedJudgement JudgeHashedEntry(const ManifestEntry& entry, const LocalFacts& local, const RecordedFile* recorded,
                                 bool verifyAll);
