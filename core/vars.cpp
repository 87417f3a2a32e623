#include "core/vars.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/log.h"
#include "core/loop.h"
#include "core/text.h"

namespace core {

int Client_Queue_Length;
char* Listen_Addr;
int Login_Timeout;
int Max_Command_Length;
char* Server_Alias;
char* Server_Name;
ListNode<char*>* Server_Ports;
unsigned char Primary_Key[16];
char* User_Initial_Password;
char* User_Initial_Hash;
char* Log_Target;
int Max_Output_Queue;
int Max_Unidentified_Per_Source;
int Login_Failures_Per_Account;
int Login_Failures_Total;
int Login_Total_Max_Delay;
int Max_Names_Per_Peer;
int Max_Groups_Per_Peer;
int Max_Registrations_Per_Peer;
int Max_Pending_Launch_Rows;
ListNode<char*>* Local_Party_Users;
char* Product_Id;
char* Udp_Broadcast_Addr;
std::string Config_Dir = ".";

namespace {

enum class Type { integer, text, list, key };

// Extra check of a value beyond its type; returns false after logging why.
using Check = bool (*)(const char* value);

// var is untyped, so type must match what it points to: int for integer, char* for text, a list
// head for list and a 16-byte array for key. set_value and free_config cast on the strength of
// type alone.
struct Var {
    const char* name;
    Type type;
    void* var;
    const char* def;  // null: no default
    Check check;
};

// The accepted words must stay in step with apply_log_target, which sends whatever is neither none
// nor stderr to syslog.
bool check_log_target(const char* v) {
    if (!std::strcmp(v, "none") || !std::strcmp(v, "stderr") || !std::strcmp(v, "syslog")) return true;
    log_message("set_var: invalid log_target value: %s (none, stderr or syslog)", v);
    return false;
}

// The hash is written into the shadow file as one field.
bool check_hash(const char* v) {
    for (const char* p = v; *p; ++p) {
        if (*p == ':' || is_space(static_cast<unsigned char>(*p)) || static_cast<unsigned char>(*p) < 0x20) {
            log_message("set_var: invalid user_initial_hash value: a hash has no ':', blank or control character");
            return false;
        }
    }
    if (!*v) {
        log_message("set_var: invalid user_initial_hash value: empty");
        return false;
    }
    return true;
}

bool check_password(const char* v) {
    if (*v) return true;
    log_message("set_var: invalid user_initial_password value: empty");
    return false;
}

bool check_positive(const char* v) {
    char* end;
    long n = std::strtol(v, &end, 10);
    // Requires at least one digit, nothing after the number and a value above zero. Whether it
    // fits an int is left to set_int_var, which set_value calls next: 5000000000 is refused there.
    if (end != v && !*end && n > 0) return true;
    log_message("set_var: invalid value %s: a limit is a positive number", v);
    return false;
}

// A product id is a 32-bit number, decimal or 0x-prefixed hexadecimal.
bool check_product_id(const char* v) {
    char* end = nullptr;
    // strtoull reports overflow only through errno and leaves it alone on success, so an old error
    // must be cleared first.
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 0);
    // The minus sign is refused by hand because strtoull accepts it and wraps the result around.
    if (end != v && !*end && !errno && n <= 0xFFFFFFFFull && *v != '-') return true;
    log_message("set_var: invalid product_id value: %s (a 32-bit number)", v);
    return false;
}

void apply_log_target() {
    if (!Log_Target || !std::strcmp(Log_Target, "none"))
        log_set_target(LogTarget::none);
    else if (!std::strcmp(Log_Target, "stderr"))
        log_set_target(LogTarget::to_stderr);
    else
        log_set_target(LogTarget::to_syslog);
}

// Order: the order in which defaults are applied.
const Var Vars[] = {
    {"client_queue_length", Type::integer, &Client_Queue_Length, "10240", nullptr},
    {"listen_addr", Type::text, &Listen_Addr, "0.0.0.0", nullptr},
    {"login_timeout", Type::integer, &Login_Timeout, "60", nullptr},
    {"max_command_length", Type::integer, &Max_Command_Length, "2048", nullptr},
    {"server_alias", Type::text, &Server_Alias, "QV5310_RT", nullptr},
    {"server_name", Type::text, &Server_Name, nullptr, nullptr},
    {"server_ports", Type::list, &Server_Ports, "7000", nullptr},
    {"server_udp_port", Type::integer, &global.udp_port, "4575", nullptr},
    {"primary_key", Type::key, Primary_Key, "4f56454b2d5052494d4152592d4b4559", nullptr},
    {"user_initial_password", Type::text, &User_Initial_Password, "ovek", check_password},
    {"user_initial_hash", Type::text, &User_Initial_Hash, "ov.9u9GoYMj.s", check_hash},
    {"log_target", Type::text, &Log_Target, "none", check_log_target},
    {"max_output_queue", Type::integer, &Max_Output_Queue, "4194304", check_positive},
    {"max_unidentified_per_source", Type::integer, &Max_Unidentified_Per_Source, "64", check_positive},
    {"login_failures_per_account", Type::integer, &Login_Failures_Per_Account, "20", check_positive},
    {"login_failures_total", Type::integer, &Login_Failures_Total, "100", check_positive},
    {"login_total_max_delay", Type::integer, &Login_Total_Max_Delay, "5", check_positive},
    {"max_names_per_peer", Type::integer, &Max_Names_Per_Peer, "256", check_positive},
    {"max_groups_per_peer", Type::integer, &Max_Groups_Per_Peer, "64", check_positive},
    {"max_registrations_per_peer", Type::integer, &Max_Registrations_Per_Peer, "1024", check_positive},
    {"max_pending_launch_rows", Type::integer, &Max_Pending_Launch_Rows, "64", check_positive},
    {"local_party_users", Type::list, &Local_Party_Users, "", nullptr},
    {"product_id", Type::text, &Product_Id, nullptr, check_product_id},
    {"udp_broadcast_addr", Type::text, &Udp_Broadcast_Addr, nullptr, nullptr},
};

// Returns 0 to 15 for a hex digit in either case, or -1: '7' gives 7, 'C' gives 12.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The key is a secret: its value is never logged.
int set_key_var(unsigned char* key, const char* value) {
    // Decoded into a local copy first, so a bad digit halfway through leaves the current key
    // whole.
    unsigned char k[16];
    if (std::strlen(value) != 32) {
        log_message("set_var: invalid primary_key value: it must be 32 hexadecimal digits");
        return -1;
    }
    for (int i = 0; i < 16; ++i) {
        int hi = hexval(value[2 * i]), lo = hexval(value[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            log_message("set_var: invalid primary_key value: it must be 32 hexadecimal digits");
            return -1;
        }
        // Two digits make one byte, high half first: "a7" gives 10 << 4 | 7, which is 0xA7.
        k[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    std::memcpy(key, k, 16);
    return 0;
}

// The check comes before any setter because set_str_var and set_list_var discard the old value
// straight away and cannot refuse the new one. Returns 0, or -1 when the value was refused.
int set_value(const Var& v, const char* value) {
    if (v.check && !v.check(value)) return -1;
    switch (v.type) {
        case Type::integer:
            return set_int_var(static_cast<int*>(v.var), value);
        case Type::text:
            set_str_var(static_cast<char**>(v.var), value);
            // Recognised by the address of the variable, so the log follows both the default and a
            // line in the settings file.
            if (v.var == &Log_Target) apply_log_target();
            return 0;
        case Type::list:
            set_list_var(static_cast<ListNode<char*>**>(v.var), value);
            return 0;
        case Type::key:
            return set_key_var(static_cast<unsigned char*>(v.var), value);
    }
    return -1;
}

}  // namespace

// *var changes only after the whole text has been accepted. Trailing text counts as an error: "60"
// is stored, "60s" is refused.
int set_int_var(int* var, const char* value) {
    char* end;
    errno = 0;
    long n = std::strtol(value, &end, 10);
    // A number that does not fit 32 bits is as invalid as trailing text.
    if (end == value || *end || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
        log_message("set_var: invalid integer value: %s", value);
        return -1;
    }
    *var = static_cast<int>(n);
    return 0;
}

// The old text is freed before value is copied, so value must not point into it.
void set_str_var(char** var, const char* value) {
    std::free(*var);
    *var = strdup(value);
}

void set_list_var(ListNode<char*>** var, const char* value) {
    list_free(*var, +[](char* s) { std::free(s); });
    *var = nullptr;
    char text[BUF_SIZE];
    std::snprintf(text, sizeof text, "%s", value);
    char* items[32];
    int n = split_line(items, 32, text);
    for (int i = 0; i < n; ++i) *var = list_push_data(*var, strdup(items[i]));
}

int set_var(const char* name, const char* value) {
    for (const Var& v : Vars)
        if (!std::strcmp(v.name, name)) return set_value(v, value);
    log_message("set_var: unknown variable %s", name);
    return -1;
}

// A variable without a default is skipped, not cleared: server_name keeps what it held before the
// call.
void config_defaults() {
    for (const Var& v : Vars)
        if (v.def) set_value(v, v.def);
}

int config(const char* path) {
    config_defaults();
    FILE* f = std::fopen(path, "r");
    // A missing settings file is not an error; the defaults already applied stand.
    if (!f) return 0;
    log_message("config: reading %s", path);
    char line[1023];
    int lineno = 0;
    while (std::fgets(line, sizeof line, f)) {
        ++lineno;
        char* p = line;
        while (*p && is_space(static_cast<unsigned char>(*p))) ++p;
        // '#' starts a comment only as the first character of a line. Behind a value it is part of
        // the value, so "login_timeout 30 # x" is refused as an integer.
        if (!*p || *p == '#') continue;
        char* e = p + std::strlen(p);
        while (e > p && is_space(static_cast<unsigned char>(e[-1]))) *--e = '\0';
        // Only the name is cut off and the rest of the line is the value, blanks included:
        // "server_ports 7000 7001" leaves "7000 7001" for set_list_var to split.
        char* cursor = p;
        char* name = next_arg(&cursor);
        if (!name) continue;
        if (!cursor) {
            log_message("config: error in %s:%d: missing value", path, lineno);
            continue;
        }
        // A refused line is logged with its number and reading goes on, so one mistake does not
        // cost the settings after it.
        if (set_var(name, cursor) < 0) log_message("config: error in %s, line %d", path, lineno);
    }
    std::fclose(f);
    return 0;
}

// Pointers are nulled after the release so that a later set_str_var does not free the same text
// twice. Integers and the key own no memory and keep their values.
void free_config() {
    for (const Var& v : Vars) {
        if (v.type == Type::text) {
            std::free(*static_cast<char**>(v.var));
            *static_cast<char**>(v.var) = nullptr;
        } else if (v.type == Type::list) {
            list_free(*static_cast<ListNode<char*>**>(v.var), +[](char* s) { std::free(s); });
            *static_cast<ListNode<char*>**>(v.var) = nullptr;
        }
    }
}

}  // namespace core
