// The group commands: 246 (add, through the system's addgroup), 247 (delete)
// and 248 (list).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/account_names.h"
#include "accounts/group_files.h"
#include "accounts/umngr_user.h"
#include "core/log.h"
#include "core/sock.h"
#include "platform/process.h"

namespace accounts {

namespace {

constexpr gid_t LISTED_GROUP_MIN = 101;

}  // namespace

void umngr_group_add(core::Connection* c, uint16_t tag, uint16_t, char* payload) {
    const std::string name = payload;
    if (const char* fault = account_name_fault(payload)) {
        core::send_cmd(c, 100, "fail to add group <%s>: %s", payload, fault);
        core::send_cmd(c, tag, "%s", "");
        return;
    }
    if (account_exists(name)) {
        core::send_cmd(c, 100, "%s", "Do not accept same user name & group name.");
        return;
    }
    // Read as atoi reads it, but a number past the id range names no group
    // instead of wrapping onto one.
    long id = std::strtol(payload, nullptr, 10);
    if (id > 0 && id <= static_cast<long>(UINT32_MAX) && device_getgrgid(static_cast<gid_t>(id))) {
        core::send_cmd(c, 100, "%s", "user name conflict with group id.");
        return;
    }
    // Run without a shell: the name is one argument, whatever it holds.
    if (platform::program_run({"addgroup", name}) != 0) {
        core::log_message("accounts: adding group %s from %s failed", payload, core::my_ntoa(c->peer_addr));
        core::send_cmd(c, 100, "fail to add group <%s>", payload);
    } else {
        core::log_message("accounts: group %s added from %s", payload, core::my_ntoa(c->peer_addr));
    }
    core::send_cmd(c, tag, "%s", "");
}

void umngr_group_delete(core::Connection* c, uint16_t tag, uint16_t, char* payload) {
    if (group_delete(payload) < 0) {
        core::log_message("accounts: deleting group %s from %s failed", payload, core::my_ntoa(c->peer_addr));
        core::send_cmd(c, 100, "fail to delete group <%s>", payload);
    } else {
        core::log_message("accounts: group %s deleted from %s", payload, core::my_ntoa(c->peer_addr));
    }
    core::send_cmd(c, tag, "%s", "");
}

void umngr_group_list(core::Connection* c, uint16_t, uint16_t, char*) {
    std::vector<GroupEntry> groups;
    read_groups(groups);
    for (const GroupEntry& g : groups)
        if (g.gid == 0 || g.gid >= LISTED_GROUP_MIN) core::send_cmd(c, 249, "%s", g.name.c_str());
    core::send_cmd(c, 250, "%s", " ");
}

}  // namespace accounts
