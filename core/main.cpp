/*
 * Hands the command line to agent_main and exits with its result.
 */
#include "protocol/agent.h"

int main(int argc, char** argv) { return protocol::agent_main(argc, argv, nullptr); }
