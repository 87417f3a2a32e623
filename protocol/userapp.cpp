#include "protocol/userapp.h"

#include "core/conn.h"

namespace protocol {

using namespace core;

void userapp_register_info(UserEntry* e, Connection* c) {
    if (e->connection && e->connection->conn_class == CONN_USERAPP && e->announce)
        send_cmd(c, 205, "%s %s", e->name, e->group);
}

// Local applications and the local manager register once the relay is built;
// until then there is nobody to relay to.
void userapp_relay_data_uapp(Connection*, uint16_t, uint16_t, char*) {}
void userapp_relay_data_mngr(Connection*, uint16_t, uint16_t, char*) {}

}  // namespace protocol
