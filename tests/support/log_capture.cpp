#include "log_capture.h"

LogCapture::LogCapture()
{
    nb_log_set_sink(&LogCapture::sink, this);
    nb_log_set_level(0);
}

LogCapture::~LogCapture()
{
    nb_log_set_sink(nullptr, nullptr);
    nb_log_set_level(1);
}

void LogCapture::sink(void *user, int level, const char *file, int line, const char *function, const char *message)
{
    auto *self = static_cast<LogCapture *>(user);
    self->entries_.push_back(LogEntry{level, file ? file : "", line, function ? function : "", message ? message : ""});
}
