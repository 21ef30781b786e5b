// Input walker: lists a folder tree or an archive, filters names, tests for DICOM and hands candidates on.
#include "input/input_walker.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "base/display_name.h"
#include "base/fail.h"
#include "base/outcome.h"
#include "base/text.h"
#include "input/file_pipeline.h"
#include "platform/files.h"
#include "platform/folder.h"

namespace talvo {
namespace {

constexpr size_t kNameCapacity = 1024;
constexpr size_t kShownCapacity = displayCapacity(kNameCapacity);
constexpr size_t kFileErrorCapacity = kMessageCapacity;
constexpr size_t kPrefixBlockSize = 4096;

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
    // A path inside the input, after the shown path of the nested archive that holds it, if any.
    static Shown path(const char* within, const char* raw) noexcept {
        Shown s;
        if (!s.text_) return s;
        size_t used = 0;
        if (within && within[0]) {
            copyText(s.text_.get(), kShownCapacity, within);
            used = std::strlen(s.text_.get());
            if (used + 1 < kShownCapacity) s.text_[used++] = '/';
        }
        displayName(raw, s.text_.get() + used, kShownCapacity - used);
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

// Gives a walk its memory budget, unless the caller gave the context one, for as long as the walk lasts.
class WalkBudget {
public:
    explicit WalkBudget(JobContext& context) noexcept : context_(context) {
        if (context.budget) return;
        owned_.reset(new (std::nothrow) MemoryBudget);
        context.budget = owned_.get();
    }
    ~WalkBudget() {
        if (owned_) context_.budget = nullptr;
    }
    WalkBudget(const WalkBudget&) = delete;
    WalkBudget& operator=(const WalkBudget&) = delete;

private:
    JobContext& context_;
    std::unique_ptr<MemoryBudget> owned_;
};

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

// Where an entry lies. The levels differ only in what they count and whether their archives may be opened.
enum class Level { folder, outer, nested };

// One walk: the job's context, its limit, and the files it must never read.
struct Walker {
    JobContext& context;
    uint64_t max_file_size;
    int ordinal = 0;  // entries met so far, in walk order; how a share job names them
    std::vector<platform::FileId> own_files;
    uint64_t last_size = 0;        // of the last entry read: what one that does not declare its size is taken to be
    const char* within = nullptr;  // the shown path of the nested archive being walked
};

Walker startWalk(JobContext& context, uint64_t max_file_size) {
    Walker walker{context, max_file_size, 0, {}, 0, nullptr};
    for (const char* path : context.ownFiles) {
        platform::FileId id;
        if (path && platform::fileId(path, id)) walker.own_files.push_back(id);
    }
    return walker;
}

// How detail lines name an entry: its shown path inside the input (an archive entry's path, a folder file's path
// below the input folder, behind the nested archive that holds it), since an export repeats base names in every
// series folder; or in a share job its place in the walk, since that report is meant to be passed on and names
// often carry the patient's.
Shown label(const Walker& walker, const char* name) noexcept {
    if (walker.context.options.mode != JobMode::share) return Shown::path(walker.within, name);
    char place[40];
    fail(place, sizeof place, 0, Outcome::entryPlace, walker.ordinal);
    return Shown::name(place);
}

// A read error ends the listing; what was handled stands, and the line says where the rest was lost.
void reportReadError(JobContext& context, const ArchiveReader& reader) {
    JobReport& report = ownLines(context);
    char message[kFileErrorCapacity];
    lastLibraryMessage(&reader, message, sizeof message);
    addLine(report, nullptr, Outcome::archiveReadStopped, failedEntryNumber(reader), message);
}

// Hands one candidate to the file handler; a failure is counted and described by the entry's label.
// With a pipeline the file goes to a worker, and the same happens when it is committed. `reserve` is what the
// file holds in the budget while it is handled: its bytes and the handler's estimated work.
void handOn(Walker& walker, EntryData& data, size_t size, uint64_t reserve, int depth, const Shown& shown) {
    JobContext& context = walker.context;
    context.report.dicom += 1;
    if (!context.handleFile) return;
    char err[kFileErrorCapacity] = {};
    context.entry = walker.ordinal;
    if (context.pipeline) {
        if (submitFile(*context.pipeline, data, size, reserve, depth, shown.text())) return;
        settleFiles(context);
    }
    if (context.budget) context.budget->take(reserve);
    context.fileName = shown.text();
    context.disposableInput = &data;
    const int rc = context.handleFile(context, data.get(), size, depth, err, sizeof err);
    context.disposableInput = nullptr;
    context.fileName = nullptr;
    data.reset();
    if (context.budget) context.budget->give(reserve);
    jobProgress().files += 1;
    if (rc < 0) {
        context.report.failed += 1;
        char reason[kFileErrorCapacity];
        displayName(err, reason, sizeof reason);
        addLine(context.report, shown.text(), MessageRef{err, sizeof err, reason});
    }
}

// One entry wherever it lies: a folder file, an outer archive entry or an entry of a nested archive.
struct Entry {
    const char* name;   // the folder file's own name or the entry's path in its archive: what the filter reads
    uint64_t declared;  // its size before reading; 0 when not known
    // Reads it whole; null with the reason in err ("" when there is none to give).
    EntryData (*read)(void* source, size_t& size, char* err, size_t cap);
    void* source;
    // Reads its first bytes, at most cap; the number read.
    size_t (*peek)(void* source, uint8_t* out, size_t cap);
    const char* path = nullptr;  // a folder file's path below the input folder, for its lines
};

// A file the name filter passes over that holds DICOM with its preamble (a scan saved as ".txt") is still
// left out, as the filter says, but not without a word.
void noteSkippedDicom(Walker& walker, const Entry& entry) {
    const char* name = entry.name;
    if (!name[0] || name[std::strlen(name) - 1] == '/') return;
    uint8_t start[132];
    if (entry.peek(entry.source, start, sizeof start) != sizeof start || std::memcmp(start + 128, "DICM", 4) != 0)
        return;
    addLine(ownLines(walker.context), label(walker, entry.path ? entry.path : name).text(),
            Outcome::dicomSkippedByName);
}

enum class Found { nothing, candidate, archive };

constexpr uint64_t kMiB = 1u << 20;

// The line for an entry that cannot be held beside the nested archive it lies in.
void overBudgetLine(JobContext& context, const Shown& shown, uint64_t bytes) {
    const uint64_t limit = context.budget ? context.budget->limit() : 0;
    const uint64_t held = context.budget ? context.budget->used() : 0;
    addLine(ownLines(context), shown.text(), Outcome::nestedOverBudget,
            static_cast<unsigned long long>((bytes + kMiB - 1) / kMiB),
            static_cast<unsigned long long>((held + kMiB - 1) / kMiB), static_cast<unsigned long long>(limit / kMiB));
}

// The one way an entry is taken: the name filter, the size limit, the read, the DICOM test and the
// nested rule, with the same counts and lines on every level. An archive is only noted, for the caller.
Found takeEntry(Walker& walker, const Entry& entry, Level level) {
    JobContext& context = walker.context;
    JobReport& report = context.report;
    walker.ordinal += 1;
    if (context.wantsEntry && !context.wantsEntry(context.handlerState, walker.ordinal)) return Found::nothing;
    if (isSkippedName(entry.name)) {
        if (isNestedArchiveName(entry.name)) return Found::archive;
        noteSkippedDicom(walker, entry);
        return Found::nothing;
    }
    if (level == Level::folder) report.entries += 1;  // an outer archive counts before the filter
    const Shown shown = label(walker, entry.path ? entry.path : entry.name);

    char reason[kFileErrorCapacity] = {};
    EntryData data;
    size_t size = 0;
    if (entry.declared > walker.max_file_size) {
        fail(reason, sizeof reason, 0, Outcome::entryTooLarge, static_cast<unsigned long long>(walker.max_file_size));
    } else {
        // Entries in flight share one byte budget: wait before reading one more. An entry streamed without
        // its size is taken to be as large as the last one, as the files of a series are.
        const uint64_t expected = entry.declared ? entry.declared : walker.last_size;
        if (!admitBytes(context, expected)) {
            report.failed += 1;
            overBudgetLine(context, shown, expected);
            return Found::nothing;
        }
        data = entry.read(entry.source, size, reason, sizeof reason);
        if (data) walker.last_size = size;
    }
    if (!data) {
        report.failed += 1;
        JobReport& lines = ownLines(context);
        char shownReason[kFileErrorCapacity];
        displayName(reason, shownReason, sizeof shownReason);
        if (shownReason[0])
            addLine(lines, shown.text(), Outcome::unreadableBecause, MessageRef{reason, sizeof reason, shownReason});
        else
            addLine(lines, shown.text(), Outcome::unreadable);
        return Found::nothing;
    }
    if (isDicomCandidate(data.get(), size)) {
        const int depth = level == Level::nested ? 2 : 0;
        // What the handler will decode and write beside the file's bytes waits for room as the bytes did.
        const uint64_t work = context.estimateWork ? context.estimateWork(context, data.get(), size, depth) : 0;
        const uint64_t reserve = addBytes(size, work);
        if (!admitBytes(context, reserve)) {
            data.reset();
            report.dicom += 1;
            report.failed += 1;
            overBudgetLine(context, shown, reserve);
            return Found::candidate;
        }
        handOn(walker, data, size, reserve, depth, shown);
        return Found::candidate;
    }
    return isNestedArchiveName(entry.name) ? Found::archive : Found::nothing;
}

// An archive entry to read: whole, or as far as the handler needs.
struct ArchiveSource {
    ArchiveReader& reader;
    EnoughBytes enough;
};

EntryData readArchiveEntry(void* source, size_t& size, char* err, size_t cap) {
    const ArchiveSource& s = *static_cast<const ArchiveSource*>(source);
    if (!s.enough) return readEntry(s.reader, size, err, cap);
    bool complete = false;
    return readEntryPrefix(s.reader, s.enough, size, complete, err, cap);
}

size_t peekArchiveEntry(void* source, uint8_t* out, size_t cap) {
    return readEntryStart(static_cast<const ArchiveSource*>(source)->reader, out, cap);
}

// A folder file to read, and the size it may have.
struct FolderFile {
    const std::string& path;
    uint64_t limit;
};

// Reads a folder file whole; null with the reason when it is not a regular file, is empty or too large,
// cannot be opened or reads short.
EntryData readFolderFile(void* source, size_t& size, char* err, size_t cap) {
    const FolderFile& file = *static_cast<const FolderFile*>(source);
    Outcome why = Outcome::ok;
    EntryData data;
    // Only regular files are opened: opening a FIFO would wait for a writer forever.
    const int64_t measured = platform::fileSize(file.path.c_str());
    platform::FilePtr stream(measured > 0 ? platform::openFile(file.path.c_str(), "rb") : nullptr);
    if (measured < 0) {
        why = Outcome::notRegularFile;
    } else if (measured == 0) {
        why = Outcome::emptyFile;
    } else if (static_cast<uint64_t>(measured) > file.limit) {
        why = Outcome::fileTooLarge;
    } else if (!stream) {
        why = Outcome::cannotOpen;
    } else {
        size = static_cast<size_t>(measured);
        data.reset(static_cast<uint8_t*>(std::malloc(size)));
        if (!data)
            why = Outcome::outOfMemory;
        else if (std::fread(data.get(), 1, size, stream.get()) != size)
            why = Outcome::readIncomplete;
    }
    if (why == Outcome::ok) return data;
    fail(err, cap, 0, why);
    return nullptr;
}

size_t peekFolderFile(void* source, uint8_t* out, size_t cap) {
    const FolderFile& file = *static_cast<const FolderFile*>(source);
    // Only regular files are opened, as above.
    if (platform::fileSize(file.path.c_str()) <= 0) return 0;
    platform::FilePtr stream(platform::openFile(file.path.c_str(), "rb"));
    return stream ? std::fread(out, 1, cap, stream.get()) : 0;
}

// Walks one in-memory archive found on the outer level.
void walkNested(Walker& walker, const uint8_t* data, size_t size, const Shown& shown) {
    JobContext& context = walker.context;
    char err[kFileErrorCapacity] = {};
    ArchiveReaderPtr reader = openArchiveMemory(data, size, err, sizeof err);
    if (!reader) {
        addLine(ownLines(context), shown.text(), Outcome::nestedArchiveBroken, err);
        return;
    }
    reader->max_entry_size = walker.max_file_size;
    char name[kNameCapacity];
    uint64_t declared = 0;
    int rc;
    ArchiveSource source{*reader, context.enoughOfFile};
    const char* const outer = walker.within;
    walker.within = shown.text();
    while ((rc = nextEntry(*reader, name, sizeof name, declared, err, sizeof err)) == 1) {
        const Found found =
            takeEntry(walker, Entry{name, declared, readArchiveEntry, &source, peekArchiveEntry}, Level::nested);
        if (found == Found::archive) addLine(ownLines(context), label(walker, name).text(), Outcome::nestedTooDeep);
    }
    walker.within = outer;
    if (rc < 0) reportReadError(context, *reader);
}

// Walks a nested archive read whole; its bytes are held in the budget until the walk of it ends, so that the
// files read from it share what is left.
void walkHeldNested(Walker& walker, EntryData data, size_t size, const Shown& shown) {
    MemoryBudget* budget = walker.context.budget;
    if (budget) budget->take(size);
    walkNested(walker, data.get(), size, shown);
    // Its files may still be in flight: they were read out of it, so the archive itself can go.
    data.reset();
    if (budget) budget->give(size);
}

// An archive the walk passed by: where it is (a folder file's path; unused for entries) and its label.
struct PassedArchive {
    std::string path;
    std::string shown;
};

struct FolderWalk {
    Walker& walker;
    std::set<platform::FolderId> visited;
    std::vector<PassedArchive> archives;  // in walk order
    bool found_candidate = false;
};

bool isOwnFile(const Walker& walker, const std::string& path) noexcept {
    platform::FileId id;
    if (!platform::fileId(path.c_str(), id)) {
        // A staging file marked for deletion (Windows) cannot be opened, not even to learn what it is: its name
        // tells it.
        for (const char* own : walker.context.ownFiles)
            if (own && path == own) return true;
        return false;
    }
    for (const platform::FileId& own : walker.own_files)
        if (own == id) return true;
    return false;
}

// Walks one folder of the tree; `name` is a subfolder's path below the input folder, null for the top folder.
// Only the top folder is the job's input: a subfolder that cannot be listed is one failure with a line, and the
// walk goes on.
int walkFolderAt(FolderWalk& walk, const std::string& path, const char* name, char* err, size_t cap) {
    Walker& walker = walk.walker;
    platform::FolderPtr folder = platform::openFolder(path.c_str());
    if (!folder) {
        if (!name) return fail(err, cap, -1, Outcome::folderOpenFailed, Shown::name(path.c_str()).text());
        walker.context.report.failed += 1;
        addLine(ownLines(walker.context), label(walker, name).text(), Outcome::folderUnreadable);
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
        std::string inside = name ? std::string(name) + "/" : std::string();
        inside += item.name;
        if (item.folder) {
            // Subfolders are walked whatever their name; only files are filtered.
            walkFolderAt(walk, full, inside.c_str(), err, cap);
            continue;
        }
        // The job's own package and its staging file may lie in the input folder.
        if (isOwnFile(walker, full)) continue;
        const int64_t measured = platform::fileSize(full.c_str());
        FolderFile file{full, walker.max_file_size};
        const Entry entry{item.name,      measured > 0 ? static_cast<uint64_t>(measured) : 0,
                          readFolderFile, &file,
                          peekFolderFile, inside.c_str()};
        const Found found = takeEntry(walker, entry, Level::folder);
        if (found == Found::candidate) walk.found_candidate = true;
        if (found == Found::archive) walk.archives.push_back({full, label(walker, inside.c_str()).text()});
    }
    return 0;
}

// Says which archives stay closed because DICOM lies beside them, so that nothing is left out unsaid.
void reportUnopened(JobContext& context, const std::vector<PassedArchive>& archives) {
    if (archives.empty()) return;
    JobReport& report = ownLines(context);
    for (const PassedArchive& a : archives) addLine(report, a.shown.c_str(), Outcome::nestedNotOpened);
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

int walkArchive(JobContext& context, const char* path, char* err, size_t cap) {
    return walkArchive(context, path, err, cap, kMaxInputFileBytes);
}

int walkArchive(JobContext& context, const char* path, char* err, size_t cap, uint64_t max_file_size) {
    JobReport& report = context.report;
    JobProgress& progress = jobProgress();
    // Reading only the entries' beginnings, the walk reads small blocks: a ZIP entry is inflated as far as the
    // block read holds it, and the rest is passed by.
    ArchiveReaderPtr reader =
        context.enoughOfFile ? openArchiveFile(path, err, cap, kPrefixBlockSize) : openArchiveFile(path, err, cap);
    if (!reader) return -1;
    reader->max_entry_size = max_file_size;
    WalkBudget budget(context);
    Walker walker = startWalk(context, max_file_size);
    PipelineRun pipeline(context);
    copyText(report.format, sizeof report.format, formatName(reader.get()));

    char name[kNameCapacity];
    char entry_err[kFileErrorCapacity];
    uint64_t declared = 0;
    bool outer_has_candidate = false;
    std::vector<PassedArchive> archives;  // what the nested pass would open
    int rc;
    ArchiveSource source{*reader, context.enoughOfFile};
    while ((rc = nextEntry(*reader, name, sizeof name, declared, entry_err, sizeof entry_err)) == 1) {
        report.entries += 1;
        const int32_t total = toKiB(totalSize(reader.get()));
        if (total > 0) progress.total = total;
        progress.done = toKiB(bytesConsumed(reader.get()));
        const Found found =
            takeEntry(walker, Entry{name, declared, readArchiveEntry, &source, peekArchiveEntry}, Level::outer);
        if (found == Found::candidate) outer_has_candidate = true;
        if (found == Found::archive) archives.push_back({{}, label(walker, name).text()});
    }
    if (rc < 0) reportReadError(context, *reader);
    copyText(report.format, sizeof report.format, formatName(reader.get()));
    reader.reset();

    if (outer_has_candidate) reportUnopened(context, archives);
    if (!outer_has_candidate) {
        reader = openArchiveFile(path, err, cap);
        if (!reader) return -1;
        reader->max_entry_size = max_file_size;
        addLine(ownLines(context), nullptr, Outcome::openedNestedArchives);
        // This pass only opens archives: nothing is counted, progress stays, and an entry that cannot be
        // read was reported by the first pass (a read error that ends it as well). Entries inside are
        // numbered on from the outer ones.
        const int outer_entries = walker.ordinal;
        int at = 0;
        while (nextEntry(*reader, name, sizeof name, declared, entry_err, sizeof entry_err) == 1) {
            at += 1;
            if (!isNestedArchiveName(name) || declared > max_file_size) continue;
            size_t size = 0;
            if (!admitBytes(context, declared)) continue;
            EntryData data = readEntry(*reader, size, entry_err, sizeof entry_err);
            if (!data) continue;
            const int inner = walker.ordinal;
            walker.ordinal = at;
            const Shown shown = label(walker, name);
            walker.ordinal = inner > outer_entries ? inner : outer_entries;
            walkHeldNested(walker, std::move(data), size, shown);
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
    WalkBudget budget(context);
    Walker walker = startWalk(context, max_file_size);
    FolderWalk walk{walker, {}, {}, false};
    PipelineRun pipeline(context);
    if (walkFolderAt(walk, path ? path : "", nullptr, err, cap) != 0) return -1;
    if (walk.found_candidate) {
        reportUnopened(context, walk.archives);
    } else if (!walk.archives.empty()) {
        // A folder whose DICOM files are all inside archives (an export's ZIP put in a folder): its archives
        // are opened one level deep, as those of an archive are.
        addLine(ownLines(context), nullptr, Outcome::openedNestedArchives);
        for (PassedArchive& a : walk.archives) {
            char reason[kFileErrorCapacity] = {};
            size_t size = 0;
            const int64_t measured = platform::fileSize(a.path.c_str());
            if (measured <= 0 || static_cast<uint64_t>(measured) > max_file_size) continue;
            if (!admitBytes(context, static_cast<uint64_t>(measured))) continue;
            FolderFile file{a.path, max_file_size};
            EntryData data = readFolderFile(&file, size, reason, sizeof reason);
            if (data) walkHeldNested(walker, std::move(data), size, Shown::name(a.shown.c_str()));
        }
    }
    endFilePipeline(context);
    context.report.written = context.zip.count;
    return 0;
}

}  // namespace talvo
