// Archive reader over libarchive: opening, stepping over entries, reading one entry whole.
#include "input/archive_reader.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "base/display_name.h"
#include "base/fail.h"
#include "base/outcome.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/text_locale.h"
#ifdef _WIN32
#include "platform/wide.h"
#endif

namespace talvo {
namespace {

constexpr size_t kBlockSize = 65536;
constexpr size_t kStreamStart = 1048576;  // first buffer for an entry whose size is not recorded
constexpr size_t kPrefixStart = 65536;    // first buffer when only an entry's beginning is wanted
constexpr size_t kPrefixStep = 4096;      // and what each read asks for then

// The library's text for the last error, fit to be shown: it may quote a path or an entry name.
struct LibraryText {
    explicit LibraryText(archive* a) noexcept { displayName(a ? archive_error_string(a) : nullptr, text, sizeof text); }
    char text[256];
};

ArchiveReaderPtr createReader(char* err, size_t cap) noexcept {
    ArchiveReaderPtr reader(new (std::nothrow) ArchiveReader);
    if (reader) reader->handle.reset(archive_read_new());
    if (!reader || !reader->handle) {
        fail(err, cap, -1, Outcome::archiveHandleFailed);
        return nullptr;
    }
    archive_read_support_filter_all(reader->handle.get());
    archive_read_support_format_all(reader->handle.get());
    return reader;
}

// An archive file read in blocks of our own size. The library's file reader reads a regular file in blocks of at
// least 64 KiB whatever it is asked, and a ZIP entry's data is inflated as far as the block holds it: a walk that
// wants only the entries' beginnings would inflate a third of a CT slice's entry to read its header.
struct BlockFile {
    platform::FilePtr file;
    std::vector<uint8_t> block;
    int64_t size = 0;
};

la_ssize_t blockRead(archive* a, void* data, const void** buffer) {
    auto& b = *static_cast<BlockFile*>(data);
    const size_t n = std::fread(b.block.data(), 1, b.block.size(), b.file.get());
    if (n == 0 && std::ferror(b.file.get())) {
        archive_set_error(a, EIO, "read error");
        return -1;
    }
    *buffer = b.block.data();
    return static_cast<la_ssize_t>(n);
}

la_int64_t blockSeek(archive*, void* data, la_int64_t offset, int whence) {
    auto& b = *static_cast<BlockFile*>(data);
    if (fseeko(b.file.get(), static_cast<off_t>(offset), whence) != 0) return ARCHIVE_FATAL;
    return static_cast<la_int64_t>(ftello(b.file.get()));
}

// Skips forward, never past the end of the file: what was skipped.
la_int64_t blockSkip(archive*, void* data, la_int64_t request) {
    auto& b = *static_cast<BlockFile*>(data);
    const int64_t at = static_cast<int64_t>(ftello(b.file.get()));
    if (at < 0 || request <= 0 || at >= b.size) return 0;
    const int64_t step = request < b.size - at ? request : b.size - at;
    if (fseeko(b.file.get(), static_cast<off_t>(at + step), SEEK_SET) != 0) return 0;
    return step;
}

int blockClose(archive*, void* data) {
    delete static_cast<BlockFile*>(data);
    return ARCHIVE_OK;
}

// Opens the file through the callbacks above; false (the reader untouched) when the file cannot be had that way.
bool openInBlocks(ArchiveReader& reader, const char* path, size_t blockSize) noexcept {
    auto* b = new (std::nothrow) BlockFile;
    if (!b) return false;
    b->file.reset(platform::openFile(path, "rb"));
    b->size = platform::fileSize(path);
    try {
        b->block.resize(blockSize ? blockSize : 1);
    } catch (const std::bad_alloc&) {
        delete b;
        return false;
    }
    if (!b->file || b->size <= 0) {
        delete b;
        return false;
    }
    archive* a = reader.handle.get();
    archive_read_set_callback_data(a, b);
    archive_read_set_read_callback(a, blockRead);
    archive_read_set_seek_callback(a, blockSeek);
    archive_read_set_skip_callback(a, blockSkip);
    archive_read_set_close_callback(a, blockClose);
    // The library closes (and so frees) the data on failure too.
    return archive_read_open1(a) == ARCHIVE_OK;
}

}  // namespace

void ArchiveReadFree::operator()(archive* a) const noexcept { archive_read_free(a); }

void closeArchive(ArchiveReader* reader) noexcept { delete reader; }

ArchiveReaderPtr openArchiveFile(const char* path, char* err, size_t cap) noexcept {
    return openArchiveFile(path, err, cap, kBlockSize);
}

ArchiveReaderPtr openArchiveFile(const char* path, char* err, size_t cap, size_t blockSize) noexcept {
    const platform::Utf8TextScope utf8;
    // libarchive reads standard input for an empty name; a job must never wait on the console.
    if (!path || !path[0]) {
        fail(err, cap, -1, Outcome::archiveOpenFailed, "Failed to open ''");
        return nullptr;
    }
    ArchiveReaderPtr reader = createReader(err, cap);
    if (!reader) return nullptr;
    if (blockSize < kBlockSize) {
        if (openInBlocks(*reader, path, blockSize)) {
            reader->total_size = platform::fileSize(path);
            return reader;
        }
        // A file that cannot be opened that way gets the library's reader and its message.
        reader = createReader(err, cap);
        if (!reader) return nullptr;
    }
#ifdef _WIN32
    // libarchive's narrow names are in the ANSI code page on Windows; ours are UTF-8.
    std::wstring wide;
    const int opened = platform::toWide(path, wide)
                           ? archive_read_open_filename_w(reader->handle.get(), wide.c_str(), blockSize)
                           : ARCHIVE_FATAL;
#else
    const int opened = archive_read_open_filename(reader->handle.get(), path, blockSize);
#endif
    if (opened != ARCHIVE_OK) {
        fail(err, cap, -1, Outcome::archiveOpenFailed, LibraryText(reader->handle.get()).text);
        return nullptr;
    }
    const int64_t size = platform::fileSize(path);
    reader->total_size = size > 0 ? size : 0;
    return reader;
}

ArchiveReaderPtr openArchiveMemory(const uint8_t* data, size_t size, char* err, size_t cap) noexcept {
    const platform::Utf8TextScope utf8;
    ArchiveReaderPtr reader = createReader(err, cap);
    if (!reader) return nullptr;
    reader->memory = data;
    reader->memory_size = size;
    if (archive_read_open_memory(reader->handle.get(), data, size) != ARCHIVE_OK) {
        fail(err, cap, -1, Outcome::nestedArchiveOpenFailed, LibraryText(reader->handle.get()).text);
        return nullptr;
    }
    reader->total_size = static_cast<int64_t>(size);
    return reader;
}

int nextEntry(ArchiveReader& reader, char* name, size_t name_cap, uint64_t& size_out, char* err, size_t cap) noexcept {
    // Names come out as UTF-8 only while the thread's character type is UTF-8 (see Utf8TextScope).
    const platform::Utf8TextScope utf8;
    archive* a = reader.handle.get();
    reader.entry = nullptr;
    size_out = 0;
    if (!a) return 0;
    archive_entry* entry = nullptr;
    for (;;) {
        entry = nullptr;
        const int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) return 0;
        if (rc == ARCHIVE_WARN && !entry) continue;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return fail(err, cap, -1, Outcome::entryReadFailed, LibraryText(a).text);
        if (archive_entry_filetype(entry) != AE_IFDIR) break;
        archive_read_data_skip(a);
    }
    reader.entry = entry;
    reader.entry_number += 1;

    const char* format = archive_format_name(a);
    if (format && format[0]) copyText(reader.format, sizeof reader.format, format);

        // A name the library cannot convert still keeps its entry: the raw bytes, else a made-up name.
#ifdef _WIN32
    // The C library's locale stays "C" on Windows. There libarchive keeps a name it did not convert as the
    // archive's bytes, whose UTF-8 form would read them as Latin-1: they go on raw, as on Linux. A name the
    // archive gives in Unicode (7z, pax, rar, flagged zip) has no narrow form in "C".
    const char* path = archive_entry_pathname(entry);
    if (!path || !path[0]) path = archive_entry_pathname_utf8(entry);
    std::string converted;
    if (!path || !path[0]) {
        const wchar_t* wide = archive_entry_pathname_w(entry);
        if (wide && platform::toUtf8(wide, std::wcslen(wide), converted)) path = converted.c_str();
    }
#else
    const char* path = archive_entry_pathname_utf8(entry);
    if (!path || !path[0]) path = archive_entry_pathname(entry);
#endif
    if (path && path[0])
        copyText(name, name_cap, path);
    else if (name && name_cap)
        std::snprintf(name, name_cap, "条目%d", reader.entry_number);

    const int64_t declared = archive_entry_size(entry);
    size_out = declared > 0 ? static_cast<uint64_t>(declared) : 0;
    return 1;
}

namespace {

// Reads the current entry whole, or with `enough` only until it says the bytes so far suffice.
EntryData readData(ArchiveReader& reader, EnoughBytes enough, size_t& size_out, bool& complete_out, char* err,
                   size_t cap) noexcept {
    const platform::Utf8TextScope utf8;
    size_out = 0;
    complete_out = false;
    archive* a = reader.handle.get();
    if (!a || !reader.entry) return nullptr;
    const uint64_t limit = reader.max_entry_size;
    const auto tooLarge = [&] {
        fail(err, cap, -1, Outcome::entryTooLarge, static_cast<unsigned long long>(limit));
        return nullptr;
    };

    // A declared size past the limit is refused before anything is allocated.
    const int64_t declared = archive_entry_size(reader.entry);
    if (declared > 0 && static_cast<uint64_t>(declared) > limit) return tooLarge();
    uint64_t capacity = declared > 0 ? static_cast<uint64_t>(declared) : kStreamStart;
    if (capacity > limit) capacity = limit;
    if (enough && capacity > kPrefixStart) capacity = kPrefixStart;

    EntryData buffer(static_cast<uint8_t*>(std::malloc(capacity ? capacity : 1)));
    if (!buffer) return nullptr;
    uint64_t filled = 0;
    for (;;) {
        if (filled == capacity) {
            if (capacity >= limit) {
                // The buffer holds the limit: one more byte means the entry is too large.
                uint8_t probe;
                const la_ssize_t n = archive_read_data(a, &probe, 1);
                if (n < 0) {
                    if (n == ARCHIVE_FATAL) reader.broken_entry = reader.entry_number;
                    fail(err, cap, -1, Outcome::entryExtractFailed, LibraryText(a).text);
                    return nullptr;
                }
                if (n > 0) return tooLarge();
                break;
            }
            uint64_t grown = capacity < kStreamStart ? kStreamStart : capacity * 2;
            if (grown > limit) grown = limit;
            auto* bigger = static_cast<uint8_t*>(std::realloc(buffer.get(), grown));
            if (!bigger) {
                fail(err, cap, -1, Outcome::outOfMemory);
                return nullptr;
            }
            (void)buffer.release();
            buffer.reset(bigger);
            capacity = grown;
        }
        // The library fills a request whole, inflating as much as it takes: a prefix is asked for in small steps.
        uint64_t ask = capacity - filled;
        if (enough && ask > kPrefixStep) ask = kPrefixStep;
        const la_ssize_t n = archive_read_data(a, buffer.get() + filled, ask);
        if (n < 0) {
            if (n == ARCHIVE_FATAL) reader.broken_entry = reader.entry_number;
            fail(err, cap, -1, Outcome::entryExtractFailed, LibraryText(a).text);
            return nullptr;
        }
        if (n == 0) break;
        filled += static_cast<uint64_t>(n);
        if (enough && enough(buffer.get(), filled)) {
            size_out = filled;
            return buffer;
        }
    }
    size_out = filled;
    complete_out = true;
    return buffer;
}

}  // namespace

EntryData readEntry(ArchiveReader& reader, size_t& size_out, char* err, size_t cap) noexcept {
    bool complete = false;
    return readData(reader, nullptr, size_out, complete, err, cap);
}

EntryData readEntryPrefix(ArchiveReader& reader, EnoughBytes enough, size_t& size_out, bool& complete_out, char* err,
                          size_t cap) noexcept {
    return readData(reader, enough, size_out, complete_out, err, cap);
}

size_t readEntryStart(ArchiveReader& reader, uint8_t* out, size_t cap) noexcept {
    const platform::Utf8TextScope utf8;
    archive* a = reader.handle.get();
    if (!a || !reader.entry || !out) return 0;
    size_t filled = 0;
    while (filled < cap) {
        const la_ssize_t n = archive_read_data(a, out + filled, cap - filled);
        if (n < 0) {
            if (n == ARCHIVE_FATAL) reader.broken_entry = reader.entry_number;
            return 0;
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    return filled;
}

int64_t bytesConsumed(const ArchiveReader* reader) noexcept {
    if (!reader || !reader->handle) return 0;
    return archive_filter_bytes(reader->handle.get(), -1);
}

int failedEntryNumber(const ArchiveReader& reader) noexcept {
    return reader.broken_entry ? reader.broken_entry : reader.entry_number + 1;
}

void lastLibraryMessage(const ArchiveReader* reader, char* out, size_t cap) noexcept {
    displayName(reader && reader->handle ? archive_error_string(reader->handle.get()) : nullptr, out, cap);
}

int64_t totalSize(const ArchiveReader* reader) noexcept { return reader ? reader->total_size : 0; }

const char* formatName(const ArchiveReader* reader) noexcept {
    if (!reader) return "";
    if (reader->format[0]) return reader->format;
    const char* name = reader->handle ? archive_format_name(reader->handle.get()) : nullptr;
    return name ? name : "";
}

}  // namespace talvo
