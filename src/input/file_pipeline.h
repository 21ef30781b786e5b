// The walk's file pipeline: candidates are read on the walking thread, handled (decoded, rewritten,
// compressed) on worker threads several at once, and committed to the package and the report strictly in
// walk order, so that the result is byte for byte that of handling them one after another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/archive_reader.h"
#include "job/job.h"

namespace talvo {

class FilePipeline;

// Starts the pipeline for the context's walk when its options ask for more than one worker and threads
// can be had; null means the walk handles its files itself. context.pipeline points to it while it lives.
FilePipeline* startFilePipeline(JobContext& context) noexcept;

// Hands one candidate (its bytes now the pipeline's) to a worker; waits while the files in flight are at
// their bound. `reserve` is what the file holds in the budget until it is committed: its bytes and its
// estimated work, admitted by the caller. `shown` is the file's base name as detail lines show it. The caller
// has counted it. header, when not null, is the file's as the walk read it, copied for the handler. False when
// memory runs out; the caller then handles the file itself, after settling.
bool submitFile(FilePipeline& pipeline, EntryData& data, size_t size, uint64_t reserve, int depth, const char* shown,
                const ImageHeader* header) noexcept;

// Before the walk reads an entry or hands on a file that needs `size` bytes: commits files in flight, waiting as
// needed, until `size` fits the context's budget beside what is held. True when it fits or when nothing at all is
// held any more (the file then goes alone); false when it cannot fit because the walk itself holds something
// (a nested archive). True without a budget.
bool admitBytes(JobContext& context, uint64_t size) noexcept;

// Commits every file in flight, in order. Call before the walk writes a detail line of its own.
void settleFiles(JobContext& context) noexcept;

// Settles, stops the workers and frees the pipeline; clears context.pipeline.
void endFilePipeline(JobContext& context) noexcept;

}  // namespace talvo
