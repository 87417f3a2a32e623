/*
 * Carries out the operations a device page can ask for: JSON comes in, calls go to the manager
 * library over a logged-in session, and JSON or the first error goes back. One table ties each
 * operation's name to a flag, a menu entry and its function, and find_device_op looks names up in
 * it. The functions check their fields before they ask the device for a change. The same menu
 * numbers decide in tabs_for which tabs an account gets to see.
 */
#include "web/device_ops.h"

#include "manager/accounts.h"
#include "manager/files.h"
#include "manager/network.h"
#include "manager/programs.h"
#include "manager/serial.h"
#include "manager/system.h"

namespace web {

using json = nlohmann::json;
using manager::Errc;
using manager::fail;
using manager::Result;
using manager::Session;
using manager::Status;

// Gives invalid_argument when the field is absent or is not a text. An empty text is accepted;
// what it may hold is left to the caller's own checks.
Result<std::string> field_text(const json& in, const char* key) {
    auto it = in.find(key);
    if (it == in.end() || !it->is_string()) return fail(Errc::invalid_argument, std::string("missing text field ") + key);
    return it->get<std::string>();
}

// Takes a JSON integer or a text of digits; both then pass the same range check, limits included.
// For a range of 5 to 8, both 8 and "8" give 8, while 9 is refused with the range in the message.
Result<long> field_number(const json& in, const char* key, long min, long max) {
    auto it = in.find(key);
    long v = 0;
    if (it != in.end() && it->is_number_integer()) {
        v = it->get<long>();
    } else if (it != in.end() && it->is_string()) {
        const std::string& t = it->get_ref<const std::string&>();
        // Twelve characters hold at most 999999999999, which fits a 64-bit long. A decimal point,
        // a plus sign or a blank makes the text no number.
        if (t.empty() || t.size() > 12 || t.find_first_not_of("-0123456789") != std::string::npos)
            return fail(Errc::invalid_argument, std::string(key) + " is not a number");
        v = std::stol(t);
    } else {
        return fail(Errc::invalid_argument, std::string("missing number field ") + key);
    }
    if (v < min || v > max)
        return fail(Errc::invalid_argument,
                    std::string(key) + " must be " + std::to_string(min) + " to " + std::to_string(max));
    return v;
}

namespace {

// Binds var to the whole Result, so the value is read as *var, and returns the error from the
// calling function when there is no value. It expands to two statements, so it needs a braced
// block and cannot be the body of a bare if.
#define TRY(var, expr)                          \
    auto var = (expr);                          \
    if (!var) return var.error()
// For calls that give no value. The status lives inside the if, so the macro can be used many
// times in one function without names clashing.
#define TRY_STATUS(expr)                        \
    if (Status st_ = (expr); !st_) return st_.error()

const json kOk = {{"ok", true}};

json device_time(const manager::DeviceTime& t) { return manager::iso_text(t); }

// Network and DNS.
OpResult op_network(Session& s, const json&, OpContext&) {
    // One call lists the interfaces, one more for each reads its settings, and a last one gets the
    // name servers. An error in any of them ends the operation and drops what was gathered.
    TRY(list, manager::list_interfaces(s));
    json out = {{"interfaces", json::array()}};
    for (const manager::NetInterface& i : *list) {
        TRY(v, manager::interface_settings(s, i.index));
        out["interfaces"].push_back({{"index", v->index},
                                     {"name", v->name},
                                     {"address", v->address},
                                     {"netmask", v->netmask},
                                     {"gateway", v->gateway},
                                     {"dhcp", v->dhcp}});
    }
    TRY(dns, manager::dns_servers(s));
    out["dns"] = *dns;
    return out;
}

OpResult op_network_set(Session& s, const json& in, OpContext&) {
    manager::InterfaceSettings v;
    // The five fields are read before the device is asked, so a missing one changes nothing. The
    // index may be 0 or 1.
    TRY(index, field_number(in, "index", 0, 1));
    TRY(address, field_text(in, "address"));
    TRY(netmask, field_text(in, "netmask"));
    TRY(gateway, field_text(in, "gateway"));
    TRY(dhcp, field_text(in, "dhcp"));
    v.index = static_cast<int>(*index);
    v.address = *address;
    v.netmask = *netmask;
    v.gateway = *gateway;
    v.dhcp = *dhcp;
    // The device applies a change after closing the connection; the next
    // request logs in again and reads what it now holds.
    TRY_STATUS(manager::set_interface(s, v));
    return kOk;
}

OpResult op_dns_set(Session& s, const json& in, OpContext&) {
    auto it = in.find("servers");
    if (it == in.end() || !it->is_array()) return fail(Errc::invalid_argument, "missing list field servers");
    std::vector<std::string> servers;
    for (const json& v : *it) {
        // An entry that is not a text refuses the whole list, before anything is set.
        if (!v.is_string()) return fail(Errc::invalid_argument, "servers must be texts");
        // Empty texts are left out: one filled and one empty entry set a single server.
        if (!v.get_ref<const std::string&>().empty()) servers.push_back(v.get<std::string>());
    }
    TRY(now, manager::set_dns_servers(s, servers));
    // Answers with the servers the call handed back, not with those of the request.
    return json{{"dns", *now}};
}

// Serial ports.
OpResult op_serial(Session& s, const json&, OpContext&) {
    TRY(ports, manager::serial_ports(s));
    json out = {{"ports", json::array()}, {"bauds", manager::serial_bauds()}};
    // The dtr and rts values go out as booleans, true when the port's own value is 0.
    for (const manager::SerialPort& p : *ports)
        out["ports"].push_back({{"port", p.port},         {"path", p.path},         {"mode", p.mode},
                                {"baud", p.baud},         {"databits", p.databits}, {"parity", p.parity},
                                {"stopbits", p.stopbits}, {"flow", p.flow},         {"dtr", p.dtr == 0},
                                {"rts", p.rts == 0}});
    return out;
}

OpResult op_serial_set(Session& s, const json& in, OpContext&) {
    manager::SerialChange c;
    // The ranges catch a single field out of bounds; check_serial_change then sees the settings
    // together, and the port is set only when both have passed.
    TRY(port, field_number(in, "port", 0, 15));
    TRY(mode, field_number(in, "mode", 0, 99));
    TRY(baud, field_number(in, "baud", 0, 10000000));
    TRY(databits, field_number(in, "databits", 5, 8));
    TRY(parity, field_number(in, "parity", 0, 2));
    TRY(stopbits, field_number(in, "stopbits", 1, 2));
    TRY(flow, field_number(in, "flow", 0, 3));
    c.port = static_cast<int>(*port);
    c.mode = static_cast<int>(*mode);
    c.baud = static_cast<int>(*baud);
    c.databits = static_cast<int>(*databits);
    c.parity = static_cast<int>(*parity);
    c.stopbits = static_cast<int>(*stopbits);
    c.flow = static_cast<int>(*flow);
    // A request without dtr or rts counts as true for them.
    c.dtr = in.value("dtr", true) == true;
    c.rts = in.value("rts", true) == true;
    TRY_STATUS(manager::check_serial_change(c));
    TRY_STATUS(manager::set_serial_port(s, c));
    return kOk;
}

// Clock, zone and host name.
OpResult op_clock(Session& s, const json&, OpContext&) {
    TRY(now, manager::system_time(s));
    json out = {{"time", device_time(*now)}};
    // The hardware clock is the one reading here that may fail without ending the operation: its
    // error text goes out as rtc_error and the rest of the answer stays.
    if (auto rtc = manager::rtc_time(s)) out["rtc"] = device_time(*rtc);
    else out["rtc_error"] = rtc.error().text;
    TRY(zones, manager::time_zones(s));
    out["zone"] = zones->current;
    out["zones"] = json::array();
    for (const manager::TimeZone& z : zones->zones) out["zones"].push_back({{"bias", z.bias}, {"name", z.name}});
    TRY(host, manager::stored_host_name(s));
    out["hostname"] = *host;
    return out;
}

OpResult op_time_set(Session& s, const json& in, OpContext&) {
    TRY(text, field_text(in, "time"));
    // Text that does not parse gives no value, so the device is not asked to set a time it was not
    // given.
    std::optional<manager::DeviceTime> t = manager::parse_iso_time(*text);
    if (!t) return fail(Errc::invalid_argument, "time must be YYYY-MM-DDTHH:MM:SS between 1970 and 2037");
    TRY(now, manager::set_system_time(s, *t));
    // The time in the answer is what set_system_time returned, which need not equal the one sent.
    return json{{"time", device_time(*now)}};
}

OpResult op_rtc_sync(Session& s, const json&, OpContext&) {
    TRY(rtc, manager::sync_rtc(s));
    return json{{"rtc", device_time(*rtc)}};
}

OpResult op_zone_set(Session& s, const json& in, OpContext&) {
    TRY(bias, field_text(in, "bias"));
    TRY_STATUS(manager::set_time_zone(s, *bias));
    return kOk;
}

OpResult op_hostname_set(Session& s, const json& in, OpContext& ctx) {
    TRY(name, field_text(in, "name"));
    // Checked before the call, so a bad name gets a message that states the rule and does not
    // reach the device.
    if (!manager::valid_host_name(*name))
        return fail(Errc::invalid_argument, "a host name is 1-63 letters, digits, '-' and '.'");
    TRY(info, manager::set_host_name(s, *name));
    std::string host = info->hostname;
    // The fleet's row takes the name the call returned, so readers waiting on the change feed see
    // it at once. The result of update is not looked at: a device that has left the fleet
    // meanwhile still gets a normal answer.
    ctx.fleet.update(ctx.device_id, [&](FleetDevice& d) { d.hostname = host; });
    return json{{"hostname", host}};
}

// The system page.
OpResult op_system(Session& s, const json&, OpContext&) {
    TRY(rows, manager::system_page(s));
    json out = {{"rows", json::array()}};
    // Pairs in an array keep the order of the rows and let a label come twice; a JSON object would
    // do neither.
    for (const auto& [label, value] : *rows) out["rows"].push_back({label, value});
    return out;
}

// Processes and auto-launch.
OpResult op_processes(Session& s, const json&, OpContext&) {
    TRY(rows, manager::list_processes(s));
    json out = {{"processes", json::array()}};
    for (const manager::ProcessRow& p : *rows)
        out["processes"].push_back({{"pid", p.pid}, {"command", p.command}, {"state", p.state}});
    return out;
}

OpResult op_process_kill(Session& s, const json& in, OpContext&) {
    // Starting at 1 keeps out 0 and negative numbers, which the POSIX kill call takes as groups of
    // processes.
    TRY(pid, field_number(in, "pid", 1, 0x7fffffff));
    // Confirmed by the process list: the agent answers a kill alike whether or not it happened.
    TRY_STATUS(manager::kill_and_confirm(s, *pid));
    return json{{"killed", *pid}};
}

OpResult op_launch(Session& s, const json&, OpContext&) {
    TRY(list, manager::launch_list(s));
    json out = {{"programs", json::array()}};
    for (const manager::LaunchProgram& p : *list) out["programs"].push_back({{"path", p.path}, {"args", p.args}});
    return out;
}

OpResult op_launch_set(Session& s, const json& in, OpContext& ctx) {
    auto it = in.find("programs");
    if (it == in.end() || !it->is_array()) return fail(Errc::invalid_argument, "missing list field programs");
    // Counted before any entry is looked at, so a list that is too long is refused as a whole.
    if (it->size() > manager::kMaxLaunchPrograms)
        return fail(Errc::invalid_argument,
                    "at most " + std::to_string(manager::kMaxLaunchPrograms) + " programs are launched at boot");
    std::vector<manager::LaunchProgram> programs;
    // Every program is checked before launch_set is called, so one bad entry leaves the device's
    // list as it was.
    for (const json& p : *it) {
        if (!p.is_object()) return fail(Errc::invalid_argument, "each program is {path, args}");
        TRY(path, field_text(p, "path"));
        // Args may be left out, and a value that is not a text is read as none.
        std::string args = p.contains("args") && p["args"].is_string() ? p["args"].get<std::string>() : "";
        TRY_STATUS(manager::check_launch_program(*path, args));
        // Numbers the programs from 1 in the order given: with two already in the list, the next
        // gets 3.
        programs.push_back({static_cast<int>(programs.size()) + 1, *path, args});
    }
    TRY_STATUS(manager::launch_set(s, programs));
    // Answers with the list read back from the device, so the page shows what it now holds.
    // op_launch does not look at the request passed on to it.
    return op_launch(s, in, ctx);
}

// Users and groups.
OpResult op_users(Session& s, const json&, OpContext&) {
    TRY(groups, manager::list_groups(s));
    json out = {{"groups", json::array()}};
    for (const std::string& g : *groups) {
        // One more call for each group; if one fails the operation ends, so no list with groups
        // left out is shown.
        TRY(users, manager::group_users(s, g));
        out["groups"].push_back({{"name", g}, {"users", *users}});
    }
    return out;
}

OpResult op_user_add(Session& s, const json& in, OpContext&) {
    TRY(name, field_text(in, "name"));
    TRY(group, field_text(in, "group"));
    // The name is checked here, so a bad one is refused before add_user is called.
    TRY_STATUS(manager::check_user_name(*name));
    TRY_STATUS(manager::add_user(s, *name, *group));
    return kOk;
}

OpResult op_user_delete(Session& s, const json& in, OpContext&) {
    TRY(name, field_text(in, "name"));
    TRY_STATUS(manager::delete_user(s, *name));
    return kOk;
}

OpResult op_group_add(Session& s, const json& in, OpContext&) {
    TRY(name, field_text(in, "name"));
    // Groups have a check of their own, apart from the one for user names.
    TRY_STATUS(manager::check_group_name(*name));
    TRY_STATUS(manager::add_group(s, *name));
    return kOk;
}

OpResult op_group_delete(Session& s, const json& in, OpContext&) {
    TRY(name, field_text(in, "name"));
    TRY_STATUS(manager::delete_group(s, *name));
    return kOk;
}

// Files.
OpResult op_files(Session& s, const json& in, OpContext&) {
    // A path that is absent, not a text or empty means the root folder, so the page can open
    // without naming one.
    std::string dir = in.contains("path") && in["path"].is_string() ? in["path"].get<std::string>() : "/";
    if (dir.empty()) dir = "/";
    // Called for its check alone: arg is not used further, and list_dir gets the folder as it was
    // given.
    TRY(arg, manager::path_argument("the folder", dir));
    TRY(list, manager::list_dir(s, dir));
    // The answer names the root as "/" even where the listing gives an empty path.
    json out = {{"path", list->path.empty() ? "/" : list->path}, {"entries", json::array()}};
    for (const manager::DirEntry& e : list->entries)
        out["entries"].push_back(
            {{"name", e.name}, {"directory", e.directory}, {"size", e.size}, {"modified", e.modified}});
    return out;
}

// One body for the operations that take a single path. The call to make is a template argument, so
// each use is a plain function that fits the table, as in op_path<manager::make_dir>.
template <Status (*F)(Session&, std::string_view)>
OpResult op_path(Session& s, const json& in, OpContext&) {
    TRY(path, field_text(in, "path"));
    TRY(arg, manager::path_argument("the path", *path));
    TRY_STATUS(F(s, *path));
    return kOk;
}

OpResult op_file_rename(Session& s, const json& in, OpContext&) {
    TRY(from, field_text(in, "from"));
    TRY(to, field_text(in, "to"));
    // Both paths are checked before the rename, so a bad new path leaves the old one untouched.
    TRY(a, manager::path_argument("the old path", *from));
    TRY(b, manager::path_argument("the new path", *to));
    TRY_STATUS(manager::rename_path(s, *from, *to));
    return kOk;
}

#undef TRY
#undef TRY_STATUS

// The flag is true for the operations that change something and false for those that just read.
// The third column is the menu entry the operation belongs to, the same number tabs_for matches,
// so a new operation needs the entry of the tab it is used on.
const DeviceOp kOps[] = {
    {"network", false, kMenuNetworking, op_network},
    {"network.set", true, kMenuNetworking, op_network_set},
    {"dns.set", true, kMenuNetworking, op_dns_set},
    {"serial", false, kMenuSerial, op_serial},
    {"serial.set", true, kMenuSerial, op_serial_set},
    {"clock", false, kMenuSystem, op_clock},
    {"time.set", true, kMenuSystem, op_time_set},
    {"rtc.sync", true, kMenuSystem, op_rtc_sync},
    {"zone.set", true, kMenuSystem, op_zone_set},
    {"hostname.set", true, kMenuSystem, op_hostname_set},
    {"system", false, kMenuSystem, op_system},
    {"processes", false, kMenuProcesses, op_processes},
    {"process.kill", true, kMenuProcesses, op_process_kill},
    {"launch", false, kMenuLaunch, op_launch},
    {"launch.set", true, kMenuLaunch, op_launch_set},
    {"users", false, kMenuUsers, op_users},
    {"user.add", true, kMenuUsers, op_user_add},
    {"user.delete", true, kMenuUsers, op_user_delete},
    {"group.add", true, kMenuUsers, op_group_add},
    {"group.delete", true, kMenuUsers, op_group_delete},
    {"files", false, kMenuFiles, op_files},
    {"file.mkdir", true, kMenuFiles, op_path<manager::make_dir>},
    {"file.rmdir", true, kMenuFiles, op_path<manager::remove_dir>},
    {"file.delete", true, kMenuFiles, op_path<manager::remove_file>},
    {"file.rename", true, kMenuFiles, op_file_rename},
};

}  // namespace

// A view of the static table, valid for as long as the program runs.
std::span<const DeviceOp> device_ops() { return kOps; }

// The whole name must match, case included; an unknown one gives a null pointer, which the caller
// has to check.
const DeviceOp* find_device_op(const std::string& name) {
    for (const DeviceOp& op : kOps)
        if (name == op.name) return &op;
    return nullptr;
}

// Tabs come out in the order of kTabs, whatever the order of the menu. A menu holding just the
// System entry gives clock, system, firmware and reboot, and an empty menu gives an empty list.
json tabs_for(const std::vector<manager::MenuEntry>& menu) {
    struct Tab {
        const char* id;
        const char* label;
        int menu_id;
    };
    // The firmware upgrade and the clock have no entry of their own in the
    // menu; they come with "System", as the restart does.
    static const Tab kTabs[] = {
        {"network", "Network and DNS", kMenuNetworking}, {"serial", "Serial ports", kMenuSerial},
        {"clock", "Clock, zone and host name", kMenuSystem}, {"system", "System", kMenuSystem},
        {"processes", "Processes", kMenuProcesses},      {"launch", "Auto-launch", kMenuLaunch},
        {"users", "Users and groups", kMenuUsers},       {"files", "Files", kMenuFiles},
        {"firmware", "Firmware upgrade", kMenuSystem},   {"reboot", "Reboot", kMenuSystem},
    };
    json out = json::array();
    for (const Tab& t : kTabs)
        for (const manager::MenuEntry& e : menu)
            if (e.id == t.menu_id) {
                out.push_back({{"id", t.id}, {"label", t.label}});
                // Stops at the first match, so an entry listed twice in the menu does not show its
                // tab twice.
                break;
            }
    return out;
}

}  // namespace web
