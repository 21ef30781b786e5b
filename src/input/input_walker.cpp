// Input walker: lists a folder tree or an archive, filters names, tests for DICOM and hands candidates on.
#include "input/input_walker.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "base/fail.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/folder.h"

namespace talvo {
namespace {

constexpr size_t kNameCapacity = 1024;
constexpr size_t kFileErrorCapacity = 192;

constexpr const char* kSkippedSuffixes[] = {".dll", ".pak",      ".pdf", ".qm",   ".sql", ".yfim", ".inf",
                                            ".ini", ".bat",      ".txt", ".json", ".xml", ".csv",  ".lnk",
                                            ".db",  ".manifest", ".exe", ".cab",  ".iso"};
constexpr const char* kNestedSuffixes[] = {".zip", ".rar", ".7z", ".tar", ".gz", ".tgz", ".xz", ".bz2", ".cab", ".iso"};

// Folds ASCII A-Z only; the bytes of UTF-8 characters compare as they are.
char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsIgnoreCase(const char* text, const char* part) noexcept {
    const size_t n = std::strlen(part);
    for (const char* p = text; *p; ++p) {
        size_t i = 0;
        while (i < n && p[i] && lowerAscii(p[i]) == lowerAscii(part[i])) ++i;
        if (i == n) return true;
    }
    return false;
}

int32_t toKiB(int64_t bytes) noexcept {
    const int64_t kib = bytes / 1024;
    return kib > INT32_MAX ? INT32_MAX : static_cast<int32_t>(kib);
}

// Hands one candidate to the file handler; a failure is counted and described by the file's base name.
void handOn(JobContext& context, const uint8_t* data, size_t size, int depth, const char* name) {
    context.report.dicom += 1;
    if (!context.handleFile) return;
    char err[kFileErrorCapacity] = {};
    context.fileName = baseName(name);
    const int rc = context.handleFile(context, data, size, depth, err, sizeof err);
    context.fileName = nullptr;
    if (rc < 0) {
        context.report.failed += 1;
        appendDetail(context.report, "%s：%s", baseName(name), err);
    }
}

// Reads a folder file whole; false when it cannot be opened, is empty or too large, or reads short.
bool readFolderFile(const std::string& path, uint64_t max_file_size, EntryData& data, size_t& size) {
    // Only regular files are opened: opening a FIFO would wait for a writer forever.
    const int64_t measured = platform::fileSize(path.c_str());
    if (measured <= 0 || static_cast<uint64_t>(measured) > max_file_size) return false;
    platform::FilePtr file(platform::openFile(path.c_str(), "rb"));
    if (!file) return false;
    size = static_cast<size_t>(measured);
    data.reset(static_cast<uint8_t*>(std::malloc(size)));
    return data && std::fread(data.get(), 1, size, file.get()) == size;
}

int walkFolderAt(JobContext& context, const std::string& path, std::set<platform::FolderId>& visited,
                 uint64_t max_file_size, char* err, size_t cap) {
    platform::FolderPtr folder = platform::openFolder(path.c_str());
    if (!folder) return fail(err, cap, -1, "打不开目录：%s", path.c_str());
    // A link back up the tree would otherwise be walked until the path overflows.
    platform::FolderId id;
    if (platform::folderId(*folder, id) && !visited.insert(id).second) return 0;

    platform::FolderItem item;
    while (platform::nextFolderItem(*folder, item)) {
        std::string full = path;
        full += platform::kPathSeparator;
        full += item.name;
        if (item.folder) {
            // Subfolders are walked whatever their name; only files are filtered.
            if (walkFolderAt(context, full, visited, max_file_size, err, cap) != 0) return -1;
            continue;
        }
        if (isSkippedName(item.name)) continue;
        context.report.entries += 1;
        EntryData data;
        size_t size = 0;
        if (!readFolderFile(full, max_file_size, data, size)) {
            context.report.failed += 1;
            continue;
        }
        if (isDicomCandidate(data.get(), size)) handOn(context, data.get(), size, 0, item.name);
    }
    return 0;
}

}  // namespace

bool endsWithIgnoreCase(const char* name, const char* suffix) noexcept {
    if (!name || !suffix) return false;
    const size_t n = std::strlen(name), s = std::strlen(suffix);
    if (s > n) return false;
    const char* tail = name + (n - s);
    for (size_t i = 0; i < s; ++i)
        if (lowerAscii(tail[i]) != lowerAscii(suffix[i])) return false;
    return true;
}

bool isSkippedName(const char* name) noexcept {
    if (!name || !name[0]) return true;
    if (containsIgnoreCase(name, "__MACOSX")) return true;
    if (std::strstr(name, "/._")) return true;
    if (std::strncmp(name, "._", 2) == 0) return true;
    if (endsWithIgnoreCase(name, ".ds_store")) return true;
    if (name[std::strlen(name) - 1] == '/') return true;
    for (const char* suffix : kSkippedSuffixes)
        if (endsWithIgnoreCase(name, suffix)) return true;
    return false;
}

bool isNestedArchiveName(const char* name) noexcept {
    for (const char* suffix : kNestedSuffixes)
        if (endsWithIgnoreCase(name, suffix)) return true;
    return false;
}

bool isDicomCandidate(const uint8_t* data, size_t size) noexcept {
    if (!data) return false;
    // PS3.10 7.1: a 128-byte preamble followed by the prefix "DICM".
    if (size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0) return true;
    if (size < 8) return false;
    // A data set stored without preamble starts with its lowest group: file meta, identifying,
    // patient or image pixel.
    const unsigned group = data[0] | data[1] << 8;
    return group == 0x0002 || group == 0x0008 || group == 0x0010 || group == 0x0028;
}

void walkNestedArchive(JobContext& context, const uint8_t* data, size_t size, int depth, uint64_t max_file_size) {
    if (depth > 1) return;
    char err[kFileErrorCapacity] = {};
    ArchiveReaderPtr reader = openArchiveMemory(data, size, err, sizeof err);
    if (!reader) {
        appendDetail(context.report, "内嵌压缩包打不开：%s", err);
        return;
    }
    reader->max_entry_size = max_file_size;
    char name[kNameCapacity];
    uint64_t declared = 0;
    while (nextEntry(*reader, name, sizeof name, declared, err, sizeof err) == 1) {
        if (isSkippedName(name)) continue;
        size_t entry_size = 0;
        EntryData entry = readEntry(*reader, entry_size, err, sizeof err);
        if (!entry) continue;
        if (isDicomCandidate(entry.get(), entry_size)) handOn(context, entry.get(), entry_size, depth + 1, name);
    }
}

int walkArchive(JobContext& context, const char* path, char* err, size_t cap) {
    return walkArchive(context, path, err, cap, kMaxInputFileBytes);
}

int walkArchive(JobContext& context, const char* path, char* err, size_t cap, uint64_t max_file_size) {
    JobReport& report = context.report;
    JobProgress& progress = jobProgress();
    ArchiveReaderPtr reader = openArchiveFile(path, err, cap);
    if (!reader) return -1;
    reader->max_entry_size = max_file_size;
    copyText(report.format, sizeof report.format, formatName(reader.get()));

    char name[kNameCapacity];
    char entry_err[kFileErrorCapacity];
    uint64_t declared = 0;
    bool outer_has_candidate = false;
    // A read error ends the listing like the end of the archive: what was handled stands.
    while (nextEntry(*reader, name, sizeof name, declared, entry_err, sizeof entry_err) == 1) {
        report.entries += 1;
        const int32_t total = toKiB(totalSize(reader.get()));
        if (total > 0) progress.total = total;
        progress.done = toKiB(bytesConsumed(reader.get()));
        if (isSkippedName(name)) continue;
        size_t size = 0;
        EntryData data = readEntry(*reader, size, entry_err, sizeof entry_err);
        if (!data) {
            report.failed += 1;
            appendDetail(report, "读取失败：%s", baseName(name));
            continue;
        }
        if (isDicomCandidate(data.get(), size)) {
            outer_has_candidate = true;
            handOn(context, data.get(), size, 0, name);
        }
    }
    copyText(report.format, sizeof report.format, formatName(reader.get()));
    reader.reset();

    if (!outer_has_candidate) {
        reader = openArchiveFile(path, err, cap);
        if (!reader) return -1;
        reader->max_entry_size = max_file_size;
        appendDetail(report, "外层没有 DICOM，已尝试展开内嵌压缩包");
        // This pass only opens archives: nothing is counted, progress stays, failures pass silently.
        while (nextEntry(*reader, name, sizeof name, declared, entry_err, sizeof entry_err) == 1) {
            if (!isNestedArchiveName(name)) continue;
            size_t size = 0;
            EntryData data = readEntry(*reader, size, entry_err, sizeof entry_err);
            if (data) walkNestedArchive(context, data.get(), size, 1, max_file_size);
        }
        reader.reset();
    }
    report.written = context.zip.count;
    return 0;
}

int walkFolder(JobContext& context, const char* path, char* err, size_t cap) {
    return walkFolder(context, path, err, cap, kMaxInputFileBytes);
}

int walkFolder(JobContext& context, const char* path, char* err, size_t cap, uint64_t max_file_size) {
    std::set<platform::FolderId> visited;
    const int rc = walkFolderAt(context, path ? path : "", visited, max_file_size, err, cap);
    if (rc == 0) context.report.written = context.zip.count;
    return rc;
}

}  // namespace talvo
