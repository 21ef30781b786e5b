// Job API of the local web service: the one job slot, the start, status and result handlers, the worker
// thread that runs the job, the temporary files and the clean-up at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "job/job.h"
#include "platform/files.h"
#include "server/local_server.h"

namespace talvo {

enum class JobState { idle = 0, running = 1, done = 2, error = 3 };

inline constexpr size_t kJobMessageCapacity = 512;
inline constexpr size_t kTempPathCapacity = 1024;

struct JobSlot {
    JobState state = JobState::idle;
    int busy = 0;             // from an accepted start until the worker has stored the outcome
    int uploading = 0;        // while a start request receives its upload; no second one may begin
    bool has_result = false;  // the last job ended done and its package is result_id
    platform::FileId result_id;
    char message[kJobMessageCapacity] = {};
    JobReport report;
    JobOptions options;
    char input_path[kTempPathCapacity] = {};   // the upload in the instance folder; fixed at start-up
    char output_path[kTempPathCapacity] = {};  // the package in the instance folder; fixed at start-up
    int64_t started_at = 0;                    // seconds since the epoch; 0 before the first job
    std::mutex lock;                           // guards every field above
};
JobSlot& jobSlot() noexcept;

// What the worker runs; runJob with the real producers unless a test swaps it (null restores it).
using JobRunner = int (*)(const char* input_path, const char* output_path, const JobOptions& options,
                          JobReport& report_out, char* err, size_t cap);
void setJobRunner(JobRunner runner) noexcept;

// Each instance keeps its files in a folder of its own under the temporary folder, made afresh and private to
// the user: "talvo-" and random characters, holding a marker file that names the instance's process.
inline constexpr char kInstanceFolderPrefix[] = "talvo-";
inline constexpr char kInstanceMarkerName[] = "talvo-instance";
inline constexpr char kRedirectFileName[] = "open.html";

// Makes this instance's folder in dir with its marker, and sets the slot's paths "input.zip" and "output.zip"
// inside it. 0, or -1 when the folder cannot be made.
int makeInstanceFolder(const char* dir) noexcept;
// The folder made by makeInstanceFolder; empty before.
const char* instanceFolder() noexcept;
// Removes from dir the folders of this user's instances that have ended, each recognised by its marker; nothing
// else is touched.
void removeEndedInstances(const char* dir) noexcept;

// An upload must bring at least kUploadWindowBytes in every kUploadWindowMs (or end within it), else it is cut
// off with 408 "upload too slow": a client that drips bytes cannot hold the one upload place. Tests shorten it.
inline constexpr int kUploadWindowMs = 10000;
inline constexpr size_t kUploadWindowBytes = 65536;
void setUploadPace(int window_ms, size_t min_bytes) noexcept;

// POST /api/start: the body begins at body, body_received bytes of it came with the head.
void handleStart(Connection connection, const HttpRequest& request, const char* body, size_t body_received);
void jobWorker();
void handleStatus(Connection connection);
void handleResult(Connection connection);
// GET /api/preview?i=N: the N-th preview of the finished job (the status JSON lists them) as a PNG, from memory.
void handlePreview(Connection connection, std::string_view query);
void cleanupAtExit();

// The previews of the finished job as the status JSON's member "previews":[...]; its length, 0 when it does not
// fit.
size_t formatPreviewsJson(char* out, size_t cap) noexcept;

// The status JSON of the slot and the progress pair, without white space; its length.
size_t formatStatus(char* out, size_t cap);

// The report's lines as the status gives them beside notes: one JSON object for each line of notes, in order,
// null for a line without a code (the brackets are the caller's).
inline constexpr size_t kLinesJsonCapacity = kLinesCapacity + 128;
size_t formatLinesJson(const JobReport& report, char* out, size_t cap) noexcept;

// JSON string escaping into dst (terminated), stopping before a character once the output nears capacity,
// never inside an escape or a UTF-8 sequence. Returns the bytes written.
size_t jsonEscape(const char* source, char* destination, size_t capacity) noexcept;

}  // namespace talvo
