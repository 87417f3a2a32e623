/*
 * Formats printf-style diagnostics and sends them to stderr or syslog, as one process-wide target
 * decides; with the target at none, a message is dropped before any formatting.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace core {

namespace {
LogTarget Target = LogTarget::none;
}

void log_set_target(LogTarget target) {
    if (target == LogTarget::to_syslog && Target != LogTarget::to_syslog)
        openlog("ovekagent", LOG_PID, LOG_DAEMON);
    Target = target;
}

LogTarget log_target() { return Target; }

void log_message(const char* format, ...) {
    if (Target == LogTarget::none) return;
    // Longer text is cut to 2047 characters plus the terminator.
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (Target == LogTarget::to_stderr) {
        // One write per line keeps lines whole when several processes share stderr.
        std::fprintf(stderr, "%s\n", line);
        std::fflush(stderr);
    } else {
        syslog(LOG_INFO, "%s", line);
    }
}

}  // namespace core
