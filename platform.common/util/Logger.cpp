/*
 * Turns printf-style calls into finished text and passes it, on the calling thread, to the
 * registered listeners one after another. The static calls all go through the one TSingletone
 * instance to _log().
 */
#include "Logger.h"

#include "Util.h"
#include "Util_String.h"

namespace _Util {

const char* toString(LogLevel level) {
    static const char* const names[] = {"debug", "verbose", "info", "error", "fatal"};
    // LOG_FATAL is the table's last index: 4 gives "fatal", 5 an empty string.
    return static_cast<unsigned>(level) <= LOG_FATAL ? names[level] : "";
}

void Logger::on(Listener listener) {
    if (listener) m_listeners.push_back(std::move(listener));
}

void Logger::debug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TSingletone<Logger>::getInstance()._log(LOG_DEBUG, format, args);
    va_end(args);
}

void Logger::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TSingletone<Logger>::getInstance()._log(LOG_ERROR, format, args);
    va_end(args);
}

void Logger::_log(LogLevel level, const char* format, va_list args) {
    if (m_listeners.empty() || !format) return;
    // A va_list can be walked only once, so formatting stays outside the loop.
    const std::string text = formatStringV(format, args);
    for (const auto& listener : m_listeners) listener(level, text.c_str());
}

} // namespace _Util
