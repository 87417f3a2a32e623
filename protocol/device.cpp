#include "protocol/device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/loop.h"
#include "core/text.h"
#include "core/timer.h"
#include "protocol/handler.h"

namespace protocol {

DeviceFacts Device_Facts;

using namespace core;

namespace {
CommandEntry DeviceCommands[] = {
    {93, device_info, CONN_REMOTE | CONN_LOGGED_IN, 0},
};


struct GroupWalk {
    Connection* manager;
    const char* group;
};

void list_entry(UserEntry* e, GroupWalk* w) {
    Connection* c = e->connection;
    if (!c || !(c->conn_class & (CONN_REMOTE | CONN_LOGGED_IN)) || !c->description || e->group != w->group) return;
    const DeviceDescription* d = c->description;
    send_cmd(w->manager, 91, "%s \"%s\" \"%s\" \"%s\" \"%s\" \"%s\" \"%s\"", e->name, d->model, d->version, d->os,
             d->mac, d->hostname, d->extra);
}

void time_report_tick(void*) { device_time_update(nullptr); }

// Devices that leave together (a switch restarts, a site loses power) are
// reaped in one pass: one block per group they were in, sent once the reaps
// are done, instead of the registry per device, which for a thousand
// devices is half a million rows, more than the local manager's output
// queue may hold.
std::vector<std::string> GroupsAfterReaps;

void note_group(std::vector<std::string>& groups, const char* name) {
    for (const std::string& g : groups)
        if (g == name) return;
    groups.emplace_back(name);
}

void round_after_reaps() {
    std::vector<std::string> groups;
    groups.swap(GroupsAfterReaps);
    for (const std::string& g : groups) device_info_update_group(g.c_str());
}
}  // namespace

void device_init(int start_timer) {
    tcp_handlers_add(0, nullptr, DeviceCommands, 1, device_group_release);
    reap_callback_add("device", device_info_reap);
    reaps_done_callback_add(round_after_reaps);
    GroupsAfterReaps.clear();
    if (start_timer) add_timer(5, -1, time_report_tick, nullptr);
}

void device_info(Connection* c, uint16_t, uint16_t, char* payload) {
    char* items[6];
    if (split_line(items, 6, payload) < 6) return;
    if (!c->description) {
        c->description = static_cast<DeviceDescription*>(std::calloc(1, sizeof(DeviceDescription)));
        if (!c->description) return;
    }
    // Over-long fields are cut to their size, never rejected.
    DeviceDescription* d = c->description;
    copy_text(d->model, sizeof d->model, items[0]);
    copy_text(d->version, sizeof d->version, items[1]);
    copy_text(d->os, sizeof d->os, items[2]);
    copy_text(d->mac, sizeof d->mac, items[3]);
    copy_text(d->hostname, sizeof d->hostname, items[4]);
    copy_text(d->extra, sizeof d->extra, items[5]);
    device_info_update_connection(c);
}

void device_info_update() {
    UserEntry* m = hash_lookup(Users, "MNGR");
    if (!m) return;
    for (ListNode<DeviceGroup*>* g = GList; g; g = g->next) {
        GroupWalk w{m->connection, g->data->name};
        hash_foreach(Users, list_entry, &w);
        send_cmd(m->connection, 92, "%s", g->data->name);
    }
}

void device_info_update_group(const char* group) {
    UserEntry* m = hash_lookup(Users, "MNGR");
    if (!m) return;
    // Only the group's own members: a registration costs its group, not a
    // walk of every name.
    if (const DeviceGroup* g = device_group_get(group)) {
        GroupWalk w{m->connection, g->name};
        for (UserEntry* e = g->first; e; e = e->group_next) list_entry(e, &w);
    }
    send_cmd(m->connection, 92, "%s", group);
}

void device_info_update_connection(Connection* c) {
    if (!hash_lookup(Users, "MNGR")) return;
    const char* own = c->user && c->user->group ? c->user->group : "MNGR";
    device_info_update_group(own);
    for (ListNode<char*>* g = c->peer_groups; g; g = g->next)
        if (std::strcmp(g->data, own) != 0) device_info_update_group(g->data);
}

void device_info_reap(Connection* c) {
    // A connection without a name (never identified) was in no list: no
    // round of the registry for it, so a mass of closing floods costs no
    // walk of every name each.
    if (!c->description && !c->user) return;
    std::free(c->description);
    c->description = nullptr;
    // Sent once the pass's reaps are done, when the names have gone.
    note_group(GroupsAfterReaps, c->user && c->user->group ? c->user->group : "MNGR");
    for (ListNode<char*>* g = c->peer_groups; g; g = g->next) note_group(GroupsAfterReaps, g->data);
}

void device_time_update(Connection* c) {
    char when[32] = "";
    if (Device_Facts.time_text) Device_Facts.time_text(when, 1);
    uint32_t total = 0, free_mem = 0, shared = 0, buffers = 0, home_total = 0, home_free = 0;
    if (Device_Facts.memory) Device_Facts.memory(&total, &free_mem, &shared, &buffers, &home_total, &home_free);
    if (c)
        send_cmd(c, 98, "\"%s\" \"%u/%u %u/%u %u/%u\"", when, free_mem, total, home_free, home_total, buffers, shared);
    else
        send_all_clients(98, "\"%s\" \"%u/%u %u/%u %u/%u\"", when, free_mem, total, home_free, home_total, buffers,
                         shared);
}

}  // namespace protocol
