/*
 * Runs the agent with its standard modules and no extra start-up step.
 */
#include "agent/agent.h"

int main(int argc, char** argv) { return agent::agent_main(argc, argv, nullptr); }
