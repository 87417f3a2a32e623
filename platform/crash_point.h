// Crash points: every step of a write that must never leave a file cut or
// lost (the temporary file made, its owner and mode set, its content written,
// synced, closed, renamed over the target) passes a named point here. A test
// sets a hook that ends the process at one of them, as a crash or a power cut
// would, and then looks at the file. Nothing in the agent sets a hook, so a
// point costs a test of a null pointer.
#pragma once

namespace platform {

using CrashHook = void (*)(const char* point);

// Null removes the hook.
void set_crash_hook(CrashHook hook);

void crash_point(const char* point);

}  // namespace platform
