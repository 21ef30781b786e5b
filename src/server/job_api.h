// Job API of the local web service: the one job slot, the start, status and result handlers, the worker
// thread that runs the job, the temporary files and the clean-up at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "job/job.h"
#include "server/local_server.h"

namespace talvo {

enum class JobState { idle = 0, running = 1, done = 2, error = 3 };

inline constexpr size_t kJobMessageCapacity = 512;
inline constexpr size_t kTempPathCapacity = 1024;

struct JobSlot {
    JobState state = JobState::idle;
    int busy = 0;  // from an accepted start until the worker has stored the outcome
    char message[kJobMessageCapacity] = {};
    JobReport report;
    JobOptions options;
    char input_path[kTempPathCapacity] = {};   // the upload; fixed at start-up
    char output_path[kTempPathCapacity] = {};  // the package; fixed at start-up
    int64_t started_at = 0;                    // seconds since the epoch; 0 before the first job
    std::mutex lock;                           // guards every field above
};
JobSlot& jobSlot() noexcept;

// What the worker runs; runJob with the real producers unless a test swaps it (null restores it).
using JobRunner = int (*)(const char* input_path, const char* output_path, const JobOptions& options,
                          JobReport& report_out, char* err, size_t cap);
void setJobRunner(JobRunner runner) noexcept;

// Sets the slot's temporary paths "<dir>/talvo-<pid>-input.zip" and "-output.zip".
void prepareJobFiles(const char* dir) noexcept;

// Temporary files in dir named "talvo-<pid>-...", belonging to the current user: those of processes that have
// ended (start-up), or this process's own (exit). A running instance's files are left alone.
enum class TempFiles { endedRuns, thisRun };
void removeTempFiles(const char* dir, TempFiles which) noexcept;

// POST /api/start: request holds `received` bytes, the body begins at body_start, body_received bytes of it.
void handleStart(Connection connection, const char* target, const char* request, size_t received,
                 size_t body_start, size_t body_received);
void jobWorker();
void handleStatus(Connection connection);
void handleResult(Connection connection);
void cleanupAtExit();

// The status JSON of the slot and the progress pair, without white space; its length.
size_t formatStatus(char* out, size_t cap);

// JSON string escaping into dst (terminated), stopping before a character once the output nears capacity,
// never inside an escape or a UTF-8 sequence. Returns the bytes written.
size_t jsonEscape(const char* source, char* destination, size_t capacity) noexcept;

}  // namespace talvo
