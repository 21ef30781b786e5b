// Command-line front end: dispatch, options, the report block and exit statuses.
#pragma once

#include <cstdio>

#include "job/job.h"
#include "runner/job_runner.h"

namespace talvo {

enum class CliAction { serve, help, job };

struct CommandLine {
    CliAction action = CliAction::job;
    int port = 0;                 // serve: 0 lets the system choose
    const char* input = nullptr;  // job: null when missing
    const char* output = nullptr;
    JobOptions options;
};

CommandLine parseCommandLine(int argc, char** argv) noexcept;

void printUsage(FILE* out, const char* program) noexcept;
void printReport(FILE* out, const JobReport& report, JobMode mode) noexcept;

// Starts the local service on port and returns only when it could not start. The command line sits beside
// the service, not above it: the program's entry hands it over.
using ServiceLauncher = int (*)(int port);

// Runs the program for argv and returns its exit status: 0 done, 1 job failed, 2 misuse, -1 service failed
// (or none given).
int runCommandLine(int argc, char** argv, FILE* out, const JobProducers& producers = defaultProducers(),
                   ServiceLauncher serve = nullptr);

}  // namespace talvo
