#pragma once
// Version 2 of the delta file (docs/delta-format.md): the version 1 header with version 2, then
// blocks, then the end mark 0x45. A block is two sections, its ops and the literal bytes they take;
// a section is a codec byte (0 stored, 1 LZNT1), its decoded size (a varint, at most
// kDeltaV2SectionLimit), for LZNT1 its packed size (a varint), then its bytes. An op is a tag byte
// (kind in the top two bits: literal, copy where the last copy left off, copy elsewhere; length - 1
// in the low six, or 63 and a varint of length - 64), and for a copy elsewhere the zigzag varint of
// its offset's distance from where the last copy left off (plus the literal bytes since).
//
// DeltaV2Decoder reads such a delta as it streams in and hands the same ops as DeltaDecoder to a
// DeltaSink, each checked first. It holds one block at a time: its packed section and the decoded
// ops and literals, a few MiB at most whatever the delta's size. LZNT1 is decoded by ntdll's
// RtlDecompressBuffer, found at run time: the launcher carries no decompressor and no import of it.
#include "install/formats/delta_format.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr uint32_t kDeltaV2Version = 2;
constexpr size_t kDeltaV2SectionLimit = size_t{1} << 20;  // decoded (and packed) bytes of one section
constexpr uint8_t kDeltaV2CodecStored = 0;
constexpr uint8_t kDeltaV2CodecLznt1 = 1;
constexpr uint8_t kDeltaV2End = 0x45;

// The size bytes that packed LZNT1 bytes decode to, into out (resized to size): false when they do
// not decode to exactly that many bytes, or ntdll has no RtlDecompressBuffer.
bool DecodeLznt1(const uint8_t* packed, size_t packedSize, size_t size, std::vector<uint8_t>& out);

class DeltaV2Decoder {
public:
    explicit DeltaV2Decoder(DeltaSink& sink) : sink_(sink) {}
    DeltaV2Decoder(const DeltaV2Decoder&) = delete;
    DeltaV2Decoder& operator=(const DeltaV2Decoder&) = delete;

    // As DeltaDecoder's: the next size bytes of the delta; false once it has failed.
    bool Feed(const uint8_t* data, size_t size);
    // Once every byte has been fed: true when the end mark was the last byte and the ops made
    // exactly the target's size.
    bool Finish();

    bool Failed() const { return state_ == State::Failed; }
    bool Ended() const { return state_ == State::Ended; }
    // Why the delta failed, e.g. "copy outside the base in block 3"; empty while it has not.
    const std::string& Reason() const { return reason_; }
    uint64_t Consumed() const { return consumed_; }
    uint64_t Written() const { return written_; }
    const DeltaHeader& Header() const { return header_; }

private:
    enum class State { Header, Codec, Size, PackedSize, Body, Ended, Failed };

    bool Reject(std::string reason);
    std::string InBlock(const char* what) const;
    bool TakeHeader();
    bool TakeCodec(uint8_t codec);
    bool TakeVarintByte(uint8_t byte, uint64_t& value, bool& done);
    bool StartBody();
    bool TakeBody();
    bool RunBlock();

    DeltaSink& sink_;
    State state_ = State::Header;
    std::string reason_;
    DeltaHeader header_{};
    uint8_t head_[kDeltaHeaderSize] = {};
    size_t headSize_ = 0;
    uint64_t consumed_ = 0;
    uint64_t written_ = 0;
    uint64_t block_ = 0;       // the block being read, from 1
    bool second_ = false;      // its second section (the literals) is being read
    uint8_t codec_ = 0;
    uint64_t varint_ = 0;      // the varint being read
    unsigned shift_ = 0;
    uint64_t size_ = 0;        // the section's decoded size
    uint64_t packedSize_ = 0;  // and its bytes in the delta
    std::vector<uint8_t> packed_;  // an LZNT1 section as it arrives
    std::vector<uint8_t> ops_;
    std::vector<uint8_t> literalBytes_;
    uint64_t along_ = 0;  // where the last copy left off, plus the literal bytes since
};

// "v2 <target sha256> <base sha256> <size>" lines of an index, in line order (trimmed as
// ParseDeltaIndex trims; a pair listed twice counts by its first line). ParseDeltaIndex skips
// them: they do not start with a hash, so launchers that read only version 1 never see them.
std::vector<DeltaIndexEntry> ParseDeltaV2Index(std::string_view text);

// "deltas/<base sha256>-<target sha256>.delta2": a name launchers that read only version 1 never ask for.
std::wstring DeltaV2UrlPart(const std::array<uint8_t, 32>& baseSha256, const std::array<uint8_t, 32>& targetSha256);
// The listed delta's path under the base URL, by its version.
std::wstring DeltaUrlFor(const DeltaIndexEntry& listed);
