// Server settings: one table, Vars, of named variables with defaults, set from
// the settings file read once at start-up.
#pragma once

#include <string>

#include "core/list.h"

namespace core {

extern int Client_Queue_Length;
extern char* Listen_Addr;
extern int Login_Timeout;
extern int Max_Command_Length;
extern char* Server_Alias;
extern char* Server_Name;
extern ListNode<char*>* Server_Ports;  // reverse of the written order
extern unsigned char Primary_Key[16];
extern char* User_Initial_Password;
extern char* User_Initial_Hash;
extern char* Log_Target;
// Bytes an output queue may hold; a connection past it is closed.
extern int Max_Output_Queue;
// Connections from one address that have not identified themselves yet.
extern int Max_Unidentified_Per_Source;
// Failed logins and password changes within a minute, naming one account or
// in all, before the answers they cover are held back; the longest hold of the
// count in all (seconds).
extern int Login_Failures_Per_Account;
extern int Login_Failures_Total;
extern int Login_Total_Max_Delay;
// What one peer may hold: names it registers besides its own (tags 205,
// 206), the device groups of those names, the registrations it may send
// (past them it is closed), and auto-launch lines waiting for their 575.
extern int Max_Names_Per_Peer;
extern int Max_Groups_Per_Peer;
extern int Max_Registrations_Per_Peer;
extern int Max_Pending_Launch_Rows;
// Users besides root and the agent's own whose local parties are accepted
// (names or numeric ids).
extern ListNode<char*>* Local_Party_Users;
extern char* Product_Id;  // null: the product table's default
// Where the announcements that a device broadcasts go; null: the default of
// the device (255.255.255.255) or of the simulated device (127.255.255.255).
extern char* Udp_Broadcast_Addr;
extern std::string Config_Dir;

int config(const char* path);
void config_defaults();
int set_var(const char* name, const char* value);
int set_int_var(int* var, const char* value);
void set_str_var(char** var, const char* value);
void set_list_var(ListNode<char*>** var, const char* value);
void free_config();

}  // namespace core
