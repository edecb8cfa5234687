#include "install/wire/body_hash.h"

#include "install/wire/fetch_types.h"

#include <limits>
#include <memory>

bool BodyHash::Open() {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!Check(L"BCryptOpenAlgorithmProvider", ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM,
                                                                               nullptr, 0))) {
        return false;
    }
    algorithm_.reset(algorithm);
    BCRYPT_HASH_HANDLE hash = nullptr;
    // No object buffer: the provider allocates the hash object itself (Windows 7 and later).
    if (!Check(L"BCryptCreateHash", ::BCryptCreateHash(algorithm_.get(), &hash, nullptr, 0, nullptr, 0, 0))) {
        return false;
    }
    hash_.reset(hash);
    return true;
}

bool BodyHash::Add(const char* data, unsigned long size) {
    return Check(L"BCryptHashData",
                 ::BCryptHashData(hash_.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(data)), size, 0));
}

bool BodyHash::Finish(std::array<uint8_t, 32>& digest) {
    return Check(L"BCryptFinishHash",
                 ::BCryptFinishHash(hash_.get(), digest.data(), static_cast<ULONG>(digest.size()), 0));
}

bool BodyHash::Check(const wchar_t* call, NTSTATUS status) {
    if (BCRYPT_SUCCESS(status)) return true;
    failedCall_ = call;
    status_ = static_cast<unsigned long>(status);
    return false;
}

bool Sha256(std::string_view bytes, std::array<uint8_t, 32>& digest) {
    BodyHash hash;
    if (!hash.Open()) return false;
    // BCryptHashData takes a 32-bit length: bytes past 4 GiB go in several pieces.
    constexpr size_t kPiece = std::numeric_limits<ULONG>::max();
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
        const size_t length = bytes.size() - at < kPiece ? bytes.size() - at : kPiece;
        if (!hash.Add(bytes.data() + at, static_cast<unsigned long>(length))) return false;
    }
    return hash.Finish(digest);
}

bool HashFile(const std::wstring& path, std::array<uint8_t, 32>& digest,
              const std::function<void(unsigned long)>& onChunk) {
    // Others may read the file meanwhile (the client, a second launcher); nobody may write it.
    const UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return false;
    BodyHash hash;
    if (!hash.Open()) return false;
    const auto buffer = std::make_unique<char[]>(kChunkSize);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), buffer.get(), kChunkSize, &read, nullptr)) return false;
        if (read == 0) break;
        if (!hash.Add(buffer.get(), read)) return false;
        if (onChunk) onChunk(read);
    }
    return hash.Finish(digest);
}
