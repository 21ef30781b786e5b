// Console entry of the TALVO Image Utility.
#include <cstdio>

#include "app/cli.h"

int main(int argc, char** argv) { return talvo::runCommandLine(argc, argv, stdout); }
