#include "log_capture.h"

#include <fstream>

#include "log.h"

LogCapture::LogCapture()
{
    // Rate-limited call sites start afresh, so a test sees what it causes.
    ++nb_talon_log_generation;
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

namespace {

std::vector<std::string> source_lines(const std::string &file)
{
    std::ifstream in(std::string(TALON_SOURCE_DIR) + "/" + file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

::testing::AssertionResult LeadsToItsCall(const LogEntry &entry)
{
    std::vector<std::string> lines = source_lines(entry.file);
    if (lines.empty())
        return ::testing::AssertionFailure() << "no source file " << entry.file;
    auto at = static_cast<size_t>(entry.line);
    if (at < 1 || at > lines.size())
        return ::testing::AssertionFailure() << entry.file << " has no line " << entry.line;
    // Back from the named line to the start of its statement, which must
    // not end before the named line.
    constexpr size_t longest_statement = 8;
    size_t first = at;
    while (lines[first - 1].find("NB_TALON_LOG") == std::string::npos) {
        if (first == 1 || at - first >= longest_statement || lines[first - 2].find(';') != std::string::npos)
            return ::testing::AssertionFailure()
                   << entry.file << ":" << entry.line << " is no log call: " << lines[at - 1];
        --first;
    }
    std::string statement;
    for (size_t i = first; i <= lines.size() && i < first + longest_statement; ++i) {
        statement += lines[i - 1];
        if (lines[i - 1].find(';') != std::string::npos) {
            if (i < at)
                return ::testing::AssertionFailure()
                       << entry.file << ":" << entry.line << " lies past the call at " << first;
            break;
        }
    }
    if (statement.find("\"" + entry.function + "\"") == std::string::npos)
        return ::testing::AssertionFailure() << "the call at " << entry.file << ":" << first << " does not name "
                                             << entry.function << ": " << statement;
    return ::testing::AssertionSuccess();
}
