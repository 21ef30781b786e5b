// Input walker: lists a folder tree or an archive, filters names, tests for DICOM and hands candidates on.
#include "input/input_walker.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "base/display_name.h"
#include "base/fail.h"
#include "base/text.h"
#include "input/file_pipeline.h"
#include "platform/files.h"
#include "platform/folder.h"

namespace talvo {
namespace {

constexpr size_t kNameCapacity = 1024;
constexpr size_t kShownCapacity = displayCapacity(kNameCapacity);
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

// A name as detail lines show it (see displayName). The text lives on the heap: folder walks recurse, and
// a buffer this size in the frame of every level would add up.
class Shown {
public:
    static Shown name(const char* raw) noexcept {
        Shown s;
        if (s.text_) displayName(raw, s.text_.get(), kShownCapacity);
        return s;
    }
    static Shown base(const char* path) noexcept {
        Shown s;
        if (s.text_) displayBaseName(path, s.text_.get(), kShownCapacity);
        return s;
    }
    const char* text() const noexcept { return text_ ? text_.get() : ""; }

private:
    Shown() noexcept : text_(new (std::nothrow) char[kShownCapacity]) {}
    std::unique_ptr<char[]> text_;
};

// The report, for a line of the walk's own: the files before it are committed first, so that the
// log reads in walk order however many files are in flight.
JobReport& ownLines(JobContext& context) noexcept {
    settleFiles(context);
    return context.report;
}

// Starts the file pipeline for a walk and ends it on every way out.
class PipelineRun {
public:
    explicit PipelineRun(JobContext& context) noexcept : context_(context) { startFilePipeline(context); }
    ~PipelineRun() { endFilePipeline(context_); }
    PipelineRun(const PipelineRun&) = delete;
    PipelineRun& operator=(const PipelineRun&) = delete;

private:
    JobContext& context_;
};

// Nested archives that a walk passes by. When the outer level turns out to hold DICOM they stay closed,
// and each gets a line so that nothing is left out unsaid. Kept in a fixed buffer the size of the detail
// log: more names would not fit into it anyway.
class UnopenedArchives {
public:
    void add(const char* path) noexcept {
        const Shown shown = Shown::base(path);
        const size_t n = std::strlen(shown.text());
        if (n + 1 > sizeof names_ - used_) return;
        std::memcpy(names_ + used_, shown.text(), n + 1);
        used_ += n + 1;
    }
    void report(JobContext& context) const noexcept {
        JobReport& report = ownLines(context);
        for (size_t at = 0; at < used_; at += std::strlen(names_ + at) + 1)
            appendDetail(report, "%s：内嵌压缩包未展开（外层已有 DICOM 文件）", names_ + at);
    }

private:
    char names_[kNotesCapacity];
    size_t used_ = 0;
};

// A read error ends the listing; what was handled stands, and the line says where the rest was lost.
void reportReadError(JobContext& context, const ArchiveReader& reader) {
    JobReport& report = ownLines(context);
    char message[kFileErrorCapacity];
    lastLibraryMessage(&reader, message, sizeof message);
    appendDetail(report, "压缩包读到第 %d 个条目时出错，其余内容未处理：%s", failedEntryNumber(reader), message);
}

// Hands one candidate to the file handler; a failure is counted and described by the file's base name.
// With a pipeline the file goes to a worker, and the same happens when it is committed.
void handOn(JobContext& context, EntryData& data, size_t size, int depth, const char* name) {
    context.report.dicom += 1;
    if (!context.handleFile) return;
    char err[kFileErrorCapacity] = {};
    // The handler's own lines name the file as it is shown, never by its raw bytes.
    const Shown shown = Shown::base(name);
    if (context.pipeline) {
        if (submitFile(*context.pipeline, data, size, depth, shown.text())) return;
        settleFiles(context);
    }
    context.fileName = shown.text();
    context.inputDisposable = true;
    const int rc = context.handleFile(context, data.get(), size, depth, err, sizeof err);
    context.inputDisposable = false;
    context.fileName = nullptr;
    data.reset();
    jobProgress().files += 1;
    if (rc < 0) {
        context.report.failed += 1;
        char reason[kFileErrorCapacity];
        displayName(err, reason, sizeof reason);
        appendDetail(context.report, "%s：%s", shown.text(), reason);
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

struct FolderWalk {
    JobContext& context;
    uint64_t max_file_size;
    std::set<platform::FolderId> visited;
    UnopenedArchives unopened;
    bool found_candidate = false;
};

// Walks one folder of the tree; `name` is a subfolder's own name, null for the top folder. Only the top
// folder is the job's input: a subfolder that cannot be listed is one failure with a line, and the walk
// goes on.
int walkFolderAt(FolderWalk& walk, const std::string& path, const char* name, char* err, size_t cap) {
    JobReport& report = walk.context.report;
    platform::FolderPtr folder = platform::openFolder(path.c_str());
    if (!folder) {
        if (!name) return fail(err, cap, -1, "打不开目录：%s", Shown::name(path.c_str()).text());
        report.failed += 1;
        appendDetail(ownLines(walk.context), "%s：无法打开文件夹", Shown::base(name).text());
        return 0;
    }
    // A link back up the tree would otherwise be walked until the path overflows.
    platform::FolderId id;
    if (platform::folderId(*folder, id) && !walk.visited.insert(id).second) return 0;

    platform::FolderItem item;
    while (platform::nextFolderItem(*folder, item)) {
        std::string full = path;
        full += platform::kPathSeparator;
        full += item.name;
        if (item.folder) {
            // Subfolders are walked whatever their name; only files are filtered.
            walkFolderAt(walk, full, item.name, err, cap);
            continue;
        }
        if (isSkippedName(item.name)) {
            if (isNestedArchiveName(item.name)) walk.unopened.add(item.name);
            continue;
        }
        report.entries += 1;
        EntryData data;
        size_t size = 0;
        if (!readFolderFile(full, walk.max_file_size, data, size)) {
            report.failed += 1;
            appendDetail(ownLines(walk.context), "%s：无法读取", Shown::base(item.name).text());
            continue;
        }
        if (isDicomCandidate(data.get(), size)) {
            walk.found_candidate = true;
            handOn(walk.context, data, size, 0, item.name);
        } else if (isNestedArchiveName(item.name)) {
            walk.unopened.add(item.name);
        }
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
        appendDetail(ownLines(context), "内嵌压缩包打不开：%s", err);  // the reader's messages are fit to show
        return;
    }
    reader->max_entry_size = max_file_size;
    char name[kNameCapacity];
    uint64_t declared = 0;
    int rc;
    while ((rc = nextEntry(*reader, name, sizeof name, declared, err, sizeof err)) == 1) {
        if (isSkippedName(name)) continue;
        size_t entry_size = 0;
        EntryData entry = readEntry(*reader, entry_size, err, sizeof err);
        if (!entry) continue;
        if (isDicomCandidate(entry.get(), entry_size)) handOn(context, entry, entry_size, depth + 1, name);
    }
    if (rc < 0) reportReadError(context, *reader);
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
    PipelineRun pipeline(context);
    copyText(report.format, sizeof report.format, formatName(reader.get()));

    char name[kNameCapacity];
    char entry_err[kFileErrorCapacity];
    uint64_t declared = 0;
    bool outer_has_candidate = false;
    UnopenedArchives unopened;  // what the nested pass would open
    int rc;
    while ((rc = nextEntry(*reader, name, sizeof name, declared, entry_err, sizeof entry_err)) == 1) {
        report.entries += 1;
        const int32_t total = toKiB(totalSize(reader.get()));
        if (total > 0) progress.total = total;
        progress.done = toKiB(bytesConsumed(reader.get()));
        if (isSkippedName(name)) {
            if (isNestedArchiveName(name)) unopened.add(name);
            continue;
        }
        size_t size = 0;
        EntryData data = readEntry(*reader, size, entry_err, sizeof entry_err);
        if (!data) {
            report.failed += 1;
            appendDetail(ownLines(context), "读取失败：%s", Shown::base(name).text());
            continue;
        }
        if (isDicomCandidate(data.get(), size)) {
            outer_has_candidate = true;
            handOn(context, data, size, 0, name);
        } else if (isNestedArchiveName(name)) {
            unopened.add(name);
        }
    }
    if (rc < 0) reportReadError(context, *reader);
    copyText(report.format, sizeof report.format, formatName(reader.get()));
    reader.reset();

    if (outer_has_candidate) unopened.report(context);
    if (!outer_has_candidate) {
        reader = openArchiveFile(path, err, cap);
        if (!reader) return -1;
        reader->max_entry_size = max_file_size;
        appendDetail(ownLines(context), "外层没有 DICOM，已尝试展开内嵌压缩包");
        // This pass only opens archives: nothing is counted, progress stays, failures pass silently (a read
        // error that ends it was reported by the first pass).
        while (nextEntry(*reader, name, sizeof name, declared, entry_err, sizeof entry_err) == 1) {
            if (!isNestedArchiveName(name)) continue;
            size_t size = 0;
            EntryData data = readEntry(*reader, size, entry_err, sizeof entry_err);
            if (data) walkNestedArchive(context, data.get(), size, 1, max_file_size);
        }
        reader.reset();
    }
    endFilePipeline(context);
    report.written = context.zip.count;
    return 0;
}

int walkFolder(JobContext& context, const char* path, char* err, size_t cap) {
    return walkFolder(context, path, err, cap, kMaxInputFileBytes);
}

int walkFolder(JobContext& context, const char* path, char* err, size_t cap, uint64_t max_file_size) {
    FolderWalk walk{context, max_file_size, {}, {}, false};
    PipelineRun pipeline(context);
    if (walkFolderAt(walk, path ? path : "", nullptr, err, cap) != 0) return -1;
    // A folder walk never opens archives; with DICOM beside them, say which were left closed.
    if (walk.found_candidate) walk.unopened.report(context);
    endFilePipeline(context);
    context.report.written = context.zip.count;
    return 0;
}

}  // namespace talvo
