// Framing and dispatch: the frame reader, the sorted command table with its
// class masks, the function menu and the per-connection filter chains.
#pragma once

#include <cstdint>

#include "core/conn.h"

namespace protocol {

using core::Connection;
using Handler = void (*)(Connection* c, uint16_t tag, uint16_t length, char* payload);

struct CommandEntry {
    uint32_t tag;
    Handler handler;
    uint32_t class_mask;
    int status;  // written back by registration: 0 registered, 99 tag already present
};

constexpr uint32_t CLASS_ANY = 0xffffffffu;
constexpr int MAX_DISPATCH_LENGTH = 2048;

extern CommandEntry* Protocol;
extern int Protocol_Size;
extern int Protocol_Size_Max;

void handle_connection(Connection* c);
void dispatch_command(Connection* c, uint16_t tag, uint16_t length, char* payload);
int find_handler(uint32_t tag);
int find_handler_in(const CommandEntry* table, int size, uint32_t tag);
int handlers_add(CommandEntry* entries, int count, CommandEntry*& table, int& size, int& capacity);
int tcp_handlers_add(int menu_id, const char* menu_name, CommandEntry* entries, int count, void (*release)());
void fmenu_add(int id, const char* name, void (*release)());
void fmenu_query(Connection* c, uint16_t tag, uint16_t length, char* payload);
void recv_callback_add(Connection* c, core::RecvFilter filter);
void send_callback_add(Connection* c, core::SendFilter filter);
void handler_init();
void conn_callback_reap(Connection* c);
void handler_release();

}  // namespace protocol
