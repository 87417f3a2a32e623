/*
 * Drives the protocol handlers by direct calls: a frame written to a Peer's socket is handled
 * before send returns, and what the agent wrote back is parsed from the same socket. The
 * name-layer helpers wrap and split frames for connections made by connect_named. SetUp installs
 * process-wide hooks and device facts, which TearDown clears once the core has stopped.
 */
#include "tests/unit/protocol/protocol_fixture.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <deque>

#include "core/loop.h"
#include "devconf/system_info.h"
#include "protocol/device.h"
#include "protocol/handler.h"
#include "protocol/login.h"
#include "protocol/userapp.h"
#include "support/state.h"

namespace prototest {

std::vector<Frame> Peer::take() {
    // Bytes of a frame that has arrived only in part stay in pending, so that a later take can
    // complete it.
    pending += unitsupport::read_available(fd);
    return unitsupport::take_frames(pending);
}

void Peer::send(uint16_t tag, const std::string& payload) {
    unitsupport::write_all(fd, unitsupport::frame_bytes(tag, payload));
    protocol::handle_connection(c);
}

bool Peer::closed() { return c->dead(); }

void ProtocolTest::SetUp() {
    ASSERT_NO_FATAL_FAILURE(unitsupport::start_core());
    root_ = unitsupport::enter_temp_root("ovek-proto");
    ASSERT_FALSE(root_.empty());
    core::Server_Ip = inet_addr("10.0.0.2");
    // Socketpairs have no entry in the kernel's TCP table: their owner is taken as allowed.
    protocol::set_local_party_check([](core::Connection*) { return true; });
    // A registered manager's announcements aim at port 0 and go nowhere.
    core::global.udp_port = 0;
    // As start-up wires them: the device module describes this device.
    protocol::Device_Facts = {devconf::system_info_fill, devconf::system_time_buffer, devconf::get_mem_info};
    protocol::login_init();
    protocol::device_init(0);
    protocol::userapp_init();
    // connect hands out references into peers_. A 17th connection could move the elements and
    // leave the earlier references dangling, so a test that needs more must raise this number.
    peers_.reserve(16);
}

void ProtocolTest::TearDown() {
    for (Peer& p : peers_)
        if (p.fd >= 0) close(p.fd);
    unitsupport::stop_core();
    protocol::set_local_party_check(nullptr);
    protocol::Device_Facts = {};
    unitsupport::leave_temp_root(root_);
}

Peer& ProtocolTest::connect(uint8_t conn_class, const char* addr) {
    Peer p;
    p.c = unitsupport::connect_socketpair(&p.fd, conn_class, inet_addr(addr));
    EXPECT_NE(p.c, nullptr);
    peers_.push_back(p);
    return peers_.back();
}

Peer& ProtocolTest::connect_named(uint8_t conn_class, const char* addr) {
    Peer& p = connect(conn_class, addr);
    protocol::recv_callback_add(p.c, protocol::xxx_recv);
    protocol::send_callback_add(p.c, protocol::xxx_send);
    return p;
}

std::string named(const std::string& name, uint16_t tag, const std::string& payload) {
    return name + " " + unitsupport::frame_bytes(tag, payload);
}

bool unname(const std::string& payload, std::string* name, Frame* inner) {
    // Only the first blank ends the name, as the inner frame may hold blanks of its own. Exactly
    // one whole frame must follow; a second one or left-over bytes fail the test.
    size_t blank = payload.find(' ');
    if (blank == std::string::npos) {
        ADD_FAILURE() << "no name in " << payload;
        return false;
    }
    *name = payload.substr(0, blank);
    std::string rest = payload.substr(blank + 1);
    std::vector<Frame> f = unitsupport::take_frames(rest);
    if (f.size() != 1 || !rest.empty()) {
        ADD_FAILURE() << "not one inner frame after the name " << *name;
        return false;
    }
    *inner = f[0];
    return true;
}

}  // namespace prototest
