#include "install/formats/delta_format.h"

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

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ReadHash(std::string_view text, std::array<uint8_t, 32>& hash) {
    if (text.size() != 64) return false;
    for (size_t i = 0; i < 32; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        hash[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

bool ReadSize(std::string_view text, uint64_t& size) {
    if (text.empty() || text.size() > 19 || text[0] == '0') return false;
    size = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        size = size * 10 + static_cast<uint64_t>(c - '0');  // 19 digits never overflow 64 bits
    }
    return true;
}

bool ReadIndexLine(std::string_view line, DeltaIndexEntry& entry) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    return line.size() > 130 && line[64] == ' ' && line[129] == ' ' && ReadHash(line.substr(0, 64), entry.targetSha256) &&
           ReadHash(line.substr(65, 64), entry.baseSha256) && ReadSize(line.substr(130), entry.size);
}

void AppendHex(std::wstring& out, const std::array<uint8_t, 32>& hash) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    for (uint8_t byte : hash) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
}

}  // namespace

bool DeltaDecoder::Fail(std::string reason) {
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
                    Fail("short of the target size (" + std::to_string(written_) + " of " +
                         std::to_string(header_.targetSize) + ")");
                } else {
                    state_ = State::Ended;
                }
            } else {
                char code[8];
                std::snprintf(code, sizeof code, "0x%02x", op_);
                Fail(At((std::string("unknown op ") + code).c_str(), opAt_));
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
                Fail("stopped");
            } else if (literalLeft_ == 0) {
                state_ = State::OpCode;
            }
            break;
        }
        case State::Ended:
            Fail("bytes after the end mark");
            break;
        case State::Failed:
            break;
        }
    }
    return state_ != State::Failed;
}

bool DeltaDecoder::Finish() {
    switch (state_) {
    case State::Header: return Fail("truncated header");
    case State::OpFields: return Fail("truncated op");
    case State::Literal: return Fail("truncated data");
    case State::OpCode: return Fail("no end mark");
    case State::Ended: return true;
    case State::Failed: break;
    }
    return false;
}

bool DeltaDecoder::TakeHeader() {
    const uint8_t* bytes = pending_.data();
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return Fail("not a delta");
    const uint32_t version = static_cast<uint32_t>(ReadLittleEndian(bytes + 8, 4));
    if (version != kDeltaVersion) return Fail("unsupported version " + std::to_string(version));
    header_.baseSize = ReadLittleEndian(bytes + 12, 8);
    header_.targetSize = ReadLittleEndian(bytes + 20, 8);
    std::memcpy(header_.baseSha256.data(), bytes + 28, 32);
    std::memcpy(header_.targetSha256.data(), bytes + 60, 32);
    if (!sink_.OnHeader(header_)) return Fail("stopped");
    state_ = State::OpCode;
    return true;
}

bool DeltaDecoder::TakeOpFields() {
    const uint8_t* bytes = pending_.data();
    const uint64_t room = header_.targetSize - written_;
    if (op_ == kDeltaOpCopy) {
        const uint64_t offset = ReadLittleEndian(bytes, 8);
        const uint64_t length = ReadLittleEndian(bytes + 8, 8);
        if (length == 0) return Fail(At("empty op", opAt_));
        if (offset > header_.baseSize || length > header_.baseSize - offset) return Fail(At("copy outside the base", opAt_));
        if (length > room) return Fail(At("data past the target size", opAt_));
        if (!sink_.OnCopy(offset, length)) return Fail("stopped");
        written_ += length;
        state_ = State::OpCode;
        return true;
    }
    const uint64_t length = ReadLittleEndian(bytes, 8);
    if (length == 0) return Fail(At("empty op", opAt_));
    if (length > room) return Fail(At("data past the target size", opAt_));
    literalLeft_ = length;
    state_ = State::Literal;
    return true;
}

std::vector<DeltaIndexEntry> ParseDeltaIndex(std::string_view text) {
    std::vector<DeltaIndexEntry> entries;
    std::set<std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>>> listed;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        DeltaIndexEntry entry;
        if (ReadIndexLine(line, entry) && listed.emplace(entry.targetSha256, entry.baseSha256).second) {
            entries.push_back(entry);
        }
    }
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
