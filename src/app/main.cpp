// Console entry of the TALVO Image Utility.
#include <cstdio>

#include "app/cli.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
    talvo::platform::tuneAllocator();
    return talvo::runCommandLine(argc, argv, stdout);
}
