// Start-up of the modules, from one place, in their fixed order. The order
// fixes the order of the function menu and of the reap callbacks.
#pragma once

namespace agent {

// What the loop hands up: frames to the dispatcher, datagrams to discovery,
// accepted remote connections to the key agreement.
void loop_hooks_init();
// What the device modules tell the registry and the connection roles.
void device_facts_init();
// Core registrations that precede the device description.
void core_modules_init();
// The module initialisations, in order; modules not built yet are absent.
void modules_init();

}  // namespace agent
