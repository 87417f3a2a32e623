// The agent process: command line, server settings, listening sockets,
// module start-up, the loop and shutdown.
#pragma once

namespace agent {

// extra_init, when given, runs after the modules (benchmark-only modules).
int agent_main(int argc, char** argv, void (*extra_init)());

}  // namespace agent
