// Job API: one job at a time, run on a worker thread, followed through the status JSON.
#include "server/job_api.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "preview/package_preview.h"
#include "runner/job_runner.h"
#include "series/series_table.h"

namespace talvo {
namespace {

constexpr size_t kTransferBlock = 262144;

int runRealJob(const char* input_path, const char* output_path, const JobOptions& options, JobReport& report_out,
               char* err, size_t cap) {
    return runJob(input_path, output_path, options, report_out, err, cap);
}

std::atomic<JobRunner> jobRunner{runRealJob};

std::atomic<int> uploadWindowMs{kUploadWindowMs};
std::atomic<size_t> uploadWindowBytes{kUploadWindowBytes};

const char* stateName(JobState s) noexcept {
    switch (s) {
    case JobState::running: return "running";
    case JobState::done: return "done";
    case JobState::error: return "error";
    default: return "idle";
    }
}

// A parameter's value as a terminated text, cut to fit; false when the query does not have it.
bool valueText(std::string_view query, std::string_view name, char* out, size_t cap) noexcept {
    std::string_view value;
    const bool found = queryValue(query, name, value);
    const size_t n = value.size() < cap - 1 ? value.size() : cap - 1;
    if (n) std::memcpy(out, value.data(), n);  // an absent value has no data pointer
    out[n] = '\0';
    return found;
}

// The job's options from the start request's query; absent values keep their defaults.
JobOptions queryOptions(std::string_view query) noexcept {
    JobOptions o;
    o.deidentify = 1;
    o.keepColor = 0;
    std::string_view mode;
    o.mode = queryValue(query, "mode", mode) && mode == "share" ? JobMode::share : JobMode::repair;
    char value[64];
    double size = valueText(query, "size", value, sizeof value) ? std::strtod(value, nullptr) : 30;
    if (std::isnan(size)) size = 30;
    o.size = size < 1 ? 1 : size > 200 ? 200 : size;
    valueText(query, "factor", value, sizeof value);
    const long factor = std::strtol(value, nullptr, 10);
    o.factor = static_cast<int>(factor < 0 ? 0 : factor > 16 ? 16 : factor);
    valueText(query, "stride", value, sizeof value);
    const long stride = std::strtol(value, nullptr, 10);
    o.stride = static_cast<int>(stride < 1 ? 1 : stride > 32 ? 32 : stride);
    return o;
}

char instanceFolderPath[kTempPathCapacity] = {};

// The finished job's previews. They live in memory only: nothing is written for them, and they are dropped as
// the next job starts.
struct PreviewStore {
    std::mutex lock;
    std::vector<PackagePreview> images;
};
PreviewStore& previews() noexcept {
    static PreviewStore store;
    return store;
}

void dropPreviews() noexcept {
    std::vector<PackagePreview> gone;
    std::lock_guard<std::mutex> hold(previews().lock);
    gone.swap(previews().images);
}

constexpr char kMarkerFormat[] = "talvo service %d\n";

// The process id a marker file names; -1 unless the file is this user's own regular file holding exactly the
// text an instance writes.
int markerPid(const std::string& path) noexcept {
    if (!platform::isOwnNonFolder(path.c_str())) return -1;
    platform::FilePtr file(platform::openRegularFileNoFollow(path.c_str()));
    if (!file) return -1;
    char text[64];
    const size_t n = std::fread(text, 1, sizeof text - 1, file.get());
    text[n] = '\0';
    constexpr std::string_view lead = "talvo service ";
    if (std::string_view(text, n).substr(0, lead.size()) != lead) return -1;
    int pid = 0, digits = 0;
    for (const char* p = text + lead.size(); *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 9) return -1;
        pid = pid * 10 + (*p - '0');
    }
    char expected[64];
    std::snprintf(expected, sizeof expected, kMarkerFormat, pid);
    return digits && pid > 0 && std::strlen(expected) == n && std::memcmp(expected, text, n) == 0 ? pid : -1;
}

}  // namespace

JobSlot& jobSlot() noexcept {
    static JobSlot slot;
    return slot;
}

void setJobRunner(JobRunner runner) noexcept { jobRunner = runner ? runner : runRealJob; }

void setUploadPace(int window_ms, size_t min_bytes) noexcept {
    uploadWindowMs = window_ms > 0 ? window_ms : kUploadWindowMs;
    uploadWindowBytes = min_bytes;
}

int makeInstanceFolder(const char* dir) noexcept {
    std::string folder;
    if (!platform::makePrivateFolder(dir, kInstanceFolderPrefix, folder)) return -1;
    JobSlot& slot = jobSlot();
    std::lock_guard<std::mutex> hold(slot.lock);
    const char sep = platform::kPathSeparator;
    const int a = std::snprintf(slot.input_path, sizeof slot.input_path, "%s%c%s", folder.c_str(), sep, "input.zip");
    const int b = std::snprintf(slot.output_path, sizeof slot.output_path, "%s%c%s", folder.c_str(), sep, "output.zip");
    char marker[kTempPathCapacity];
    const int c = std::snprintf(marker, sizeof marker, "%s%c%s", folder.c_str(), sep, kInstanceMarkerName);
    // A cut path would name another file.
    bool ok = a > 0 && b > 0 && c > 0 && size_t(a) < sizeof slot.input_path && size_t(b) < sizeof slot.output_path &&
              size_t(c) < sizeof marker && folder.size() < sizeof instanceFolderPath;
    if (ok) {
        platform::FilePtr file(platform::createPrivateFile(marker));
        ok = file && std::fprintf(file.get(), kMarkerFormat, platform::processId()) > 0 &&
             std::fflush(file.get()) == 0 && std::fclose(file.release()) == 0;
    }
    if (!ok) {
        slot.input_path[0] = slot.output_path[0] = '\0';
        platform::removeFolderAndFiles(folder.c_str());
        return -1;
    }
    std::memcpy(instanceFolderPath, folder.c_str(), folder.size() + 1);
    return 0;
}

const char* instanceFolder() noexcept { return instanceFolderPath; }

void removeEndedInstances(const char* dir) noexcept {
    const int self = platform::processId();
    std::vector<std::string> doomed;
    try {
        platform::FolderPtr folder = platform::openFolder(dir);
        if (!folder) return;
        platform::FolderItem item;
        while (platform::nextFolderItem(*folder, item)) {
            if (!item.folder || std::strncmp(item.name, kInstanceFolderPrefix, sizeof kInstanceFolderPrefix - 1))
                continue;
            std::string path = std::string(dir) + platform::kPathSeparator + item.name;
            if (!platform::isOwnFolder(path.c_str())) continue;  // another user's, or a link
            const int pid = markerPid(path + platform::kPathSeparator + kInstanceMarkerName);
            if (pid < 1) continue;
            // Our own id on a marker means the id was reused after an earlier run ended.
            if (pid != self && platform::processRunning(pid)) continue;
            doomed.push_back(std::move(path));
        }
    } catch (...) {
        return;  // out of memory: leave the leftovers for the next start
    }
    for (const std::string& path : doomed) platform::removeFolderAndFiles(path.c_str());
}

size_t jsonEscape(const char* source, char* destination, size_t capacity) noexcept {
    if (!destination || capacity == 0) return 0;
    const size_t limit = capacity > 8 ? capacity - 8 : 0;
    size_t out = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(source ? source : "");
    while (*s && out < limit) {
        const unsigned char c = *s;
        if (c == '"' || c == '\\') {
            destination[out++] = '\\';
            destination[out++] = static_cast<char>(c);
            ++s;
        } else if (c == '\n') {
            destination[out++] = '\\';
            destination[out++] = 'n';
            ++s;
        } else if (c == '\r') {
            ++s;
        } else if (c < 0x20) {
            out += static_cast<size_t>(std::snprintf(destination + out, 7, "\\u%04x", c));
            ++s;
        } else {
            // A whole UTF-8 sequence goes in or none of it; a byte that starts no complete sequence is one unit.
            size_t n = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            for (size_t i = 1; i < n; ++i)
                if ((s[i] & 0xC0) != 0x80) {
                    n = 1;
                    break;
                }
            if (n > limit - out) break;
            std::memcpy(destination + out, s, n);
            out += n;
            s += n;
        }
    }
    destination[out] = '\0';
    return out;
}

namespace {

// Every write and the close are checked: a full disk must not pass for a finished upload.
bool writeAll(FILE* file, const char* data, size_t length, int& error) noexcept {
    if (std::fwrite(data, 1, length, file) == length) return true;
    error = errno;
    return false;
}

bool isDiskFull(int error) noexcept {
#ifdef EDQUOT
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC || error == EFBIG;
}

void sendJsonError(Connection connection, int status, const char* message) {
    char body[256];
    const int n = std::snprintf(body, sizeof body, "{\"ok\":false,\"error\":\"%s\"}", message);
    if (n <= 0 || size_t(n) >= sizeof body) return;
    if (sendHeader(connection, status, "application/json", n, "") == 0) sendAll(connection, body, size_t(n));
}

// Clears the claim of the upload when the start request ends without a job.
struct UploadClaim {
    bool held = false;
    ~UploadClaim() {
        if (!held) return;
        JobSlot& slot = jobSlot();
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.uploading = 0;
    }
};

// How receiving an upload's body ended.
struct Upload {
    bool written = true;   // every byte received went into the file
    int writeError = 0;    // errno of the write that failed
    bool tooSlow = false;  // a window of time brought less than its share of bytes
    uint64_t due = 0;      // bytes the peer still owed when receiving stopped
};

// Drops the previous job's result, files and previews, then creates the upload's file. Only the claim's holder
// calls this; the paths are fixed at start-up.
platform::FilePtr openUploadFile(JobSlot& slot) {
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.has_result = false;  // the previous job's result is gone from here on
    }
    dropPreviews();
    platform::removeFile(slot.input_path);
    platform::removeFile(slot.output_path);
    return platform::FilePtr(slot.input_path[0] ? platform::createPrivateFile(slot.input_path) : nullptr);
}

// Receives the body into file: first the bytes that came with the head, then the rest in blocks. After a failed
// write the rest is still received, so that the browser reads the answer. Each window of time must bring its
// share of bytes: a body that trickles is cut off.
Upload receiveUpload(Connection connection, FILE* file, char* block, const char* body, size_t bodyReceived,
                     uint64_t length) {
    Upload upload;
    upload.due = length;
    const size_t first = static_cast<uint64_t>(bodyReceived) < length ? bodyReceived : static_cast<size_t>(length);
    upload.written = writeAll(file, body, first, upload.writeError);
    upload.due -= first;
    const int window = uploadWindowMs.load();
    const uint64_t windowBytes = uploadWindowBytes.load();
    const int timeout = connectionTimeout();
    int64_t windowEnd = platform::steadyMilliseconds() + window;
    uint64_t cameInWindow = first;
    while (upload.due > 0) {
        const int64_t now = platform::steadyMilliseconds();
        if (now >= windowEnd) {
            if (cameInWindow < windowBytes) {
                upload.tooSlow = true;
                break;
            }
            windowEnd = now + window;
            cameInWindow = 0;
        }
        int wait = static_cast<int>(windowEnd - now);
        if (timeout > 0) wait = std::min(wait, timeout);
        platform::PollItem item{connection, true, false, false, false};
        const int ready = platform::pollSockets(&item, 1, wait);
        if (ready < 0) break;
        if (ready == 0) {
            // The window decides; a peer silent for the whole connection time-out is gone.
            if (platform::steadyMilliseconds() >= windowEnd) continue;
            break;
        }
        const size_t want = upload.due < kTransferBlock ? static_cast<size_t>(upload.due) : kTransferBlock;
        const long n = platform::receiveSome(connection, block, want);
        if (n <= 0) break;
        if (upload.written) upload.written = writeAll(file, block, static_cast<size_t>(n), upload.writeError);
        upload.due -= static_cast<uint64_t>(n);
        cameInWindow += static_cast<uint64_t>(n);
    }
    return upload;
}

// Flushes and closes the upload's file; a failure there fails the upload as a failed write does.
void closeUploadFile(platform::FilePtr& file, Upload& upload) noexcept {
    if (upload.written && std::fflush(file.get()) != 0) {
        upload.written = false;
        upload.writeError = errno;
    }
    FILE* raw = file.release();
    if (std::fclose(raw) != 0 && upload.written) {
        upload.written = false;
        upload.writeError = errno;
    }
}

// Answers an upload that cannot become a job, and removes what it left; false when the upload is whole.
bool refuseUpload(Connection connection, const Upload& upload, const char* input) {
    if (!upload.written || upload.due > 0) platform::removeFile(input);  // a cut upload is of no use to anyone
    if (!upload.written) {
        if (isDiskFull(upload.writeError))
            sendJsonError(connection, 507, "not enough disk space for the upload");
        else
            sendJsonError(connection, 500, "cannot write the upload");
        return true;
    }
    if (upload.tooSlow) {
        sendText(connection, 408, "upload too slow");
        return true;
    }
    if (upload.due > 0) {
        sendText(connection, 400, "upload interrupted");
        return true;
    }
    return false;
}

// Hands the received upload to a new job worker; the claim passes to the job.
void startJob(Connection connection, JobSlot& slot, const JobOptions& options, UploadClaim& claim) {
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.options = options;
        slot.report = JobReport{};
        slot.message[0] = '\0';
        slot.state = JobState::running;
        slot.busy = 1;
        slot.uploading = 0;
        claim.held = false;
        slot.started_at = platform::unixTime();
    }
    if (platform::startDetachedThread(jobWorker)) {
        static constexpr char ok[] = "{\"ok\":true}";
        if (sendHeader(connection, 200, "application/json", sizeof ok - 1, "") == 0)
            sendAll(connection, ok, sizeof ok - 1);
        return;
    }
    platform::removeFile(slot.input_path);
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.state = JobState::error;
        slot.busy = 0;
        std::snprintf(slot.message, sizeof slot.message, "%s", "cannot start worker");
    }
    sendText(connection, 500, "cannot start worker");
}

}  // namespace

void handleStart(Connection connection, const HttpRequest& request, const char* body, size_t body_received) {
    JobSlot& slot = jobSlot();
    UploadClaim claim;
    {
        // One upload or job at a time: requests are served side by side, so the claim is taken under the lock.
        std::lock_guard<std::mutex> hold(slot.lock);
        if (!slot.busy && !slot.uploading) slot.uploading = claim.held = true;
    }
    if (!claim.held) {
        sendText(connection, 409, "busy");
        return;
    }
    const int64_t length = request.content_length;
    if (length < 0) {
        sendText(connection, 411, "missing content-length");
        return;
    }
    if (length == 0) {
        sendText(connection, 400, "empty body");
        return;
    }
    const JobOptions options = queryOptions(request.query());

    platform::FilePtr file = openUploadFile(slot);
    if (!file) {
        sendText(connection, 500, "cannot write temp file");
        return;
    }
    std::unique_ptr<char[]> block(new (std::nothrow) char[kTransferBlock]);
    if (!block) {
        file.reset();
        platform::removeFile(slot.input_path);
        sendText(connection, 500, "out of memory");
        return;
    }
    Upload upload =
        receiveUpload(connection, file.get(), block.get(), body, body_received, static_cast<uint64_t>(length));
    block.reset();
    closeUploadFile(file, upload);
    if (refuseUpload(connection, upload, slot.input_path)) return;
    startJob(connection, slot, options, claim);
}

void jobWorker() {
    JobSlot& slot = jobSlot();
    JobOptions options;
    std::string input, output;
    auto report = std::unique_ptr<JobReport>(new (std::nothrow) JobReport());
    char err[kJobMessageCapacity] = {};
    try {
        std::lock_guard<std::mutex> hold(slot.lock);
        options = slot.options;
        input = slot.input_path;
        output = slot.output_path;
    } catch (...) {
        report.reset();
    }
    jobProgress().done = 0;
    jobProgress().total = 0;
    int rc = -1;
    if (report)
        rc = jobRunner.load()(input.c_str(), output.c_str(), options, *report, err, sizeof err);
    else
        fail(err, sizeof err, -1, Outcome::outOfMemory);
    platform::removeFile(input.c_str());
    // Only a finished package is offered, and only the very file written here; a failed job's is removed.
    platform::FileId made;
    const bool result = rc == 0 && platform::fileId(output.c_str(), made);
    if (rc != 0) platform::removeFile(output.c_str());
    // Made before the job shows as done, so the page finds them with the report.
    if (result && report) {
        std::vector<PackagePreview> made = makePackagePreviews(output.c_str(), options.mode, *report);
        std::lock_guard<std::mutex> hold(previews().lock);
        previews().images.swap(made);
    }

    std::lock_guard<std::mutex> hold(slot.lock);
    slot.report = report ? *report : JobReport{};
    slot.has_result = result;
    slot.result_id = made;
    if (rc == 0) {
        slot.state = JobState::done;
        slot.message[0] = '\0';
    } else {
        slot.state = JobState::error;
        if (err[0])
            copyMessage(slot.message, sizeof slot.message, err, sizeof err);
        else
            fail(slot.message, sizeof slot.message, -1, Outcome::jobFailed);
    }
    slot.busy = 0;
}

size_t formatLinesJson(const JobReport& report, char* out, size_t cap) noexcept {
    if (!out || cap == 0) return 0;
    size_t used = 0;
    out[0] = '\0';
    const size_t notesLength = strnlen(report.notes, kNotesCapacity);
    size_t lineCount = 0;
    for (size_t i = 0; i < notesLength; ++i) lineCount += report.notes[i] == '\n';
    if (report.omitted > 0 && lineCount > 0) lineCount -= 1;  // the count's line gets its own entry below
    const char* codes = report.lines;
    const size_t codesLength = strnlen(report.lines, kLinesCapacity);
    size_t at = 0;
    auto put = [&](const char* text, size_t n) {
        if (n >= cap - used) return false;
        std::memcpy(out + used, text, n);
        used += n;
        out[used] = '\0';
        return true;
    };
    for (size_t k = 0; k < lineCount; ++k) {
        if (k > 0 && !put(",", 1)) return used;
        const char* entry = "null";  // a line without a code
        size_t n = 4;
        if (at < codesLength) {
            const char* stop = static_cast<const char*>(std::memchr(codes + at, '\n', codesLength - at));
            const size_t m = stop ? static_cast<size_t>(stop - (codes + at)) : codesLength - at;
            if (m != 2) {
                entry = codes + at;
                n = m;
            }
            at += m + 1;
        }
        if (!put(entry, n)) return used;
    }
    if (report.omitted > 0) {
        char omitted[96];
        const int n = std::snprintf(omitted, sizeof omitted, "%s{\"code\":\"%s\",\"args\":[\"%d\"]}",
                                    lineCount > 0 ? "," : "", outcomeText(Outcome::linesOmitted).key, report.omitted);
        if (n > 0) put(omitted, static_cast<size_t>(n));
    }
    return used;
}

size_t formatStatus(char* out, size_t cap) {
    const int32_t done = jobProgress().done.load();
    const int32_t total = jobProgress().total.load();
    JobSlot& slot = jobSlot();
    auto report = std::unique_ptr<JobReport>(new (std::nothrow) JobReport());
    if (!report || cap == 0) return 0;
    JobState state;
    JobMode mode;
    int64_t started;
    char message[kJobMessageCapacity];
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        state = slot.state;
        *report = slot.report;
        mode = slot.options.mode;
        started = slot.started_at;
        std::memcpy(message, slot.message, sizeof message);
        message[sizeof message - 1] = '\0';
    }
    char notes[2200], format[80], escapedMessage[600];
    report->notes[kNotesCapacity - 1] = '\0';
    report->format[kFormatCapacity - 1] = '\0';
    jsonEscape(report->notes, notes, sizeof notes);
    jsonEscape(report->format, format, sizeof format);
    jsonEscape(message, escapedMessage, sizeof escapedMessage);
    const int64_t elapsed = started ? platform::unixTime() - started : 0;
    const JobReport& r = *report;
    char series[6144];  // eight rows of the longest numbers take under 5000 bytes
    if (formatSeriesJson(r, series, sizeof series) == 0) std::snprintf(series, sizeof series, "\"series_total\":0");
    // The lines' codes beside notes, one for each listed line, then the count's own line.
    std::unique_ptr<char[]> lines(new (std::nothrow) char[kLinesJsonCapacity]);
    if (!lines) return 0;
    formatLinesJson(r, lines.get(), kLinesJsonCapacity);
    const char* messageCode = outcomeJson(message, sizeof message);
    char shown[1536];
    if (state != JobState::done || formatPreviewsJson(shown, sizeof shown) == 0)
        std::snprintf(shown, sizeof shown, "\"previews\":[]");
    int n = std::snprintf(
        out, cap,
        "{\"state\":\"%s\",\"done\":%d,\"total\":%d,\"message\":\"%s\",\"mode\":\"%s\",\"input_mb\":%.2f,"
        "\"output_mb\":%.2f,\"written\":%d,\"series_slices\":%d,\"factor\":%d,\"stride\":%d,\"skipped_color\":%d,"
        "\"failed\":%d,\"dicom\":%d,\"expanded_frames\":%d,\"format\":\"%s\",\"elapsed\":%" PRId64
        ",\"notes\":\"%s\",\"lines\":[%s],\"message_code\":%s,%s,%s}",
        stateName(state), static_cast<int>(done), static_cast<int>(total), escapedMessage,
        mode == JobMode::share ? "share" : "repair", r.inputMb, r.outputMb, r.written, r.seriesSlices, r.factor,
        r.stride, r.skippedColor, r.failed, r.dicom, r.expandedFrames, format, elapsed, notes, lines.get(),
        messageCode ? messageCode : "null", series, shown);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

void handleStatus(Connection connection) {
    constexpr size_t kBody = 12288 + kLinesJsonCapacity;
    std::unique_ptr<char[]> owned(new (std::nothrow) char[kBody]);
    if (!owned) {
        sendText(connection, 500, "out of memory");
        return;
    }
    char* body = owned.get();
    const size_t length = formatStatus(body, kBody);
    if (length == 0) {
        sendText(connection, 500, "out of memory");
        return;
    }
    if (sendHeader(connection, 200, "application/json; charset=utf-8", static_cast<int64_t>(length), "") == 0)
        sendAll(connection, body, length);
}

void handleResult(Connection connection) {
    JobSlot& slot = jobSlot();
    bool running, ready;
    platform::FileId expected;
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        running = slot.busy || slot.uploading;
        ready = slot.state == JobState::done && slot.has_result;
        expected = slot.result_id;
    }
    // A package still being written, or none yet, must not pass for the result.
    if (running) {
        sendText(connection, 409, "busy");
        return;
    }
    platform::FilePtr file(ready ? platform::openRegularFileNoFollow(slot.output_path) : nullptr);
    platform::FileId opened;
    if (!file || !platform::openFileId(file.get(), opened) || !(opened == expected)) {
        sendText(connection, 404, "no result");
        return;
    }
    const int64_t size = platform::openFileSize(file.get());
    if (sendHeader(connection, 200, "application/zip", size < 0 ? 0 : size,
                   "Content-Disposition: attachment; filename=\"talvo-result.zip\"\r\n") != 0)
        return;
    std::unique_ptr<char[]> block(new (std::nothrow) char[kTransferBlock]);
    if (!block) return;
    size_t n;
    while ((n = std::fread(block.get(), 1, kTransferBlock, file.get())) > 0)
        if (sendAll(connection, block.get(), n) != 0) break;
}

size_t formatPreviewsJson(char* out, size_t cap) noexcept {
    if (!out || cap == 0) return 0;
    std::lock_guard<std::mutex> hold(previews().lock);
    size_t used = 0;
    auto put = [&](int n) {
        if (n < 0 || size_t(n) >= cap - used) return false;
        used += size_t(n);
        return true;
    };
    if (!put(std::snprintf(out, cap, "\"previews\":["))) return 0;
    const std::vector<PackagePreview>& all = previews().images;
    for (size_t i = 0; i < all.size(); ++i) {
        const PackagePreview& p = all[i];
        if (!put(std::snprintf(out + used, cap - used,
                               "%s{\"i\":%zu,\"entry\":%llu,\"row\":%d,\"w\":%u,\"h\":%u,\"color\":%d,\"burned\":%d}",
                               i ? "," : "", i, static_cast<unsigned long long>(p.entry), p.row, p.image.width,
                               p.image.height, p.image.color ? 1 : 0, p.image.burnedIn ? 1 : 0)))
            return 0;
    }
    if (!put(std::snprintf(out + used, cap - used, "]"))) return 0;
    return used;
}

void handlePreview(Connection connection, std::string_view query) {
    std::string_view value;
    char number[16] = {};
    if (queryValue(query, "i", value) && value.size() < sizeof number && !value.empty())
        std::memcpy(number, value.data(), value.size());
    char* end = nullptr;
    const unsigned long index = std::strtoul(number, &end, 10);
    const bool valid = number[0] >= '0' && number[0] <= '9' && end && *end == '\0';
    std::vector<uint8_t> png;
    {
        std::lock_guard<std::mutex> hold(previews().lock);
        const std::vector<PackagePreview>& all = previews().images;
        try {
            if (valid && index < all.size()) png = all[index].image.png;
        } catch (...) {
            png.clear();
        }
    }
    if (png.empty()) {
        sendText(connection, 404, "no preview");
        return;
    }
    // Patient images: no cache keeps them after the service drops them.
    if (sendHeader(connection, 200, "image/png", static_cast<int64_t>(png.size()), "Cache-Control: no-store\r\n") == 0)
        sendAll(connection, png.data(), png.size());
}

void cleanupAtExit() {
    // The folder is fixed at start-up, so it is read without the lock: this may run while a handler holds it.
    if (instanceFolderPath[0]) platform::removeFolderAndFiles(instanceFolderPath);
    ServiceState& state = serviceState();
    state.serving = 0;
    const platform::Socket s = state.listen_socket.exchange(platform::kInvalidSocket);
    if (s != platform::kInvalidSocket) {
        platform::shutdownBoth(s);
        platform::closeSocket(s);
    }
}

}  // namespace talvo
