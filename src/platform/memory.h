// Tuning of the host's memory allocator for a job's pattern of use.
#pragma once

namespace talvo::platform {

// A job allocates and frees buffers of the same few sizes (a file, its pixels, its rewrite) once per file.
// Keeps those in the process instead of mapping and unmapping fresh pages for every file.
void tuneAllocator() noexcept;

}  // namespace talvo::platform
