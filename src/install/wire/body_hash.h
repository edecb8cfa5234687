#pragma once
// SHA-256 through the platform's BCrypt: fed chunk by chunk while a body streams, over bytes at
// hand, or over a file on disk.
#include "shared/owners.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// BCrypt's SHA-256 over one body, fed chunk by chunk. A failed call is kept with its status, for
// whoever reports it.
class BodyHash {
public:
    bool Open();
    bool Add(const char* data, unsigned long size);
    bool Finish(std::array<uint8_t, 32>& digest);
    const wchar_t* failedCall() const { return failedCall_; }
    unsigned long status() const { return status_; }

private:
    bool Check(const wchar_t* call, NTSTATUS status);

    UniqueAlgorithm algorithm_;  // declared first: the hash object goes before its provider
    UniqueCryptHash hash_;
    const wchar_t* failedCall_ = L"";
    unsigned long status_ = 0;
};

// SHA-256 of bytes; false only when the platform's hash provider fails.
bool Sha256(std::string_view bytes, std::array<uint8_t, 32>& digest);

// SHA-256 of a whole file, read front to back through one buffer of kChunkSize bytes, so that a
// file of any size costs that buffer alone. onChunk, when given, hears the size of every chunk
// once it is hashed. False when the file cannot be opened or read, or the hash provider fails.
bool HashFile(const std::wstring& path, std::array<uint8_t, 32>& digest,
              const std::function<void(unsigned long)>& onChunk = {});
