// Process control of a device restart: process groups, file-system flush,
// signals to every process, the reboot call. On the simulated device nothing
// outside the agent is signalled or restarted: each step is written to the
// command log, and the restart re-executes the agent, as a device comes back.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The agent's own command line, kept so that a simulated restart can run it again.
void set_restart_command(const std::vector<std::string>& argv);

int process_group_leader();  // setpgrp
void sync_disks();           // sync
// kill(-1, sig): every process that may be signalled but process 1 and the agent.
int signal_all(int sig);
// kill(1, sig).
int signal_init(int sig);
// reboot(RB_ENABLE_CAD).
int reboot_enable_cad();
// reboot(RB_AUTOBOOT). Returns only when the restart failed (-1). The
// simulated restart starts the agent afresh: standard output flushed, every
// signal at its default action and unblocked, no descriptor but 0-2 open.
int reboot_restart();

// The agent's own signal actions (the same on both implementations).
// Ignores every signal from 1 to 32 that can be ignored.
void signals_ignore_all();
// Sets every signal from 1 to 32 back to its default action.
void signals_default_all();
int signal_ignore(int sig);

}  // namespace platform
