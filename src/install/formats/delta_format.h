#pragma once
// A delta turns the player's old file (the base) into the new one (the target): a header with both
// sizes and both SHA-256s, then ops that copy a range of the base or take the next bytes of the
// delta, then an end mark (docs/delta-format.md). The publisher's tool makes them
// (tools/orvex_delta.py), and its reader applies the same checks as this one.
//
// DeltaDecoder reads a delta as it streams in, in pieces of any size, and holds no more of it than
// the header: literal bytes are handed on straight from the piece they arrived in. Every op is
// checked before it is handed on, so a user that writes what it is given never writes outside the
// target's size nor reads outside the base's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct DeltaHeader {
    uint64_t baseSize = 0;
    uint64_t targetSize = 0;
    std::array<uint8_t, 32> baseSha256{};
    std::array<uint8_t, 32> targetSha256{};
};

// The fixed sizes of the format, for a user that bounds what it fetches.
constexpr size_t kDeltaHeaderSize = 92;   // magic 8, version 4, sizes 8 + 8, hashes 32 + 32
constexpr uint32_t kDeltaVersion = 1;
constexpr uint8_t kDeltaOpCopy = 0x43;     // 'C', then offset and length (u64 each)
constexpr uint8_t kDeltaOpLiteral = 0x4C;  // 'L', then length (u64) and that many bytes
constexpr uint8_t kDeltaOpEnd = 0x45;      // 'E', the last byte of a delta

// What the delta asks for, in order. A callback that returns false stops the decoding: the decoder
// then fails with the reason "stopped", and the user knows its own reason.
class DeltaSink {
public:
    virtual ~DeltaSink() = default;
    // Once, before any op: the base's size and hash are for the user to compare with its file.
    virtual bool OnHeader(const DeltaHeader& header) = 0;
    // The next length bytes of the target are the base's bytes from offset (checked: inside the
    // base, not past the target's size, length above 0).
    virtual bool OnCopy(uint64_t offset, uint64_t length) = 0;
    // The next size bytes of the target (size above 0). One literal op may come in several calls,
    // split where the pieces fed to the decoder were split.
    virtual bool OnLiteral(const uint8_t* data, size_t size) = 0;
};

class DeltaDecoder {
public:
    explicit DeltaDecoder(DeltaSink& sink) : sink_(sink) {}
    DeltaDecoder(const DeltaDecoder&) = delete;
    DeltaDecoder& operator=(const DeltaDecoder&) = delete;

    // Takes the next size bytes of the delta. False once the delta has failed (Reason() says why);
    // after a failure nothing more reaches the sink and further pieces are ignored.
    bool Feed(const uint8_t* data, size_t size);
    // Once every byte has been fed: true when the end mark was the last byte and the ops made
    // exactly the target's size; otherwise the delta has failed (a truncated one, for instance).
    bool Finish();

    bool Failed() const { return state_ == State::Failed; }
    // The end mark has been read (and nothing after it so far).
    bool Ended() const { return state_ == State::Ended; }
    // Why the delta failed, e.g. "copy outside the base at 110"; empty while it has not.
    const std::string& Reason() const { return reason_; }
    // Bytes of the delta taken so far, and bytes of the target its ops have made so far.
    uint64_t Consumed() const { return consumed_; }
    uint64_t Written() const { return written_; }
    const DeltaHeader& Header() const { return header_; }

private:
    enum class State { Header, OpCode, OpFields, Literal, Ended, Failed };

    bool Reject(std::string reason);
    bool TakeHeader();
    bool TakeOpFields();

    DeltaSink& sink_;
    State state_ = State::Header;
    std::string reason_;
    DeltaHeader header_{};
    std::array<uint8_t, kDeltaHeaderSize> pending_{};  // the header or an op's fields, as they arrive
    size_t pendingSize_ = 0;
    size_t pendingWanted_ = kDeltaHeaderSize;
    uint8_t op_ = 0;
    uint64_t opAt_ = 0;           // the delta offset where the current op starts
    uint64_t literalLeft_ = 0;
    uint64_t consumed_ = 0;
    uint64_t written_ = 0;
};

// One usable line of the index "deltas.txt": the delta from base to target lies at
// DeltaUrlPart(base, target) under the base URL and has exactly size bytes.
struct DeltaIndexEntry {
    std::array<uint8_t, 32> targetSha256{};
    std::array<uint8_t, 32> baseSha256{};
    uint64_t size = 0;
    uint32_t version = 1;  // of the delta's format: 2 for a "v2" line (install/formats/delta_v2.h)
    bool operator==(const DeltaIndexEntry&) const = default;
};

// Every usable line of an index, in line order: "<target sha256> <base sha256> <size>" (64 hex
// digits of either case, one space, 64 hex digits, one space, 1 to 19 decimal digits without a
// leading zero), after a trailing CR and trailing spaces are trimmed. Blank lines, '#' comments and
// every other line are absent, as is a line for a pair an earlier line listed already.
std::vector<DeltaIndexEntry> ParseDeltaIndex(std::string_view text);

// "deltas/<base sha256>-<target sha256>.delta", lowercase hex: the delta's path under the base URL.
std::wstring DeltaUrlPart(const std::array<uint8_t, 32>& baseSha256, const std::array<uint8_t, 32>& targetSha256);
