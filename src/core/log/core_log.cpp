/*
 * Formats a printf-style message into one log line and hands it to a connection's log. vlog holds
 * the global lock and falls back to the system connection when none is given. It writes nothing
 * without a log directory or a connection that has a log.
 */
#include <cstdarg>
#include <cstdio>

#include "core/connection/connection.h"
#include "core/engine/core.h"
#include "core/engine/lock.h"

namespace zelkit::detail {

namespace {

constexpr int LOG_LINE_MAX = 1024;

}  // namespace

void Core::log(Connection* connection, const char* category, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vlog(connection, category, format, arguments);
  va_end(arguments);
}

void Core::vlog(Connection* connection, const char* category, const char* format, va_list arguments) {
  GlobalLock lock;
  if (logDirectory == nullptr) return;
  if (connection == nullptr) connection = systemConnection();
  if (connection == nullptr || !connection->hasLog()) return;
  char text[LOG_LINE_MAX];
  // vsnprintf returns the untruncated length, so a 1500-byte result is cut to 1023 shown bytes; an
  // empty result or a format error logs nothing.
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  if (length <= 0) return;
  // The line has an end of its own: a format's closing line feed is that end.
  int shown = length < LOG_LINE_MAX ? length : LOG_LINE_MAX - 1;
  if (text[shown - 1] == '\n') --shown;
  connection->logText(category, text, shown, 0);
}

}  // namespace zelkit::detail
