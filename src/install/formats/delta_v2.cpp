#include "install/formats/delta_v2.h"

#include "shared/text.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

namespace {

constexpr char kMagic[8] = {'O', 'R', 'V', 'X', 'D', 'L', 'T', 'A'};
constexpr unsigned kKindLiteral = 0, kKindAlong = 1, kKindElsewhere = 2;
constexpr uint8_t kShortLengths = 63;
constexpr size_t kLznt1Chunk = 4096;

uint64_t ReadLittleEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

using DecompressBuffer = LONG(NTAPI*)(USHORT format, PUCHAR out, ULONG outSize, PUCHAR in, ULONG inSize,
                                      PULONG outFinal);

// ntdll is in every process: looked up once, it adds no entry to the launcher's import table.
DecompressBuffer FindDecompressBuffer() {
    static const DecompressBuffer found = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        FARPROC proc = ntdll ? ::GetProcAddress(ntdll, "RtlDecompressBuffer") : nullptr;
        return reinterpret_cast<DecompressBuffer>(reinterpret_cast<void*>(proc));
    }();
    return found;
}

// The next varint of an op at ops[at]: false when the ops end inside it (truncated) or it goes
// past 64 bits (overflow).
enum class VarintRead { Ok, Truncated, Overflow };

VarintRead ReadVarint(const std::vector<uint8_t>& ops, size_t& at, uint64_t& value) {
    value = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (at >= ops.size()) return VarintRead::Truncated;
        const uint8_t byte = ops[at++];
        if (shift > 63 || (shift == 63 && byte > 1)) return VarintRead::Overflow;
        value |= uint64_t{byte & 0x7Fu} << shift;
        if (byte < 0x80) return VarintRead::Ok;
    }
}

bool ReadSize(std::string_view text, uint64_t& size) {
    return !text.empty() && text.size() <= 19 && text[0] != '0' && ParseDecimal(text, size);
}

}  // namespace

bool DecodeLznt1(const uint8_t* packed, size_t packedSize, size_t size, std::vector<uint8_t>& out) {
    const DecompressBuffer decompress = FindDecompressBuffer();
    if (!decompress || packedSize == 0 || packedSize > ULONG_MAX || size > ULONG_MAX - kLznt1Chunk) return false;
    // One chunk more than asked for: a stream that decodes to more bytes than its section says
    // shows as a longer result instead of being cut where the buffer ends.
    out.resize(size + kLznt1Chunk);
    ULONG made = 0;
    const LONG status = decompress(COMPRESSION_FORMAT_LZNT1, out.data(), static_cast<ULONG>(out.size()),
                                   const_cast<PUCHAR>(packed), static_cast<ULONG>(packedSize), &made);
    if (status < 0 || made != size) return false;
    out.resize(size);
    return true;
}

bool DeltaV2Decoder::Reject(std::string reason) {
    state_ = State::Failed;
    reason_ = std::move(reason);
    return false;
}

std::string DeltaV2Decoder::InBlock(const char* what) const {
    return std::string(what) + " in block " + std::to_string(block_);
}

bool DeltaV2Decoder::Feed(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size && state_ != State::Failed) {
        switch (state_) {
        case State::Header: {
            const size_t take = std::min(kDeltaHeaderSize - headSize_, size - at);
            std::memcpy(head_ + headSize_, data + at, take);
            headSize_ += take;
            at += take;
            consumed_ += take;
            if (headSize_ == kDeltaHeaderSize) TakeHeader();
            break;
        }
        case State::Codec:
            ++consumed_;
            TakeCodec(data[at++]);
            break;
        case State::Size:
        case State::PackedSize: {
            ++consumed_;
            bool done = false;
            uint64_t& value = state_ == State::Size ? size_ : packedSize_;
            if (!TakeVarintByte(data[at++], value, done) || !done) break;
            if (value > kDeltaV2SectionLimit) {
                Reject(InBlock("section too large"));
            } else if (state_ == State::Size && codec_ == kDeltaV2CodecLznt1) {
                state_ = State::PackedSize;
                varint_ = 0;
                shift_ = 0;
            } else {
                if (codec_ == kDeltaV2CodecStored) packedSize_ = size_;
                StartBody();
            }
            break;
        }
        case State::Body: {
            std::vector<uint8_t>& into = codec_ == kDeltaV2CodecStored ? (second_ ? literalBytes_ : ops_) : packed_;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(packedSize_ - into.size(), size - at));
            into.insert(into.end(), data + at, data + at + take);
            at += take;
            consumed_ += take;
            if (into.size() == packedSize_) TakeBody();
            break;
        }
        case State::Ended:
            Reject("bytes after the end mark");
            break;
        case State::Failed:
            break;
        }
    }
    return state_ != State::Failed;
}

bool DeltaV2Decoder::Finish() {
    switch (state_) {
    case State::Header: return Reject("truncated header");
    case State::Codec:
        if (!second_) return Reject("no end mark");
        return Reject("truncated block " + std::to_string(block_));
    case State::Size:
    case State::PackedSize:
    case State::Body: return Reject("truncated block " + std::to_string(block_));
    case State::Ended: return true;
    case State::Failed: break;
    }
    return false;
}

bool DeltaV2Decoder::TakeHeader() {
    if (std::memcmp(head_, kMagic, sizeof kMagic) != 0) return Reject("not a delta");
    const uint32_t version = static_cast<uint32_t>(ReadLittleEndian(head_ + 8, 4));
    if (version != kDeltaV2Version) return Reject("unsupported version " + std::to_string(version));
    header_.baseSize = ReadLittleEndian(head_ + 12, 8);
    header_.targetSize = ReadLittleEndian(head_ + 20, 8);
    std::memcpy(header_.baseSha256.data(), head_ + 28, 32);
    std::memcpy(header_.targetSha256.data(), head_ + 60, 32);
    if (!sink_.OnHeader(header_)) return Reject("stopped");
    state_ = State::Codec;
    return true;
}

bool DeltaV2Decoder::TakeCodec(uint8_t codec) {
    if (!second_) {
        if (codec == kDeltaV2End) {
            if (written_ != header_.targetSize) {
                return Reject("short of the target size (" + std::to_string(written_) + " of " +
                              std::to_string(header_.targetSize) + ")");
            }
            state_ = State::Ended;
            return true;
        }
        ++block_;
    }
    if (codec != kDeltaV2CodecStored && codec != kDeltaV2CodecLznt1) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", codec);
        return Reject(InBlock((std::string("unknown codec ") + code).c_str()));
    }
    codec_ = codec;
    size_ = packedSize_ = 0;
    varint_ = 0;
    shift_ = 0;
    state_ = State::Size;
    return true;
}

bool DeltaV2Decoder::TakeVarintByte(uint8_t byte, uint64_t& value, bool& done) {
    if (shift_ > 63 || (shift_ == 63 && byte > 1)) return Reject(InBlock("varint overflow"));
    varint_ |= uint64_t{byte & 0x7Fu} << shift_;
    shift_ += 7;
    done = byte < 0x80;
    if (done) value = varint_;
    return true;
}

bool DeltaV2Decoder::StartBody() {
    std::vector<uint8_t>& into = codec_ == kDeltaV2CodecStored ? (second_ ? literalBytes_ : ops_) : packed_;
    into.clear();
    into.reserve(static_cast<size_t>(packedSize_));
    state_ = State::Body;
    if (packedSize_ == 0) return TakeBody();
    return true;
}

bool DeltaV2Decoder::TakeBody() {
    std::vector<uint8_t>& decoded = second_ ? literalBytes_ : ops_;
    if (codec_ == kDeltaV2CodecLznt1 &&
        !DecodeLznt1(packed_.data(), packed_.size(), static_cast<size_t>(size_), decoded)) {
        return Reject(InBlock("section does not decode"));
    }
    if (!second_) {
        if (decoded.empty()) return Reject(InBlock("no ops"));
        second_ = true;
        state_ = State::Codec;
        return true;
    }
    second_ = false;
    state_ = State::Codec;
    return RunBlock();
}

// The block's ops, each checked before the sink sees it.
bool DeltaV2Decoder::RunBlock() {
    size_t at = 0;
    size_t used = 0;  // literal bytes taken
    while (at < ops_.size()) {
        const uint8_t tag = ops_[at++];
        const unsigned kind = tag >> 6;
        uint64_t length = (tag & 0x3Fu) + 1;
        if (kind > kKindElsewhere) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02x", tag);
            return Reject(InBlock((std::string("unknown op ") + code).c_str()));
        }
        uint64_t value = 0;
        const auto varint = [&] {
            const VarintRead read = ReadVarint(ops_, at, value);
            if (read == VarintRead::Truncated) return Reject(InBlock("truncated op"));
            if (read == VarintRead::Overflow) return Reject(InBlock("varint overflow"));
            return true;
        };
        if (length > kShortLengths) {
            if (!varint()) return false;
            if (value > UINT64_MAX - 64) return Reject(InBlock("varint overflow"));
            length = 64 + value;
        }
        const uint64_t room = header_.targetSize - written_;
        if (kind == kKindLiteral) {
            if (length > room) return Reject(InBlock("data past the target size"));
            if (length > literalBytes_.size() - used) return Reject(InBlock("literal stream short"));
            if (!sink_.OnLiteral(literalBytes_.data() + used, static_cast<size_t>(length))) return Reject("stopped");
            used += static_cast<size_t>(length);
            along_ = along_ > UINT64_MAX - length ? UINT64_MAX : along_ + length;
        } else {
            uint64_t start = along_;
            if (kind == kKindElsewhere) {
                if (!varint()) return false;
                if (value & 1) {
                    const uint64_t back = (value >> 1) + 1;
                    if (back > along_) return Reject(InBlock("copy outside the base"));
                    start = along_ - back;
                } else {
                    const uint64_t ahead = value >> 1;
                    if (ahead > header_.baseSize || along_ > header_.baseSize - ahead) {
                        return Reject(InBlock("copy outside the base"));
                    }
                    start = along_ + ahead;
                }
            }
            if (start > header_.baseSize || length > header_.baseSize - start) {
                return Reject(InBlock("copy outside the base"));
            }
            if (length > room) return Reject(InBlock("data past the target size"));
            if (!sink_.OnCopy(start, length)) return Reject("stopped");
            along_ = start + length;
        }
        written_ += length;
    }
    if (used != literalBytes_.size()) return Reject(InBlock("literal stream long"));
    return true;
}

std::vector<DeltaIndexEntry> ParseDeltaV2Index(std::string_view text) {
    std::vector<DeltaIndexEntry> entries;
    std::set<std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>>> listed;
    ForEachLine(text, [&](std::string_view line) {
        DeltaIndexEntry entry;
        if (line.size() > 133 && line.substr(0, 3) == "v2 " && line[67] == ' ' && line[132] == ' ' &&
            DecodeHex(line.substr(3, 64), entry.targetSha256) && DecodeHex(line.substr(68, 64), entry.baseSha256) &&
            ReadSize(line.substr(133), entry.size) && listed.emplace(entry.targetSha256, entry.baseSha256).second) {
            entry.version = kDeltaV2Version;
            entries.push_back(entry);
        }
    });
    return entries;
}

std::wstring DeltaUrlFor(const DeltaIndexEntry& listed) {
    return listed.version == kDeltaV2Version ? DeltaV2UrlPart(listed.baseSha256, listed.targetSha256)
                                             : DeltaUrlPart(listed.baseSha256, listed.targetSha256);
}

std::wstring DeltaV2UrlPart(const std::array<uint8_t, 32>& baseSha256, const std::array<uint8_t, 32>& targetSha256) {
    return DeltaUrlPart(baseSha256, targetSha256) + L"2";
}
