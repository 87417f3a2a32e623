/*
 * Holds one process-wide hook and calls it at each point passed.
 */
#include "platform/crash_point.h"

namespace platform {

namespace {
CrashHook Hook = nullptr;
}

void set_crash_hook(CrashHook hook) { Hook = hook; }

void crash_point(const char* point) {
    if (Hook) Hook(point);
}

}  // namespace platform
