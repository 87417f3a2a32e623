// Shared set-up of the file tests: one agent on a simulated device, sessions
// to it (logged-in remote managers, the local manager), device files read and
// written directly under the device root, and test data.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manager/responder.h"
#include "manager/session.h"
#include "tests/e2e/agent_fixture.h"

namespace files_e2e {

using namespace manager;
using namespace std::chrono_literals;

// n bytes from a seeded generator, so a failure can be reproduced.
std::string random_bytes(size_t n, uint32_t seed);

// Host-side file helpers; read_host returns "<absent>" for a missing file.
std::string read_host(const std::string& path);
void write_host(const std::string& path, const std::string& bytes);
bool host_exists(const std::string& path);
// Names in a host directory that start with prefix.
std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix);

class FilesE2E : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Options options() const;
    // A remote manager session from its own loopback address, logged in as admin.
    std::unique_ptr<Session> logged_in();
    // The key agreement only.
    std::unique_ptr<Session> unauthenticated();
    // The local manager, "MNGR".
    std::unique_ptr<Session> local_manager();

    // The host path of a device path.
    std::string dev(const std::string& device_path) const { return agent_.root() + device_path; }
    void put_device_file(const std::string& device_path, const std::string& bytes);
    std::string device_file(const std::string& device_path) const { return read_host(dev(device_path)); }
    // Temporary files of a receive in progress ("." + name + ".XXXXXX") beside the target.
    std::vector<std::string> temp_files_of(const std::string& device_path) const;
    // Until the temporary files of the target are gone (the agent removed them).
    bool temp_files_gone(const std::string& device_path, int timeout_ms = 3000) const;

    e2e::Agent agent_;
    uint16_t port_ = 0;

private:
    int baseline_fds_ = 0;
};

// One remote endpoint played by the responder role: a logged-in session whose
// files live in maps.
struct Endpoint {
    std::unique_ptr<Session> session;
    std::map<std::string, std::string> files;     // what it can send, by path
    std::map<std::string, std::string> received;  // what it was sent, by path
    std::unique_ptr<Responder> responder;
    std::string name;  // the name the agent registered it under: its address

    static std::unique_ptr<Endpoint> make(std::unique_ptr<Session> s, ResponderOptions o = {});
};

// Steps every endpoint and collects what reaches the local manager until
// done(messages) holds or the time is up; false on time-out or a failed session.
bool drive(Session& mngr, const std::vector<Endpoint*>& endpoints, std::vector<Message>& mngr_messages,
           const std::function<bool(const std::vector<Message>&)>& done, int timeout_ms = 20000);

// Messages with the tag, in order.
std::vector<Message> with_tag(const std::vector<Message>& messages, uint16_t tag);

}  // namespace files_e2e
