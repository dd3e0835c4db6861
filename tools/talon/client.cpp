#include "client.h"

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace tool {

uint32_t timeout_option(const Args &args)
{
    constexpr int64_t default_timeout_ms = 5000;
    return static_cast<uint32_t>(integer_option(args, "timeout", 0, UINT32_MAX, default_timeout_ms));
}

talon::Object open_object(const std::string &url, uint32_t timeout_ms)
{
    try {
        return talon::Object::from_url(url, timeout_ms);
    } catch (const talon::Error &error) {
        if (error.code() == NB_TALON_BAD_URL)
            throw UsageError("'" + url + "' is not an object URL (iiop|uiop|miop://HOST:PORT/KEY)");
        throw;
    }
}

namespace {

char watchdog_message[128];
size_t watchdog_length = 0;

#ifndef _WIN32
extern "C" void watchdog_expired(int)
{
    // Only async-signal-safe calls here.
    ssize_t ignored = write(STDERR_FILENO, watchdog_message, watchdog_length);
    (void)ignored;
    _exit(exit_failed);
}
#endif

} // namespace

void arm_watchdog(const char *command, uint32_t timeout_ms)
{
    if (timeout_ms == 0)
        return;
    int written = std::snprintf(watchdog_message, sizeof watchdog_message,
                                "talon %s: no answer long after the %u ms timeout; giving up\n", command, timeout_ms);
    watchdog_length = written > 0 ? std::min(static_cast<size_t>(written), sizeof watchdog_message - 1) : 0;
    // Opening, sending and receiving are each bounded by the timeout; allow
    // all three and a second more.
    uint64_t seconds = (3 * static_cast<uint64_t>(timeout_ms) + 999) / 1000 + 1;
#ifdef _WIN32
    // No alarm signal on Windows: a detached thread sleeps instead.
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(std::min<uint64_t>(seconds, 86400)));
        std::fwrite(watchdog_message, 1, watchdog_length, stderr);
        std::fflush(stderr);
        ExitProcess(exit_failed);
    }).detach();
#else
    std::signal(SIGALRM, watchdog_expired);
    alarm(static_cast<unsigned>(std::min<uint64_t>(seconds, 86400)));
#endif
}

} // namespace tool
