// Tags of the benchmark-only echo command, shared by ovekagent_bench and ovek_load.
// They lie outside every tag the agent's own modules use.
#pragma once

#include <cstdint>

namespace bench {

constexpr uint16_t ECHO_TAG = 7000;
constexpr uint16_t ECHO_REPLY_TAG = 7001;

}  // namespace bench
