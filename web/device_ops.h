// What a device page can read and change: one row per operation, naming the
// function-menu entry the device must list for it. Reads are GET
// /api/dev/NAME?device=ID, changes POST /api/dev/NAME with a JSON body.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "manager/result.h"
#include "manager/session.h"
#include "web/fleet.h"

namespace web {

// Function-menu ids as the agent lists them.
enum MenuId : int {
    kMenuAny = 0,  // not in the menu: offered to every logged-in manager
    kMenuNetworking = 1,
    kMenuSystem = 21,
    kMenuFiles = 22,
    kMenuProcesses = 24,
    kMenuUsers = 26,
    kMenuSerial = 28,
    kMenuLaunch = 29,
};

struct OpContext {
    Fleet& fleet;
    const std::string& device_id;
};

using OpResult = manager::Result<nlohmann::json>;

struct DeviceOp {
    const char* name;
    bool change;  // POST with the CSRF token; otherwise GET
    int menu_id;
    OpResult (*run)(manager::Session& s, const nlohmann::json& in, OpContext& ctx);
};

std::span<const DeviceOp> device_ops();
const DeviceOp* find_device_op(const std::string& name);

// Helpers for reading request fields; a missing or mistyped field is an
// invalid_argument failure naming it.
manager::Result<std::string> field_text(const nlohmann::json& in, const char* key);
manager::Result<long> field_number(const nlohmann::json& in, const char* key, long min, long max);

// Tabs of the device page that the menu allows, in page order.
nlohmann::json tabs_for(const std::vector<manager::MenuEntry>& menu);

}  // namespace web
