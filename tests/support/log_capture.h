// Captures keel log entries for the duration of a scope, so tests can assert
// the exact entries the library writes.
#ifndef TALON_TEST_LOG_CAPTURE_H
#define TALON_TEST_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keel.h"

struct LogEntry {
    int level;
    std::string file;
    int line;
    std::string function;
    std::string message;
};

class LogCapture {
public:
    // Installs a sink that records every entry (level 0 and above), the
    // library's rate limits started afresh.
    LogCapture();
    // Restores the default sink and level.
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogEntry> &entries() const { return entries_; }
    void clear() { entries_.clear(); }

private:
    static void sink(void *user, int level, const char *file, int line, const char *function, const char *message);
    std::vector<LogEntry> entries_;
};

// Whether the entry's file and line lead a reader to the logging call that
// wrote it: the line lies within a library log statement of the sources
// (gcc names its first line, clang its last) that names the entry's
// function.
::testing::AssertionResult LeadsToItsCall(const LogEntry &entry);

#endif
