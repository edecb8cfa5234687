#include "install/formats/install_record.h"

#include "shared/owners.h"
#include "shared/records.h"
#include "shared/text.h"

#include <windows.h>

#include <memory>
#include <new>
#include <utility>

namespace {

constexpr std::string_view kHeader = "Orvex-Launcher.state 1";
constexpr std::string_view kVersionTag = "manifest-version";
constexpr std::string_view kFileTag = "file";
constexpr std::string_view kPlacedLine = "placed";
// The longest path (32767 UTF-16 units) is at most 98301 bytes of UTF-8; a longer line is not ours.
constexpr size_t kLongestLine = 128 * 1024;
constexpr size_t kWriteBuffer = 64 * 1024;
constexpr DWORD kReadBuffer = 1024 * 1024;

uint32_t HashPath(std::string_view path) {
    // FNV-1a: short paths, no allocation, good enough spread for a table at most half full.
    uint32_t hash = 2166136261u;
    for (const char c : path) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

// The next field up to a single space; text keeps what follows the space.
bool NextField(std::string_view& text, std::string_view& field) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return false;
    field = text.substr(0, space);
    text.remove_prefix(space + 1);
    return true;
}

bool HasControlCharacter(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) return true;
    }
    return false;
}

void AppendUnsigned(std::string& out, uint64_t value) {
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) out += digits[--count];
}

}  // namespace

void InstallRecord::SetManifestVersion(uint64_t version) {
    if (version != manifestVersion_) changed_ = true;
    manifestVersion_ = version;
}

std::string_view InstallRecord::PathOf(size_t item) const {
    return std::string_view(paths_).substr(names_[item].offset, names_[item].length);
}

size_t InstallRecord::SlotOf(std::string_view path, uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.item == kEmpty || (slot.hash == hash && PathOf(slot.item) == path)) return i;
    }
}

void InstallRecord::IndexFrom(size_t first) const {
    for (size_t n = first; n < files_.size(); ++n) {
        const uint32_t hash = HashPath(PathOf(n));
        Slot& slot = slots_[SlotOf(PathOf(n), hash)];
        // A path recorded twice (never by a writer of ours): the table keeps the first.
        if (slot.item == kEmpty) slot = Slot{hash, static_cast<uint32_t>(n)};
    }
    indexed_ = files_.size();
}

void InstallRecord::EnsureIndex() const {
    size_t size = 16;
    while (size < files_.size() * 2) size *= 2;
    if (size > slots_.size()) {
        slots_.assign(size, Slot{});
        indexed_ = 0;
    }
    if (indexed_ < files_.size()) IndexFrom(indexed_);
}

void InstallRecord::Reserve(size_t files, size_t pathBytes) {
    names_.reserve(files);
    files_.reserve(files);
    isCurrent_.reserve(files);
    paths_.reserve(pathBytes);
}

const RecordedFile* InstallRecord::Find(std::string_view path) const {
    if (expected_ < files_.size() && PathOf(expected_) == path) return &files_[expected_++];
    if (files_.empty()) return nullptr;
    EnsureIndex();
    const Slot& slot = slots_[SlotOf(path, HashPath(path))];
    if (slot.item == kEmpty) return nullptr;
    expected_ = slot.item + 1;
    return &files_[slot.item];
}

void InstallRecord::Append(std::string_view path, const RecordedFile& file) {
    names_.push_back(Name{static_cast<uint32_t>(paths_.size()), static_cast<uint32_t>(path.size())});
    files_.push_back(file);
    isCurrent_.push_back(1);
    ++current_;
    paths_.append(path);
}

void InstallRecord::MakeCurrent(size_t item) {
    if (isCurrent_[item]) return;
    isCurrent_[item] = 1;
    ++current_;
}

void InstallRecord::Put(std::string_view path, const RecordedFile& file) {
    if (const RecordedFile* found = Find(path)) {
        const size_t item = static_cast<size_t>(found - files_.data());
        RecordedFile updated = file;
        if (found->placed && found->size == file.size && found->sha256 == file.sha256) updated.placed = true;
        if (!(files_[item] == updated)) changed_ = true;
        files_[item] = updated;
        MakeCurrent(item);
        return;
    }
    Append(path, file);
    changed_ = true;
}

void InstallRecord::Confirm(const RecordedFile& found) { MakeCurrent(static_cast<size_t>(&found - files_.data())); }

void InstallRecord::MarkAllStale() {
    isCurrent_.assign(files_.size(), 0);
    current_ = 0;
}

void InstallRecord::ForEachCurrent(const std::function<void(std::string_view, const RecordedFile&)>& visit) const {
    for (size_t n = 0; n < files_.size(); ++n) {
        if (isCurrent_[n]) visit(PathOf(n), files_[n]);
    }
}

bool RecordParser::Line(std::string_view line) {
    if (!headerSeen_) {
        headerSeen_ = true;
        return line == kHeader;
    }
    const bool afterFile = std::exchange(afterFile_, false);
    if (line == kPlacedLine) {
        // Anywhere else it marks nothing: the file it spoke of is not known.
        if (afterFile) record_.files_.back().placed = true;
        return true;
    }
    const size_t space = line.find(' ');
    const std::string_view tag = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (tag == kVersionTag) {
        uint64_t version = 0;
        if (versionSeen_ || space == std::string_view::npos || !ParseDecimal(rest, version)) return false;
        versionSeen_ = true;
        record_.SetManifestVersion(version);
        return true;
    }
    if (tag != kFileTag) return true;  // a kind of line this launcher does not know
    if (space == std::string_view::npos) return false;
    std::string_view sizeText, timeText, hashText;
    RecordedFile file;
    uint64_t size = 0;
    if (!NextField(rest, sizeText) || !NextField(rest, timeText) || !NextField(rest, hashText) ||
        !ParseDecimal(sizeText, size) || size > static_cast<uint64_t>(INT64_MAX) ||
        !ParseDecimal(timeText, file.writeTime) || !DecodeHex(hashText, file.sha256) || HasControlCharacter(rest)) {
        return false;
    }
    file.size = static_cast<int64_t>(size);
    // Not looked up: the table of paths is made only when a run needs it (see Find).
    record_.Append(rest, file);
    afterFile_ = true;
    return true;
}

void InstallRecord::ForEachStale(const std::function<void(std::string_view, const RecordedFile&)>& visit) {
    for (size_t n = 0; n < files_.size(); ++n) {
        if (!isCurrent_[n]) visit(PathOf(n), files_[n]);
    }
}

bool RecordParser::Feed(std::string_view text) {
    while (!malformed_ && !text.empty()) {
        const size_t lineFeed = text.find('\n');
        if (lineFeed == std::string_view::npos) {
            if (partial_.size() + text.size() > kLongestLine) malformed_ = true;
            partial_.append(text);
            break;
        }
        if (partial_.empty()) {
            malformed_ = lineFeed > kLongestLine || !Line(text.substr(0, lineFeed));
        } else {
            partial_.append(text.substr(0, lineFeed));
            malformed_ = partial_.size() > kLongestLine || !Line(partial_);
            partial_.clear();
        }
        text.remove_prefix(lineFeed + 1);
    }
    return !malformed_;
}

bool RecordParser::Finish() {
    // A last line without its line feed was cut: its path may be another file's path cut short.
    if (malformed_ || !headerSeen_ || !partial_.empty()) return false;
    record_.changed_ = false;
    return true;
}

std::optional<InstallRecord> ParseInstallRecord(std::string_view text) {
    InstallRecord record;
    RecordParser parser(record);
    if (!parser.Feed(text) || !parser.Finish()) return std::nullopt;
    return record;
}

void WriteRecordText(const InstallRecord& record, const std::function<bool(std::string_view)>& write) {
    std::string buffer;
    buffer.reserve(kWriteBuffer + 256);
    bool writing = true;
    buffer.append(kHeader);
    buffer += '\n';
    buffer.append(kVersionTag);
    buffer += ' ';
    AppendUnsigned(buffer, record.manifestVersion());
    buffer += '\n';
    record.ForEachCurrent([&](std::string_view path, const RecordedFile& file) {
        if (!writing) return;
        buffer.append(kFileTag);
        buffer += ' ';
        AppendUnsigned(buffer, static_cast<uint64_t>(file.size));
        buffer += ' ';
        AppendUnsigned(buffer, file.writeTime);
        buffer += ' ';
        AppendHex(buffer, file.sha256);
        buffer += ' ';
        buffer.append(path);
        buffer += '\n';
        if (file.placed) {
            buffer.append(kPlacedLine);
            buffer += '\n';
        }
        if (buffer.size() >= kWriteBuffer) {
            writing = write(buffer);
            buffer.clear();
        }
    });
    if (writing && !buffer.empty()) write(buffer);
}

std::string SerializeInstallRecord(const InstallRecord& record) {
    std::string text;
    WriteRecordText(record, [&text](std::string_view piece) {
        text.append(piece);
        return true;
    });
    return text;
}

bool IsRecordKey(std::wstring_view localFileKey) {
    // The temporary files of the record are of the reserved shape, which the selection keeps out too.
    // A key is upper-cased already, and the names are ASCII.
    return EqualIgnoringAsciiCase(localFileKey, kRecordName) || EqualIgnoringAsciiCase(localFileKey, kRecordTemporaryName);
}

RecordLoad LoadInstallRecord(const std::wstring& directory, InstallRecord& record) {
    record = InstallRecord();
    // A directory in the record's place fails to open as a file, as does one locked by another program.
    UniqueFile file(::CreateFileW(JoinPath(directory, kRecordName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? RecordLoad::Missing
                                                                              : RecordLoad::Unreadable;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return RecordLoad::Unreadable;
    if (static_cast<uint64_t>(size.QuadPart) > kMaxRecordBytes) return RecordLoad::Oversized;
    // A line is at least 75 bytes besides its path, and a path about a fifth of its line: room for
    // the files without regrowing, and not much more.
    record.Reserve(static_cast<size_t>(size.QuadPart / 80), static_cast<size_t>(size.QuadPart / 4));
    RecordParser parser(record);
    const auto buffer = std::make_unique<char[]>(kReadBuffer);
    uint64_t total = 0;
    bool wellFormed = true;
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), buffer.get(), kReadBuffer, &read, nullptr)) {
            record = InstallRecord();
            return RecordLoad::Unreadable;
        }
        if (read == 0) break;
        total += read;
        if (total > kMaxRecordBytes) {  // it grew while we read it
            record = InstallRecord();
            return RecordLoad::Oversized;
        }
        if (!parser.Feed(std::string_view(buffer.get(), read))) {
            wellFormed = false;
            break;
        }
    }
    if (!wellFormed || !parser.Finish()) {
        record = InstallRecord();
        return RecordLoad::Malformed;
    }
    return RecordLoad::Read;
}

bool SaveInstallRecord(const std::wstring& directory, const InstallRecord& record, const wchar_t*& failedCall,
                       unsigned long& error) {
    const std::wstring target = JoinPath(directory, kRecordName);
    std::wstring temporary;
    const auto fail = [&](const wchar_t* call) {
        failedCall = call;
        error = ::GetLastError();
        return false;
    };
    // A name that is taken is another's (a leftover of a crash, a link): it is neither opened nor
    // deleted, and another name is tried.
    constexpr int kNameAttempts = 8;
    // Only a file made here is deleted when the record cannot be saved; declared before the file's
    // owner, so that the file is closed first.
    bool made = false;
    UndoUnlessCommitted removeTemporary([&] {
        if (made) ::DeleteFileW(temporary.c_str());
    });
    UniqueFile file;
    for (int attempt = 0; attempt < kNameAttempts && !file; ++attempt) {
        temporary = JoinPath(directory, FreshReservedTempName(kRecordName));
        file.reset(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
        const DWORD created = file ? ERROR_SUCCESS : ::GetLastError();
        if (!file && created != ERROR_FILE_EXISTS && created != ERROR_ALREADY_EXISTS) break;
    }
    if (!file) return fail(L"CreateFileW");
    made = true;
    {
        bool wrote = true;
        WriteRecordText(record, [&](std::string_view piece) {
            DWORD written = 0;
            wrote = ::WriteFile(file.get(), piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr) &&
                    written == piece.size();
            return wrote;
        });
        if (!wrote) return fail(L"WriteFile");
        // The move must never publish a record whose bytes are still only in the cache: after a
        // power cut the old record, or none, is safe; a new one of zeros or half its lines is not.
        if (!::FlushFileBuffers(file.get())) return fail(L"FlushFileBuffers");
        file.reset();
    }
    constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (!::MoveFileExW(temporary.c_str(), target.c_str(), kMoveFlags)) {
        // A directory in the record's place: only an empty one is ours to take away.
        const DWORD attributes = ::GetFileAttributesW(target.c_str());
        const bool directoryInPlace =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!directoryInPlace || !::RemoveDirectoryW(target.c_str()) ||
            !::MoveFileExW(temporary.c_str(), target.c_str(), kMoveFlags)) {
            return fail(L"MoveFileExW");
        }
    }
    removeTemporary.Commit();
    return true;
}

RecordReader::RecordReader(std::wstring directory)
    : directory_(std::move(directory)), thread_(Main, this) {}

RecordReader::~RecordReader() = default;

namespace {

// A record the process cannot hold is no record, as an unreadable one is: the run goes on without it
// instead of the exception ending the process from the reader's thread.
RecordLoad LoadWithinMemory(const std::wstring& directory, InstallRecord& record) {
    try {
        return LoadInstallRecord(directory, record);
    } catch (const std::bad_alloc&) {
        record = InstallRecord();  // gives back what the read took; an empty record allocates nothing
        return RecordLoad::Unreadable;
    }
}

}  // namespace

DWORD WINAPI RecordReader::Main(LPVOID parameter) {
    RecordReader& reader = *static_cast<RecordReader*>(parameter);
    reader.load_ = LoadWithinMemory(reader.directory_, reader.record_);
    return 0;
}

RecordLoad RecordReader::Take(InstallRecord& record) {
    if (thread_) {
        thread_.Join();
    } else {
        load_ = LoadWithinMemory(directory_, record_);
    }
    record = std::move(record_);
    record_ = InstallRecord();
    return load_;
}
