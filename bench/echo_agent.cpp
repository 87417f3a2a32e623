// ovekagent_bench: the real agent plus one benchmark-only command, an echo
// that any connection class may send, so a load program can measure framing,
// dispatch and the output path without a login. Never ship this binary: the
// echo answers connections that have not logged in.
#include <cstdio>
#include <cstdlib>

#include "agent/agent.h"
#include "bench/echo_tags.h"
#include "core/conn.h"
#include "protocol/handler.h"

namespace {

// The payload arrives NUL-terminated; the reply is the same text.
void bench_echo(core::Connection* c, uint16_t, uint16_t, char* payload) {
    core::send_cmd(c, bench::ECHO_REPLY_TAG, "%s", payload);
}

protocol::CommandEntry Entries[] = {
    {bench::ECHO_TAG, bench_echo, protocol::CLASS_ANY, 0},
};

void bench_init() {
    protocol::tcp_handlers_add(0, nullptr, Entries, 1, nullptr);
    // A module that takes the tag later would silently turn the benchmark into
    // something else; refuse to run instead.
    if (Entries[0].status != 0) {
        std::fprintf(stderr, "ovekagent_bench: tag %u is already registered\n", Entries[0].tag);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) { return agent::agent_main(argc, argv, bench_init); }
