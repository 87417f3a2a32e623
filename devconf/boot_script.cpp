#include "devconf/boot_script.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/log.h"
#include "core/vars.h"
#include "devconf/config_store.h"
#include "devconf/ini_layer.h"
#include "devconf/system_time.h"
#include "platform/file_writer.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace devconf {

namespace {

// Where the device's own agent is installed.
constexpr const char* STANDARD_PROGRAM = "/home/OVEK/OvekAgent.exe";

// A path as one shell word: as it is when it holds only characters the
// shell takes literally, else in single quotes (a quote inside as '\\'').
std::string shell_word(const std::string& word) {
    static const char plain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+,:@%";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Execute permission only, for owner, group and others.
constexpr int SCRIPT_MODE = 0111;

void add(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& out, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char small[256];
    va_list copy;
    // vsnprintf uses up its argument list, so the first try works on a copy and ap is still fresh
    // for the second.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        // n excludes the terminator: a result of 300 characters needs 301 bytes here, and 300 of
        // them are appended. A negative n, a formatting error, appends nothing.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, ap);
        out.append(big.data(), static_cast<size_t>(n));
    }
    va_end(ap);
}

// Returns a pointer into the dictionary or a constant, so the result is not to be freed and lasts
// only as long as the store entry.
const char* text_of(const dictionary* d, const char* key) {
    const char* v = d ? iniparser_getstring(d, key, nullptr) : nullptr;
    return v ? v : "(null)";
}

// Appends the branch for one interface. The script first kills the DHCP client named in the pid
// file and removes that file, so a client from an earlier run does not compete with the new
// settings.
void network_block(std::string& out, const dictionary* d, const char* eth) {
    char key[32];
    std::snprintf(key, sizeof key, "%s:dhcp_enable", eth);
    int dhcp = store_getint(d, key, 0);
    // The lambda reuses key on each call. That does not disturb an earlier result such as address,
    // which points into the store and not into key.
    auto value = [&](const char* name) {
        std::snprintf(key, sizeof key, "%s:%s", eth, name);
        return text_of(d, key);
    };
    add(out, "\tif [ $2 = \"%s\" ]; then\n", eth);
    add(out, "\t\tcat /var/run/dhcpcd-%s.pid|xargs kill -9\n", eth);
    add(out, "\t\trm -rf /var/run/dhcpcd-%s.pid\n", eth);
    add(out, "\t\t\n");
    // Both branches go into the script and the stored number decides between them at run time: 1
    // gives [ 1 -eq 1 ] and starts dhcpcd, 0 gives [ 1 -eq 0 ] and sets the fixed address.
    add(out, "\t\tif [ 1 -eq %d ]; then\n", dhcp);
    add(out, "\t\t\tdhcpcd %s &\n", eth);
    add(out, "\t\telse\n");
    add(out, "\t\t\tifconfig %s down\n", eth);
    const char* address = value("ipaddress");
    add(out, "\t\t\tifconfig %s \"%s\" netmask \"%s\"\n", eth, address, value("netmask"));
    add(out, "\t\t\troute add default gw \"%s\" dev %s\n", value("gateway"), eth);
    add(out, "\t\tfi\n");
    add(out, "\tfi\n");
}

// Appends the branch for one serial port. The default store spells its sections /dev/ttym0 with a
// small m; iniparser lowers a key before looking it up, so the spelling used here finds them.
void serial_block(std::string& out, const dictionary* d, int port) {
    char dev[16];
    std::snprintf(dev, sizeof dev, "/dev/ttyM%d", port);
    char key[48];
    auto value = [&](const char* name) {
        std::snprintf(key, sizeof key, "%s:%s", dev, name);
        return text_of(d, key);
    };
    add(out, "\tif [ $2 = \"%s\" ]; then\n", dev);
    add(out, "\t\tstty -F %s %s \n", dev, value("speed"));
    add(out, "\t\tstty -F %s %s \n", dev, value("stopbits"));
    const char* flow = value("flowctrl");
    // The values stand unquoted because flowctrl holds several words that stty must see as
    // separate arguments. With the defaults, port 0 gets: stty -F /dev/ttyM0 ixon -ixoff -crtscts
    // hupcl cs8.
    add(out, "\t\tstty -F %s %s %s \n", dev, flow, value("databits"));
    add(out, "\t\tstty -F %s %s \n", dev, value("parity"));
    add(out, "\t\tsetinterface %s %s\n", dev, value("mode"));
    add(out, "\tfi\n");
}

// A file that cannot be written keeps its old content; the callers that
// report success to a manager look at the result.
int replace_script(const char* device_path, const std::string& text, int mode) {
    if (platform::replace_file(platform::path(device_path), text, {.mode = mode}) == 0) return 0;
    int saved = errno;
    core::log_message("cannot write %s: %s; the file keeps its old content", device_path, std::strerror(saved));
    errno = saved;
    return -1;
}

}  // namespace

std::string rc_text(const dictionary* d) {
    std::string out;
    out += "#!/bin/sh\n"
           "#Do not modified this configuration, automake by OvekAgent.exe\n"
           "#+Network configuration script#\n"
           "#$1=action, $2=[interface]\n"
           "if [ $1 = \"network\" ]; then\n";
    network_block(out, d, "eth0");
    out += "\t\t\n";
    network_block(out, d, "eth1");
    out += "fi\n"
           "#-Network configuration script#\n"
           "\n"
           "#+Serial configuration script#\n"
           "if [ $1 = \"serial\" ]; then\n";
    for (int port = 0; port < 16; ++port) {
        if (port > 0) out += "\t\n";
        serial_block(out, d, port);
    }
    out += "fi\n"
           "#-Serial configuration script#\n"
           "\n";
    out += "#+Timezone configuration script#\n"
           "if [ $1 = \"timezone\" ]; then\n";
    add(out, "\texport TZ=\"%s\"\n", tz_of_bias(text_of(d, "clock:timebias")).c_str());
    out += "fi\n"
           "#-Timezone configuration script#\n"
           "\n";
    out += "#+Hostname configuration script#\n"
           "if [ $1 = \"hostname\" ]; then\n";
    add(out, "\thostname \"%s\"\n", text_of(d, "system:hostname"));
    out += "fi\n"
           "#-Hostname configuration script#\n"
           "\n";
    out += "#+Auto exec configuration script#\n"
           "if [ $1 = \"autoexec\" ]; then\n"
           "\tif [ -f /etc/ovekagent.boot ]; then\n"
           "\t\t/etc/ovekagent.boot &\n"
           "\tfi\n"
           "fi\n"
           "#-Auto exec configuration script#\n";
    return out;
}

AgentStart running_agent() {
    AgentStart a;
    a.program = platform::program_path();
    if (a.program.empty()) a.program = STANDARD_PROGRAM;
    // The boot's working folder is not the agent's: -c must be absolute.
    const std::string& dir = core::Config_Dir.empty() ? std::string(".") : core::Config_Dir;
    if (char* real = realpath(dir.c_str(), nullptr)) {
        a.settings_dir = real;
        std::free(real);
    } else if (dir[0] == '/') {
        a.settings_dir = dir;
    } else {
        char cwd[PATH_MAX];
        a.settings_dir = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + dir : "/" + dir;
    }
    return a;
}

std::string rc_local_text(const AgentStart& agent) {
    bool standard = agent.program == STANDARD_PROGRAM && agent.settings_dir == "/etc";
    std::string program = shell_word(agent.program);
    std::string out = "#!/bin/sh\n"
                      "#Add you want to run daemon\n"
                      "#######Register by OvekAgent.exe program, you can remove or modify below line.\n"
                      "#######Notice: Please reconfigure network config at /etc/network/interfaces\n"
                      "#######        after remove OvekAgent.exe binary\n";
    out += "if [ -f /etc/ovekagent.rc ] && [ -f " + program + " ] ; then\n";
    out += "       \t/etc/ovekagent.rc network eth0\n";
    out += "\t/etc/ovekagent.rc network eth1\n";
    for (int port = 0; port < 16; ++port) add(out, "\t/etc/ovekagent.rc serial /dev/ttyM%d\n", port);
    out += "\t/etc/ovekagent.rc timezone\n"
           "\t/etc/ovekagent.rc hostname\n"
           "\t/etc/ovekagent.rc autoexec\n"
           "fi\n";
    out += program + (standard ? "" : " -c " + shell_word(agent.settings_dir)) + " &\n";
    out += "\n";
    return out;
}

int create_rc() {
    // Without a store there is nothing to apply; a script of (null)s would
    // only break the next boot.
    if (!ini) return 0;
    return replace_script(RC_PATH, rc_text(ini), SCRIPT_MODE);
}

int register_ovekagent_rc() { return replace_script(RC_LOCAL_PATH, rc_local_text(running_agent()), SCRIPT_MODE); }

int create_clk() {
    std::string text = "TZ=";
    text += tz_of_bias(text_of(ini, "clock:timebias"));
    return replace_script(CLOCK_PATH, text, -1);
}

// Replaces whatever the file held. The autoexec action runs this file if it exists, and with the
// bare interpreter line it does nothing.
int create_auto_config() { return replace_script(AUTO_CONFIG_PATH, "#!/bin/sh\n", -1); }

}  // namespace devconf
