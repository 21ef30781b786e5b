// Starts the local web service; returns only when it could not start.
#pragma once

#include <cstdio>

namespace talvo {

// Returned while this build has no local web service: the caller prints the usage text instead.
inline constexpr int kServiceUnavailable = -2;

// Serves the page on 127.0.0.1:port (0 = system-chosen). Returns -1 after a start-up failure.
int startLocalService(int port, FILE* out);

}  // namespace talvo
