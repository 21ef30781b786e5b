// Fuzz target for the archive reader on an in-memory archive: every entry stepped to and read whole.
#include <cstddef>
#include <cstdint>

#include "input/archive_reader.h"

namespace {

// Reading every byte lets the sanitizers see output that was never written.
volatile uint8_t sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char err[192];
    talvo::ArchiveReaderPtr reader = talvo::openArchiveMemory(data, size, err, sizeof err);
    if (!reader) return 0;
    // Small enough that a few bytes of crafted deflate cannot make the run slow.
    reader->max_entry_size = 16u << 20;
    char name[1024];
    for (int entries = 0; entries < 256; ++entries) {
        uint64_t declared = 0;
        if (talvo::nextEntry(*reader, name, sizeof name, declared, err, sizeof err) != 1) break;
        size_t length = 0;
        talvo::EntryData bytes = talvo::readEntry(*reader, length, err, sizeof err);
        if (!bytes) continue;
        uint8_t sum = 0;
        for (size_t i = 0; i < length; ++i) sum = uint8_t(sum + bytes.get()[i]);
        sink = sum;
    }
    char message[256];
    talvo::lastLibraryMessage(reader.get(), message, sizeof message);
    sink = uint8_t(talvo::formatName(reader.get())[0] + message[0] + talvo::failedEntryNumber(*reader));
    return 0;
}
