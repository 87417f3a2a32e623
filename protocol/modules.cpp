#include "protocol/modules.h"

#include "accounts/user.h"
#include "channel/cipher.h"
#include "devconf/config_store.h"
#include "devconf/netmgr.h"
#include "files/fmngr.h"
#include "files/qrftp.h"
#include "protocol/device.h"
#include "protocol/handler.h"
#include "protocol/login.h"
#include "protocol/udp.h"
#include "protocol/userapp.h"

namespace protocol {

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
    channel::cipher_init();
    device_init(1);
    userapp_init();
    udp_device_init();
    files::qrftp_init();
    files::fmngr_init();
    devconf::network_init();
    accounts::user_init();
}

// The agent is the initiator on every connection it accepts from another host.
void start_remote_handshake(Connection* c) { channel::cipher_handshake_start(c); }

void udp_handle_connection(Connection* c) { udp_read_datagram(c); }


}  // namespace protocol
