// The "Networking" function: the two Ethernet interfaces (address, mask,
// gateway, DHCP flag) and the DNS name servers. Interface settings live in
// the store (sections eth0, eth1) and are applied by the boot script's
// network action; name servers live only in /etc/resolv.conf.
#pragma once

#include <cstdint>
#include <string>

#include "core/conn.h"

namespace devconf {

struct NetEntry {
    char index;       // '0' or '1'
    char name[8];     // "eth0", "eth1"
    char address[16]; // from the last query; a failed query keeps the old text
    char netmask[16];
    char gateway[16]; // cleared at the start of every route scan
    char mac[18];
};
extern NetEntry ucnet[2];

// Refreshes address, netmask and mac of one entry from the interface.
void adapter_info(NetEntry* e);
// Refreshes the gateway of one entry: the first up route via a gateway on
// its interface, whatever its destination.
void route_info(NetEntry* e);
// Copies the live state of both interfaces into the store, rewrites it and
// regenerates the boot script.
int up_curr_network();
// Replaces /etc/resolv.conf by its two comment lines. 0 or -1.
int clean_dns_file();
// Replaces /etc/resolv.conf by the comment lines and one nameserver line per
// server, in order. 0 or -1 (the file is unchanged then).
int dns_file_write(const std::string* servers, int count);

// Registers 500-512 under function 1 "Networking" (class CONN_LOGGED_IN)
// and captures the live interface state.
void network_init();

void netmgr_network_restart(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void netmgr_adapter_name_get(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void netmgr_adapter_info_get(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void netmgr_adapter_info_update(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void netmgr_host_info_get(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void netmgr_dns_info_get(core::Connection* c, uint16_t tag, uint16_t length, char* payload);
void netmgr_dns_info_update(core::Connection* c, uint16_t tag, uint16_t length, char* payload);

// Test seams: the runner of the boot script's network action (default
// platform::script_action_run; null restores it), and a reset of the table.
using ScriptRunner = int (*)(const std::string& command);
void set_script_runner(ScriptRunner runner);
void network_reset();

}  // namespace devconf
