// The accounts module's registration: its commands under the function-menu
// entry 26, "Controls/User Management".
#pragma once

namespace accounts {

void user_init();

}  // namespace accounts
