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
// reboot(RB_AUTOBOOT). Returns only when the restart failed (-1).
int reboot_restart();

}  // namespace platform
