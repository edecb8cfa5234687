/*
 * Turns a text in memory into a tree of JsonValue nodes by recursive descent. Read calls
 * ReadValue, which picks a reader by the next character, and objects and arrays call ReadValue
 * again for what they hold. The readers share one byte position that only moves forward and, on
 * success, stands just past what was read. A failure is recorded with its position and passed up
 * as false, so a JsonReader serves for a single Read.
 */
#pragma once
// A small JSON reader for the shared case tables: objects, arrays, strings (as UTF-16, every
// \u escape including surrogate pairs and \u0000), integers read exactly as int64, true, false
// and null. Fractions and exponents are refused: no case holds one, and a size must never pass
// through a double.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One node of the tree. The kind tells which field holds the value, and the others keep their
// defaults. A node owns its children by value.
struct JsonValue {
    enum class Kind { Null, Bool, Integer, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t integer = 0;
    std::wstring string;
    std::vector<JsonValue> array;
    std::vector<std::pair<std::string, JsonValue>> object;  // keys are ASCII in our files

    // Scans in file order, so the first of two equal keys wins. The result is null when the key is
    // absent or the node is not an object; otherwise it points into this node and is valid only
    // while the node lives unchanged.
    const JsonValue* Find(const std::string& key) const {
        for (const auto& [name, value] : object) {
            if (name == key) return &value;
        }
        return nullptr;
    }
};

class JsonReader {
public:
    explicit JsonReader(std::string text) : text_(std::move(text)) {}

    // The whole text as one value; nullopt and a message in error() when it is not valid JSON of
    // the kinds above.
    std::optional<JsonValue> Read() {
        JsonValue value;
        if (!ReadValue(value)) return std::nullopt;
        // Space after the value is allowed and anything else is refused: "1 2" reads the 1, skips
        // to byte 2 and fails there.
        SkipSpace();
        if (position_ != text_.size()) return Fail("text after the value");
        return value;
    }

    const std::string& error() const { return error_; }

private:
    std::nullopt_t Fail(const std::string& what) {
        // The first message wins, because callers further out may fail as well. For a text that
        // ends inside a key, ReadString reports an unterminated string, and the "key expected"
        // that ReadObject adds does not replace it.
        if (error_.empty()) error_ = what + " at byte " + std::to_string(position_);
        return std::nullopt;
    }
    bool FailBool(const std::string& what) {
        Fail(what);
        return false;
    }

    void SkipSpace() {
        while (position_ < text_.size() &&
               (text_[position_] == ' ' || text_[position_] == '\t' || text_[position_] == '\n' || text_[position_] == '\r')) {
            ++position_;
        }
    }

    bool Literal(const char* word) {
        const std::string w(word);
        // The position moves only on a match, so ReadValue can try the next word from the same
        // place. A text shorter than the word compares unequal. Letters after a match, as in
        // "truex", are left for the caller, which refuses them.
        if (text_.compare(position_, w.size(), w) != 0) return false;
        position_ += w.size();
        return true;
    }

    // Expects a freshly made value: the branches for false and null set only what differs from the
    // defaults.
    bool ReadValue(JsonValue& value) {
        SkipSpace();
        if (position_ >= text_.size()) return FailBool("unexpected end");
        const char c = text_[position_];
        if (c == '{') return ReadObject(value);
        if (c == '[') return ReadArray(value);
        if (c == '"') {
            value.kind = JsonValue::Kind::String;
            return ReadString(value.string);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return ReadInteger(value);
        if (Literal("true")) {
            value.kind = JsonValue::Kind::Bool;
            value.boolean = true;
            return true;
        }
        if (Literal("false")) {
            value.kind = JsonValue::Kind::Bool;
            return true;
        }
        if (Literal("null")) return true;
        return FailBool("unexpected character");
    }

    bool ReadObject(JsonValue& value) {
        value.kind = JsonValue::Kind::Object;
        ++position_;
        SkipSpace();
        // The empty object is settled before the loop, so inside the loop a key is required each
        // time, and a comma right before the closing brace fails with "key expected".
        if (position_ < text_.size() && text_[position_] == '}') {
            ++position_;
            return true;
        }
        for (;;) {
            SkipSpace();
            std::wstring key;
            // The quote is checked before the call because ReadString steps over its first byte
            // without looking at it.
            if (position_ >= text_.size() || text_[position_] != '"' || !ReadString(key)) return FailBool("key expected");
            SkipSpace();
            if (position_ >= text_.size() || text_[position_] != ':') return FailBool("':' expected");
            ++position_;
            JsonValue member;
            if (!ReadValue(member)) return false;
            value.object.emplace_back(std::string(key.begin(), key.end()), std::move(member));
            SkipSpace();
            if (position_ < text_.size() && text_[position_] == ',') {
                ++position_;
                continue;
            }
            if (position_ < text_.size() && text_[position_] == '}') {
                ++position_;
                return true;
            }
            return FailBool("',' or '}' expected");
        }
    }

    bool ReadArray(JsonValue& value) {
        value.kind = JsonValue::Kind::Array;
        ++position_;
        SkipSpace();
        // As with objects, only an empty array may close here. In "[1,]" ReadValue meets the
        // bracket after the comma and refuses it.
        if (position_ < text_.size() && text_[position_] == ']') {
            ++position_;
            return true;
        }
        for (;;) {
            JsonValue element;
            if (!ReadValue(element)) return false;
            value.array.push_back(std::move(element));
            SkipSpace();
            if (position_ < text_.size() && text_[position_] == ',') {
                ++position_;
                continue;
            }
            if (position_ < text_.size() && text_[position_] == ']') {
                ++position_;
                return true;
            }
            return FailBool("',' or ']' expected");
        }
    }

    // Digits accumulated as an unsigned magnitude, so that -9223372036854775808 is read exactly.
    bool ReadInteger(JsonValue& value) {
        const bool negative = text_[position_] == '-';
        if (negative) ++position_;
        const size_t first = position_;
        uint64_t magnitude = 0;
        while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
            const uint64_t digit = static_cast<uint64_t>(text_[position_] - '0');
            // Tests for overflow before multiplying, as the product would wrap unnoticed. With
            // 1844674407370955161 read so far, a digit 5 still fits and gives UINT64_MAX, while a
            // 6 is refused.
            if (magnitude > (UINT64_MAX - digit) / 10) return FailBool("integer out of range");
            magnitude = magnitude * 10 + digit;
            ++position_;
        }
        // Catches a minus sign with no digit after it.
        if (position_ == first) return FailBool("digit expected");
        if (position_ < text_.size() && (text_[position_] == '.' || text_[position_] == 'e' || text_[position_] == 'E')) {
            return FailBool("only integers are read");
        }
        // The negative side reaches one further: 9223372036854775808 is accepted only after a
        // minus sign.
        const uint64_t limit = negative ? (static_cast<uint64_t>(INT64_MAX) + 1) : static_cast<uint64_t>(INT64_MAX);
        if (magnitude > limit) return FailBool("integer out of the int64 range");
        value.kind = JsonValue::Kind::Integer;
        // The subtraction is done unsigned, where wrapping is defined: 5 becomes 2^64 - 5, which
        // converts to -5. Negating a signed value could not produce the smallest int64, as its
        // positive twin does not exist.
        value.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }

    // Starts just past the letter u and takes exactly four digits, highest first: 041F builds up
    // as 0, 4, 0x41, 0x41F.
    bool ReadHex4(unsigned& unit) {
        if (position_ + 4 > text_.size()) return FailBool("short \\u escape");
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[position_++];
            unit <<= 4;
            if (c >= '0' && c <= '9') unit |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') unit |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') unit |= static_cast<unsigned>(c - 'A' + 10);
            else return FailBool("bad \\u escape");
        }
        return true;
    }

    // Raw UTF-8 is decoded too, though the case files escape everything outside ASCII.
    bool ReadUtf8(std::wstring& out) {
        const unsigned char lead = static_cast<unsigned char>(text_[position_]);
        // The lead byte tells how many continuation bytes follow; -1 marks a continuation byte
        // standing where a lead byte must be. The length is checked before any of those bytes is
        // read.
        const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        if (extra < 0 || position_ + 1 + static_cast<size_t>(extra) > text_.size()) return FailBool("bad UTF-8");
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three further bytes. For D0 9F that is 0x10, then (0x10 << 6) | 0x1F gives 0x41F.
        uint32_t code = lead & (0x3F >> extra);
        for (int i = 1; i <= extra; ++i) {
            const unsigned char next = static_cast<unsigned char>(text_[position_ + static_cast<size_t>(i)]);
            if ((next & 0xC0) != 0x80) return FailBool("bad UTF-8");
            code = (code << 6) | (next & 0x3F);
        }
        position_ += 1 + static_cast<size_t>(extra);
        // Codes above 0xFFFF need two UTF-16 units: 0x1F600 less 0x10000 is 0xF600, whose upper
        // ten bits give 0xD83D and lower ten 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (code >> 10));
            out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<wchar_t>(code);
        }
        return true;
    }

    // Each \u escape is one UTF-16 unit: a surrogate pair arrives as two escapes and ends up as
    // the same two units.
    bool ReadString(std::wstring& out) {
        // Characters are appended to out, so the caller passes an empty string.
        ++position_;  // the opening quote
        while (position_ < text_.size()) {
            const char c = text_[position_];
            if (c == '"') {
                ++position_;
                return true;
            }
            // The casts matter where char is signed: a byte from 0x80 up would be negative and
            // pass for a control character.
            if (static_cast<unsigned char>(c) < 0x20) return FailBool("raw control character in a string");
            // Comes before the position moves on, because ReadUtf8 starts at the lead byte itself.
            if (static_cast<unsigned char>(c) >= 0x80) {
                if (!ReadUtf8(out)) return false;
                continue;
            }
            ++position_;
            if (c != '\\') {
                out += static_cast<wchar_t>(c);
                continue;
            }
            // A backslash as the very last byte leaves the loop and is reported as an unterminated
            // string.
            if (position_ >= text_.size()) break;
            const char escape = text_[position_++];
            switch (escape) {
                case '"': out += L'"'; break;
                case '\\': out += L'\\'; break;
                case '/': out += L'/'; break;
                case 'b': out += L'\b'; break;
                case 'f': out += L'\f'; break;
                case 'n': out += L'\n'; break;
                case 'r': out += L'\r'; break;
                case 't': out += L'\t'; break;
                case 'u': {
                    unsigned unit = 0;
                    if (!ReadHex4(unit)) return false;
                    out += static_cast<wchar_t>(unit);
                    break;
                }
                default: return FailBool("unknown escape");
            }
        }
        return FailBool("unterminated string");
    }

    std::string text_;
    // Index of the next unread byte. It never passes text_.size(), which the compare in Literal
    // relies on, as it throws for a start beyond the end.
    size_t position_ = 0;
    std::string error_;
};

// The file's bytes; nullopt when it cannot be opened.
inline std::optional<std::string> ReadWholeFile(const std::wstring& path) {
    // Binary mode keeps the bytes as they are on disk, without line-end conversion. An empty file
    // gives an empty string, not nullopt.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
