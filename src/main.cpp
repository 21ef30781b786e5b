// Console entry of the TALVO Image Utility: the command line, whose serve action starts the local service.
#include <cstdio>

#include "app/cli.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "server/local_server.h"

int main(int argc, char** argv) {
    talvo::platform::setUpConsoleOutput();
    if (!talvo::platform::utf8Arguments(argc, argv)) {
        std::fprintf(stderr, "无法读取命令行参数\n");
        return 2;
    }
    talvo::platform::tuneAllocator();
    // A package that outgrows the file-size limit must end in a failed write the job cleans up after,
    // not in the process being killed with a half-written file left behind.
    talvo::platform::failWritesPastFileSizeLimit();
    return talvo::runCommandLine(argc, argv, stdout, talvo::defaultProducers(), talvo::runLauncher);
}
