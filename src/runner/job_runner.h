// Runs one job: opens the package, sends the input to its producer, finalises and measures,
// and for share jobs re-runs with a corrected size target so the package lands near the request.
#pragma once

#include <cstddef>

#include "job/job.h"

namespace talvo {

using PathProducer = int (*)(JobContext& context, const char* path, char* err, size_t cap);

// What produces the package entries; the defaults are the real walkers, pipeline and repair flow.
struct JobProducers {
    PathProducer repairArchive;
    PathProducer repairFolder;
    PathProducer share;
    FileHandler handleFile;
    WorkEstimate estimateWork = nullptr;  // the handler's work beside a file's bytes, for the walk's budget
};
const JobProducers& defaultProducers() noexcept;

// 0 success, -1 failure with a message in err. report_out receives the last pass's report.
// Before anything is opened, an output that is the input file itself, or an existing file that is not a
// package of ours, is refused. The package is written beside the output and moved onto it at the end: a
// failed job leaves an earlier package as it was, and a package that could not be finalised is removed.
int runJob(const char* input_path, const char* output_path, const JobOptions& options, JobReport& report_out, char* err,
           size_t cap, const JobProducers& producers = defaultProducers());
int runJobOnce(const char* input_path, const char* output_path, const JobOptions& options, JobReport& report_out,
               char* err, size_t cap, const JobProducers& producers = defaultProducers());

// Removes the package file of the job in progress, if any; for the clean-up of an interrupted process.
void removeStagingFile() noexcept;

// Size of the file in MB (bytes / 1048576); 0 for a folder, a missing path or an empty file.
double fileSizeMb(const char* path) noexcept;

}  // namespace talvo
