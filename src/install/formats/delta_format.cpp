#include "install/formats/delta_format.h"

#include "shared/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

namespace {

constexpr char kMagic[8] = {'O', 'R', 'V', 'X', 'D', 'L', 'T', 'A'};
constexpr size_t kCopyFields = 16;     // offset, length
constexpr size_t kLiteralFields = 8;   // length

uint64_t ReadLittleEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

std::string At(const char* what, uint64_t offset) { return std::string(what) + " at " + std::to_string(offset); }

// 1 to 19 digits without a leading zero: the format's own bound, under the 64-bit range.
bool ReadSize(std::string_view text, uint64_t& size) {
    return !text.empty() && text.size() <= 19 && text[0] != '0' && ParseDecimal(text, size);
}

bool ReadIndexLine(std::string_view line, DeltaIndexEntry& entry) {
    return line.size() > 130 && line[64] == ' ' && line[129] == ' ' && DecodeHex(line.substr(0, 64), entry.targetSha256) &&
           DecodeHex(line.substr(65, 64), entry.baseSha256) && ReadSize(line.substr(130), entry.size);
}

}  // namespace

bool DeltaDecoder::Reject(std::string reason) {
    state_ = State::Failed;
    reason_ = std::move(reason);
    return false;
}

bool DeltaDecoder::Feed(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size && state_ != State::Failed) {
        switch (state_) {
        case State::Header:
        case State::OpFields: {
            const size_t take = std::min(pendingWanted_ - pendingSize_, size - at);
            std::memcpy(pending_.data() + pendingSize_, data + at, take);
            pendingSize_ += take;
            at += take;
            consumed_ += take;
            if (pendingSize_ == pendingWanted_) {
                if (state_ == State::Header) {
                    TakeHeader();
                } else {
                    TakeOpFields();
                }
            }
            break;
        }
        case State::OpCode:
            op_ = data[at];
            opAt_ = consumed_;
            ++at;
            ++consumed_;
            pendingSize_ = 0;
            if (op_ == kDeltaOpCopy) {
                pendingWanted_ = kCopyFields;
                state_ = State::OpFields;
            } else if (op_ == kDeltaOpLiteral) {
                pendingWanted_ = kLiteralFields;
                state_ = State::OpFields;
            } else if (op_ == kDeltaOpEnd) {
                if (written_ != header_.targetSize) {
                    Reject("short of the target size (" + std::to_string(written_) + " of " +
                         std::to_string(header_.targetSize) + ")");
                } else {
                    state_ = State::Ended;
                }
            } else {
                char code[8];
                std::snprintf(code, sizeof code, "0x%02x", op_);
                Reject(At((std::string("unknown op ") + code).c_str(), opAt_));
            }
            break;
        case State::Literal: {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(literalLeft_, size - at));
            const bool going = sink_.OnLiteral(data + at, take);
            at += take;
            consumed_ += take;
            written_ += take;
            literalLeft_ -= take;
            if (!going) {
                Reject("stopped");
            } else if (literalLeft_ == 0) {
                state_ = State::OpCode;
            }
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

bool DeltaDecoder::Finish() {
    switch (state_) {
    case State::Header: return Reject("truncated header");
    case State::OpFields: return Reject("truncated op");
    case State::Literal: return Reject("truncated data");
    case State::OpCode: return Reject("no end mark");
    case State::Ended: return true;
    case State::Failed: break;
    }
    return false;
}

bool DeltaDecoder::TakeHeader() {
    const uint8_t* bytes = pending_.data();
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return Reject("not a delta");
    const uint32_t version = static_cast<uint32_t>(ReadLittleEndian(bytes + 8, 4));
    if (version != kDeltaVersion) return Reject("unsupported version " + std::to_string(version));
    header_.baseSize = ReadLittleEndian(bytes + 12, 8);
    header_.targetSize = ReadLittleEndian(bytes + 20, 8);
    std::memcpy(header_.baseSha256.data(), bytes + 28, 32);
    std::memcpy(header_.targetSha256.data(), bytes + 60, 32);
    if (!sink_.OnHeader(header_)) return Reject("stopped");
    state_ = State::OpCode;
    return true;
}

bool DeltaDecoder::TakeOpFields() {
    const uint8_t* bytes = pending_.data();
    const uint64_t room = header_.targetSize - written_;
    if (op_ == kDeltaOpCopy) {
        const uint64_t offset = ReadLittleEndian(bytes, 8);
        const uint64_t length = ReadLittleEndian(bytes + 8, 8);
        if (length == 0) return Reject(At("empty op", opAt_));
        if (offset > header_.baseSize || length > header_.baseSize - offset) return Reject(At("copy outside the base", opAt_));
        if (length > room) return Reject(At("data past the target size", opAt_));
        if (!sink_.OnCopy(offset, length)) return Reject("stopped");
        written_ += length;
        state_ = State::OpCode;
        return true;
    }
    const uint64_t length = ReadLittleEndian(bytes, 8);
    if (length == 0) return Reject(At("empty op", opAt_));
    if (length > room) return Reject(At("data past the target size", opAt_));
    literalLeft_ = length;
    state_ = State::Literal;
    return true;
}

std::vector<DeltaIndexEntry> ParseDeltaIndex(std::string_view text) {
    std::vector<DeltaIndexEntry> entries;
    std::set<std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>>> listed;
    ForEachLine(text, [&](std::string_view line) {
        DeltaIndexEntry entry;
        if (ReadIndexLine(line, entry) && listed.emplace(entry.targetSha256, entry.baseSha256).second) {
            entries.push_back(entry);
        }
    });
    return entries;
}

std::wstring DeltaUrlPart(const std::array<uint8_t, 32>& baseSha256, const std::array<uint8_t, 32>& targetSha256) {
    std::wstring part = L"deltas/";
    AppendHex(part, baseSha256);
    part += L'-';
    AppendHex(part, targetSha256);
    part += L".delta";
    return part;
}
