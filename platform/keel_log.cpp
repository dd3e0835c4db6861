// The log: an entry is a header call (source file and line) directly
// followed by the entry itself, formatted here and handed to the sink.
#include <cstdarg>
#include <cstdio>

#include "keel_internal.h"

namespace {

// Longer messages are cut to fit; nothing a caller formats can overrun it.
constexpr size_t message_room = 1024;

// The header of the entry being written. Thread-local so that entries from
// two threads cannot take each other's file and line.
thread_local const char *header_file = nullptr;
thread_local int header_line = 0;

const char *level_name(int level)
{
    switch (level) {
    case 0:
        return "DETAIL";
    case 1:
        return "WARNING";
    case 2:
        return "ERROR";
    default:
        return "LOG";
    }
}

// One line per entry on standard error. Messages usually carry their own
// line end; one is added only when they do not.
void default_sink(void * /*context*/, int level, const char *source_file, int line, const char *function_name,
                  const char *message)
{
    size_t length = std::strlen(message);
    bool has_line_end = length > 0 && message[length - 1] == '\n';
    std::fprintf(stderr, "%s %s:%d %s: %s%s", level_name(level), source_file, line, function_name, message,
                 has_line_end ? "" : "\n");
}

nb_log_sink current_sink = &default_sink;
void *current_user = nullptr;
int minimum_level = 1;

} // namespace

extern "C" {

KEEL_API void _nb_log_header(const char *source_file, int line)
{
    header_file = source_file;
    header_line = line;
}

KEEL_API void _nb_log(int level, const char *function_name, const char *format, ...)
{
    const char *source_file = header_file != nullptr ? header_file : "";
    int line = header_line;
    // A header belongs to one entry only.
    header_file = nullptr;
    header_line = 0;
    if (level < minimum_level)
        return;
    char message[message_room];
    message[0] = '\0';
    if (format != nullptr) {
        va_list values;
        va_start(values, format);
        std::vsnprintf(message, sizeof message, format, values);
        va_end(values);
    }
    current_sink(current_user, level, source_file, line, function_name != nullptr ? function_name : "", message);
}

KEEL_API void nb_log_set_sink(nb_log_sink sink, void *user)
{
    current_sink = sink != nullptr ? sink : &default_sink;
    current_user = sink != nullptr ? user : nullptr;
}

KEEL_API void nb_log_set_level(int level)
{
    minimum_level = level;
}

} // extern "C"
