/*
 * Starts a fresh core for each test and stops it afterwards, tracking peer descriptors so they are
 * closed exactly once. Handlers registered as record_call append what they saw to Calls, which is
 * emptied on both sides of a test.
 */
#include "core_fixture.h"

#include <unistd.h>

#include "protocol/handler.h"
#include "support/state.h"

namespace coretest {

std::vector<Call> Calls;

void record_call(core::Connection* c, uint16_t tag, uint16_t length, char* payload) {
    // Copies everything, since dispatch puts back the byte after the payload and drops the sender
    // once the handler returns.
    Calls.push_back(Call{c, tag, length, std::string(payload), std::string(payload, length),
                         c->sender_or_target ? c->sender_or_target : ""});
}

void CoreFixture::SetUp() {
    Calls.clear();
    ASSERT_NO_FATAL_FAILURE(unitsupport::start_core());
}

void CoreFixture::TearDown() {
    unitsupport::stop_core();
    for (int fd : peers_) close(fd);
    peers_.clear();
    Calls.clear();
}

core::Connection* CoreFixture::connect_pair(int* peer, uint8_t conn_class) {
    core::Connection* c = unitsupport::connect_socketpair(peer, conn_class);
    if (c) peers_.push_back(*peer);
    return c;
}

void CoreFixture::close_peer(int peer) {
    for (size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i] == peer) {
            close(peer);
            // Forgotten here so that TearDown does not close the same number again, which may by
            // then belong to another descriptor.
            peers_.erase(peers_.begin() + static_cast<long>(i));
            return;
        }
    }
    ADD_FAILURE() << "not a peer of this test: " << peer;
}

std::string hex(const char* digits) {
    std::string out;
    int nibble = -1;
    for (const char* p = digits; *p; ++p) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else
            continue;
        // The first digit of a pair waits in nibble: "0E" holds 0, then pushes 0x0E. An unpaired
        // last digit is dropped.
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

}  // namespace coretest
