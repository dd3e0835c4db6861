// The one way libtalon writes a log entry. A source file that logs names the
// module it belongs to first, so that every file of a module logs under the
// module's own source name:
//
//   #define NB_TALON_LOG_SOURCE "src/talon/channel.cpp"
//   NB_TALON_LOG(2, "nb_talon_channel_start_reply", "operation '%s' is oneway\n", text);
//
// Levels: 0 detail, 1 warning, 2 error. Not exported.
#ifndef TALON_SRC_LOG_H
#define TALON_SRC_LOG_H

#include "keel.h"

// An entry is keel's header call (source name and line) directly followed by
// the entry itself.
#define NB_TALON_LOG(level, function, ...)             \
    do {                                               \
        _nb_log_header(NB_TALON_LOG_SOURCE, __LINE__); \
        _nb_log((level), (function), __VA_ARGS__);     \
    } while (0)

#endif
