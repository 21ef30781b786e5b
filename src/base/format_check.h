// The printf dialect the compiler checks format strings against: mingw's C99 printf on Windows (the
// program is built with it), the C library's elsewhere.
#pragma once

#include <cstdio>

#if defined(__MINGW_PRINTF_FORMAT)
#define TALVO_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define TALVO_PRINTF_FORMAT printf
#endif
