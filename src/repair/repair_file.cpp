// Per-file repair flow (placeholder until the decoders land).
#include "repair/repair_file.h"

namespace talvo {

int repairFile(JobContext&, const uint8_t*, size_t, int, char*, size_t) { return 0; }

}  // namespace talvo
