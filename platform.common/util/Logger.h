#pragma once
// The process-wide logger: formats once and hands each line to its listeners.
#include "NoUIToolkit.h"

#include <cstdarg>
#include <functional>
#include <vector>

namespace _Util {

enum LogLevel : unsigned { LOG_DEBUG = 0, LOG_VERBOSE = 1, LOG_INFO = 2, LOG_ERROR = 3, LOG_FATAL = 4 };

const char* toString(LogLevel level);

class Logger {
public:
    using Listener = std::function<void(LogLevel, const char*)>;

    // Listeners are kept in registration order and never removed; register them before
    // other threads start logging.
    void on(Listener listener);

    static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // A line a user should see in the log, not only a developer.
    static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

    void _log(LogLevel level, const char* format, va_list args);

private:
    std::vector<Listener> m_listeners;
};

} // namespace _Util
