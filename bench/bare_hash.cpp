// The reference for the launcher's first check of a file: the least a program must do to know a
// local file's SHA-256 with BCrypt, read through buffers of the size the launcher reads (HashFile's
// kChunkSize), with nothing else around it. The clock starts once the provider is open.
//   bare_hash FILE
// Prints one JSON line: seconds on the clock, the bytes hashed and the digest.
#include "bench_common.h"
#include "install/wire/fetch_types.h"

#include <bcrypt.h>

#include <cstdio>
#include <memory>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return 1;
    const auto buffer = std::make_unique<char[]>(kChunkSize);
    const double start = NowSeconds();
    HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    ::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
    unsigned long long total = 0;
    DWORD read = 0;
    while (::ReadFile(file, buffer.get(), kChunkSize, &read, nullptr) && read > 0) {
        ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(buffer.get()), read, 0);
        total += read;
    }
    unsigned char digest[32] = {};
    ::BCryptFinishHash(hash, digest, sizeof(digest), 0);
    const double seconds = NowSeconds() - start;
    ::CloseHandle(file);
    ::BCryptDestroyHash(hash);
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    char hex[65] = {};
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::printf("{\"seconds\": %.4f, \"bytes\": %llu, \"sha256\": \"%s\"}\n", seconds, total, hex);
    return 0;
}
