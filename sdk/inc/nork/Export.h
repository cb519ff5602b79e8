// What libnork.so exports: the public API, marked with NORK_API. The
// library is built with hidden visibility, so nothing else (the internal
// classes, the port layer) is reachable from outside it.
#pragma once

#if defined(__GNUC__)
#define NORK_API __attribute__((visibility("default")))
#else
#define NORK_API
#endif
