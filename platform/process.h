// Processes of the device: reading a command's output, the process list that
// the device's ps prints, killing one process, and running a program without
// a shell. On the simulated device the host's processes are listed for real
// (read-only), but only the agent's own descendants can be killed and
// programs that would change the device are logged and simulated.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// A stream of a shell command's output (popen). The simulated device answers
// "ps" (any options) with process_table(), or, while sim_dir()/ps_plain_only
// exists, refuses every option as a BusyBox ps built without them does (no
// output, status 1); any other command is written to the command log and
// yields no output. Null when the command cannot be started.
FILE* command_open(const std::string& command, const char* mode);
// Closes a stream of command_open; the command's status (pclose), or 0.
int command_close(FILE* stream);

// The process table in the columns of the device's BusyBox ps: the heading
// (PID USER VSZ STAT COMMAND), then one line per process; a process without a
// command line (a kernel thread) shows its name in brackets and an empty size
// column. Read from /proc (on the simulated device the host's, read only)
// unless a test set another table. The agent's own processes come first (the
// agent and its descendants, then the rest of its parent's), then the others,
// each in pid order. The simulated ps prints it; the process list falls back
// to it on a device whose ps cannot be used.
std::string process_table();
// Tests point process_table at a table of their own; "" restores /proc.
void set_proc_dir(const std::string& dir);

// The running program's own file, its real path (/proc/self/exe; a file
// replaced since the start still gives its path), or "" when the system does
// not tell. The same on the simulated device: the host's binary.
std::string program_path();

// SIGKILL to pid. A real device signals any positive pid. The simulated
// device signals only a descendant of the agent itself (its /proc/PID/stat
// parent chain leads to the agent) whose real and effective user are the
// agent's real user, never process 1, the agent or its parent; any other
// request signals nothing and is written to the command log. 0 when a
// signal was sent, -1 otherwise.
int process_kill(pid_t pid);

// Runs argv[0] (searched in PATH) with the given arguments, no shell, and
// waits for it: its exit status, or -1. The simulated device logs the command
// line instead; "addgroup NAME" then adds NAME to the device's /etc/group
// itself (next free id above 100), failing (1) when the name is taken.
int program_run(const std::vector<std::string>& argv);

}  // namespace platform
