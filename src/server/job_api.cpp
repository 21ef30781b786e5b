// Job API: one job at a time, run on a worker thread, followed through the status JSON.
#include "server/job_api.h"

#include <atomic>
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

#include "runner/job_runner.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace talvo {
namespace {

constexpr size_t kTransferBlock = 262144;

int runRealJob(const char* input_path, const char* output_path, const JobOptions& options, JobReport& report_out,
               char* err, size_t cap) {
    return runJob(input_path, output_path, options, report_out, err, cap);
}

std::atomic<JobRunner> jobRunner{runRealJob};

const char* stateName(JobState s) noexcept {
    switch (s) {
    case JobState::running: return "running";
    case JobState::done: return "done";
    case JobState::error: return "error";
    default: return "idle";
    }
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Value of the first "Content-Length:" line (any case): its leading digits, 0 when there are none, -1 when
// there is no such line.
int64_t contentLength(std::string_view text) noexcept {
    constexpr std::string_view key = "content-length:";
    size_t line = 0;
    while (line < text.size()) {
        std::string_view rest = text.substr(line);
        bool match = rest.size() >= key.size();
        for (size_t i = 0; match && i < key.size(); ++i) match = lower(rest[i]) == key[i];
        if (match) {
            size_t p = key.size();
            while (p < rest.size() && rest[p] == ' ') ++p;
            int64_t value = 0;
            for (; p < rest.size() && rest[p] >= '0' && rest[p] <= '9'; ++p) {
                if (value > (INT64_MAX - 9) / 10) return INT64_MAX;  // no upload is that long: held, not wrapped
                value = value * 10 + (rest[p] - '0');
            }
            return value;
        }
        size_t next = rest.find("\r\n");
        if (next == std::string_view::npos) break;
        line += next + 2;
    }
    return -1;
}

// The job's options from the start request's query (the text after the first "?"); absent values keep
// their defaults.
JobOptions queryOptions(const char* target) noexcept {
    JobOptions o;
    o.deidentify = 1;
    o.keep_color = 0;
    const char* q = std::strchr(target, '?');
    if (!q) q = "";
    o.mode = std::strstr(q, "mode=share") ? JobMode::share : JobMode::repair;
    double size = 30;
    if (const char* p = std::strstr(q, "size=")) size = std::strtod(p + 5, nullptr);
    if (std::isnan(size)) size = 30;
    o.size = size < 1 ? 1 : size > 200 ? 200 : size;
    long factor = 0;
    if (const char* p = std::strstr(q, "factor=")) factor = std::strtol(p + 7, nullptr, 10);
    o.factor = static_cast<int>(factor < 0 ? 0 : factor > 16 ? 16 : factor);
    long stride = 0;
    if (const char* p = std::strstr(q, "stride=")) stride = std::strtol(p + 7, nullptr, 10);
    o.stride = static_cast<int>(stride < 1 ? 1 : stride > 32 ? 32 : stride);
    return o;
}

// Digits of "talvo-<pid>-..."; -1 when the name is not of that form.
int tempFilePid(const char* name) noexcept {
    if (std::strncmp(name, "talvo-", 6) != 0) return -1;
    const char* p = name + 6;
    int pid = 0, digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 9) return -1;
        pid = pid * 10 + (*p - '0');
    }
    return digits && *p == '-' ? pid : -1;
}

}  // namespace

JobSlot& jobSlot() noexcept {
    static JobSlot slot;
    return slot;
}

namespace {

// Read under the lock, answered outside it: a slow client must not keep the worker from storing its outcome.
bool jobBusy() {
    JobSlot& slot = jobSlot();
    std::lock_guard<std::mutex> hold(slot.lock);
    return slot.busy != 0;
}

}  // namespace

void setJobRunner(JobRunner runner) noexcept { jobRunner = runner ? runner : runRealJob; }

void prepareJobFiles(const char* dir) noexcept {
    JobSlot& slot = jobSlot();
    std::lock_guard<std::mutex> hold(slot.lock);
    const int pid = platform::processId();
    int a = std::snprintf(slot.input_path, sizeof slot.input_path, "%s/talvo-%d-%s", dir, pid, "input.zip");
    int b = std::snprintf(slot.output_path, sizeof slot.output_path, "%s/talvo-%d-%s", dir, pid, "output.zip");
    // A cut path would name another file: leave the paths empty, so starts answer "cannot write temp file".
    if (a < 0 || b < 0 || size_t(a) >= sizeof slot.input_path || size_t(b) >= sizeof slot.output_path) {
        slot.input_path[0] = '\0';
        slot.output_path[0] = '\0';
    }
}

void removeTempFiles(const char* dir, TempFiles which) noexcept {
    const int self = platform::processId();
    std::vector<std::string> doomed;
    try {
        platform::FolderPtr folder = platform::openFolder(dir);
        if (!folder) return;
        platform::FolderItem item;
        while (platform::nextFolderItem(*folder, item)) {
            if (item.folder) continue;
            const int pid = tempFilePid(item.name);
            if (pid < 1) continue;
            // Our own id on a leftover means the id was reused after an earlier run ended.
            const bool ended = pid == self || !platform::processRunning(pid);
            if (which == TempFiles::endedRuns ? !ended : pid != self) continue;
            doomed.push_back(std::string(dir) + platform::kPathSeparator + item.name);
        }
    } catch (...) {
        return;  // out of memory: leave the leftovers for the next start
    }
    for (const std::string& path : doomed)
        if (platform::isOwnNonFolder(path.c_str())) platform::removeFile(path.c_str());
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

void handleStart(Connection connection, const char* target, const char* request, size_t received,
                 size_t body_start, size_t body_received) {
    JobSlot& slot = jobSlot();
    if (jobBusy()) {
        sendText(connection, 409, "busy");
        return;
    }
    const int64_t length = contentLength(std::string_view(request, received));
    if (length < 0) {
        sendText(connection, 411, "missing content-length");
        return;
    }
    if (length == 0) {
        sendText(connection, 400, "empty body");
        return;
    }
    const JobOptions options = queryOptions(target);

    // Fixed at start-up and only read here; the worker is not running (busy is 0).
    const char* input = slot.input_path;
    platform::removeFile(slot.input_path);
    platform::removeFile(slot.output_path);
    platform::FilePtr file(input[0] ? platform::createPrivateFile(input) : nullptr);
    if (!file) {
        sendText(connection, 500, "cannot write temp file");
        return;
    }
    std::unique_ptr<char[]> block(new (std::nothrow) char[kTransferBlock]);
    if (!block) {
        file.reset();
        sendText(connection, 500, "out of memory");
        return;
    }
    uint64_t due = static_cast<uint64_t>(length);
    const size_t first = static_cast<uint64_t>(body_received) < due ? body_received : static_cast<size_t>(due);
    std::fwrite(request + body_start, 1, first, file.get());
    due -= first;
    while (due > 0) {
        const size_t want = due < kTransferBlock ? static_cast<size_t>(due) : kTransferBlock;
        const long n = platform::receiveSome(connection, block.get(), want);
        if (n <= 0) break;
        std::fwrite(block.get(), 1, static_cast<size_t>(n), file.get());
        due -= static_cast<uint64_t>(n);
    }
    block.reset();
    file.reset();
    if (due > 0) {
        sendText(connection, 400, "upload interrupted");
        return;
    }

    {
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.options = options;
        slot.report = JobReport{};
        slot.message[0] = '\0';
        slot.state = JobState::running;
        slot.busy = 1;
        slot.started_at = platform::unixTime();
    }
    if (platform::startDetachedThread(jobWorker)) {
        static constexpr char ok[] = "{\"ok\":true}";
        if (sendHeader(connection, 200, "application/json", sizeof ok - 1, "") == 0)
            sendAll(connection, ok, sizeof ok - 1);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.state = JobState::error;
        slot.busy = 0;
        std::snprintf(slot.message, sizeof slot.message, "%s", "cannot start worker");
    }
    sendText(connection, 500, "cannot start worker");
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
        std::snprintf(err, sizeof err, "%s", "内存不足");
    platform::removeFile(input.c_str());

    std::lock_guard<std::mutex> hold(slot.lock);
    slot.report = report ? *report : JobReport{};
    if (rc == 0) {
        slot.state = JobState::done;
        slot.message[0] = '\0';
    } else {
        slot.state = JobState::error;
        std::snprintf(slot.message, sizeof slot.message, "%s", err[0] ? err : "处理失败");
    }
    slot.busy = 0;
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
    char message[600];
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        state = slot.state;
        *report = slot.report;
        mode = slot.options.mode;
        started = slot.started_at;
        std::snprintf(message, sizeof message, "%s", slot.message);
    }
    char notes[2200], format[80], escapedMessage[600];
    report->notes[kNotesCapacity - 1] = '\0';
    report->format[kFormatCapacity - 1] = '\0';
    jsonEscape(report->notes, notes, sizeof notes);
    jsonEscape(report->format, format, sizeof format);
    jsonEscape(message, escapedMessage, sizeof escapedMessage);
    const int64_t elapsed = started ? platform::unixTime() - started : 0;
    const JobReport& r = *report;
    int n = std::snprintf(
        out, cap,
        "{\"state\":\"%s\",\"done\":%d,\"total\":%d,\"message\":\"%s\",\"mode\":\"%s\",\"input_mb\":%.2f,"
        "\"output_mb\":%.2f,\"written\":%d,\"series_slices\":%d,\"factor\":%d,\"stride\":%d,\"skipped_color\":%d,"
        "\"failed\":%d,\"dicom\":%d,\"expanded_frames\":%d,\"format\":\"%s\",\"elapsed\":%" PRId64
        ",\"notes\":\"%s\"}",
        stateName(state), static_cast<int>(done), static_cast<int>(total), escapedMessage,
        mode == JobMode::share ? "share" : "repair", r.input_mb, r.output_mb, r.written, r.series_slices, r.factor,
        r.stride, r.skipped_color, r.failed, r.dicom, r.expanded_frames, format, elapsed, notes);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

void handleStatus(Connection connection) {
    char body[4096];
    const size_t length = formatStatus(body, sizeof body);
    if (length == 0) {
        sendText(connection, 500, "out of memory");
        return;
    }
    if (sendHeader(connection, 200, "application/json; charset=utf-8", static_cast<int64_t>(length), "") == 0)
        sendAll(connection, body, length);
}

void handleResult(Connection connection) {
    JobSlot& slot = jobSlot();
    // The package is still being written: a partial file must not pass for the result.
    if (jobBusy()) {
        sendText(connection, 409, "busy");
        return;
    }
    platform::FilePtr file(slot.output_path[0] ? platform::openRegularFileNoFollow(slot.output_path) : nullptr);
    if (!file) {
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

void cleanupAtExit() {
    JobSlot& slot = jobSlot();
    // The paths are fixed at start-up, so they are read without the lock: this may run while a handler holds it.
    if (slot.input_path[0]) platform::removeFile(slot.input_path);
    if (slot.output_path[0]) platform::removeFile(slot.output_path);
    removeTempFiles(tempDir(), TempFiles::thisRun);
    ServiceState& state = serviceState();
    state.serving = 0;
    const platform::Socket s = state.listen_socket.exchange(platform::kInvalidSocket);
    if (s != platform::kInvalidSocket) {
        platform::shutdownBoth(s);
        platform::closeSocket(s);
    }
}

}  // namespace talvo
