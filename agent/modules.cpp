#include "agent/modules.h"

#include "accounts/user.h"
#include "core/loop.h"
#include "channel/cipher.h"
#include "devconf/config_store.h"
#include "devconf/netmgr.h"
#include "devconf/serimgr.h"
#include "devconf/system_info.h"
#include "devconf/system_mngr.h"
#include "devconf/system_time.h"
#include "files/fmngr.h"
#include "files/qrftp.h"
#include "firmware/bootblock_device.h"
#include "firmware/upfirm.h"
#include "programs/launchmgr.h"
#include "programs/procmgr.h"
#include "protocol/device.h"
#include "protocol/handler.h"
#include "protocol/login.h"
#include "protocol/udp.h"
#include "protocol/userapp.h"

namespace agent {

using namespace protocol;

void core_modules_init() {
    handler_init();
    login_init();
}

void modules_init() {
    // In this order, as they are built: cipher_init, device_init, userapp_init,
    // udp_device_init, qrftp_init, autolch_init, serial_init, process_init,
    // fmngr_init, network_init, system_time_init, user_init, qrupfirm_init,
    // system_mngr_init.
    // Without a store no device module starts; the core's handlers stay.
    if (devconf::main_init() != 0) return;
    // The system page reports the kernel version the boot-loader block holds.
    devconf::set_kernel_version_source(firmware::bootblock_kernel_version);
    channel::cipher_init();
    device_init(1);
    userapp_init();
    udp_device_init();
    files::qrftp_init();
    programs::autolch_init(1);
    devconf::serial_init(1);
    programs::process_init(1);
    files::fmngr_init();
    devconf::network_init();
    devconf::system_time_init(1);
    accounts::user_init();
    firmware::qrupfirm_init();
    devconf::system_mngr_init(1);
}

// The agent is the initiator on every connection it accepts from another host.
void start_remote_handshake(core::Connection* c) { channel::cipher_handshake_start(c); }

void udp_handle_connection(core::Connection* c) { protocol::udp_read_datagram(c); }

void device_facts_init() {
    protocol::Device_Facts.describe = devconf::system_info_fill;
    protocol::Device_Facts.time_text = devconf::system_time_buffer;
    protocol::Device_Facts.memory = devconf::get_mem_info;
}

void loop_hooks_init() {
    core::Loop_Hooks.read_stream = protocol::handle_connection;
    core::Loop_Hooks.read_datagram = udp_handle_connection;
    core::Loop_Hooks.accepted_remote = start_remote_handshake;
}

}  // namespace agent
