// An idle agent has not mapped libcrypto; the first key agreement loads it
// and the session works as always.
#include <gtest/gtest.h>

#include <string>

#include "manager/address.h"
#include "manager/session.h"
#include "tests/e2e/agent_fixture.h"

namespace {

bool maps_libcrypto(pid_t pid) {
    return e2e::read_file("/proc/" + std::to_string(pid) + "/maps").find("/libcrypto.so") != std::string::npos;
}

TEST(LazyCrypto, LoadedAtTheFirstKeyAgreementOnly) {
    e2e::Agent agent;
    uint16_t port = agent.start_on_free_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(agent.wait_idle());
    EXPECT_FALSE(maps_libcrypto(agent.pid()));

    manager::Options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.source = manager::ipv4_text(manager::random_loopback_source());
    manager::Result<manager::Session> s = manager::Session::open(o);
    ASSERT_TRUE(s.ok()) << s.error().text << "\n" << agent.log_text();
    ASSERT_TRUE(s->is_protected());
    manager::Result<manager::LoginResult> login = s->login("admin", "ovek");
    ASSERT_TRUE(login.ok()) << login.error().text;
    EXPECT_TRUE(maps_libcrypto(agent.pid()));
}

}  // namespace
