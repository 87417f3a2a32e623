// Diagnostic hook. Silent unless the setting log_target says stderr or syslog.
#pragma once

namespace core {

enum class LogTarget { none, to_stderr, to_syslog };

void log_set_target(LogTarget target);
LogTarget log_target();
void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace core
