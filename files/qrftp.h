// File transfer sessions: whole files copied between the device and another
// endpoint as framed messages on connections that already exist. Both ends
// keep a session under the same number; a message about a session is accepted
// only from one of its peers.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/conn.h"
#include "core/list.h"
#include "core/timer.h"
#include "files/qrftp_file.h"

namespace files {

using core::Connection;

// Session states; the value travels in progress replies. 2 is not used.
enum : uint8_t {
    STATE_WAITING = 0,
    STATE_FAILED = 1,
    STATE_ABORTED = 3,
    STATE_RECEIVING = 4,
    STATE_SENDING = 5,
    STATE_COMPLETE = 6,
};

enum : uint8_t {
    DIRECTION_RECEIVE = 1,
    DIRECTION_SEND = 2,
};

constexpr int MAX_TEXT = 255;             // paths and labels; longer ones are refused
constexpr int DATA_FRAME_MAX = 1320;      // header, number prefix and data
// The pump's write budget per connection and loop pass (as Redis caps one
// client's writes per event, NET_MAX_WRITES_PER_EVENT): once a peer's (or the
// owner's) queue holds this much, the pump yields to the loop until the next
// pass, or pauses while the socket takes nothing. It also bounds what a peer
// that does not read makes the agent hold.
constexpr size_t PASS_BUDGET = 64 * 1024;
constexpr int STALL_TIMEOUT = 60;         // seconds without progress before a session is removed
constexpr int CHECK_INTERVAL = 60;
// Open sessions one connection may hold; each keeps a file open.
constexpr int MAX_SESSIONS_PER_CONNECTION = 16;

struct Session {
    ReceiveFile recv;  // direction 1: the temporary file and the target it replaces
    FILE* file;        // direction 2: the file being sent
    Connection* owner; // gets progress and completion replies; none for direct requests
    char path[MAX_TEXT + 1];
    time_t last_active;
    uint32_t size;
    uint64_t done;  // 64-bit: a chunk past a size near 4 GiB must not wrap it
    uint32_t session_id;
    int reply_tag;
    uint8_t direction;
    uint8_t state;
    unsigned accept_count;
    char label[MAX_TEXT + 1];
    core::ListNode<Connection*>* peers;
    core::Timer* pump_timer;
    // "NUMBER " in front of every chunk the pump sends, made once.
    char chunk_prefix[16];
    int chunk_prefix_len;
};

// A connection's name is its own Users entry; the agent itself speaks as "MNGR".
inline const char* conn_name(const Connection* c) { return c && c->user ? c->user->name : "MNGR"; }

// Live sessions in creation order.
extern core::ListNode<Session*>* FList;

// Registers the commands (no menu name, release qrftp_release), the reap
// callback "qrftp" and the 60-second check.
void qrftp_init();
void qrftp_release();

// Creates a session; number 0 draws a new one. When none can be made the
// reason is reported (to the owner, or with tag 330 to the entry called name).
Session* qrftp_new(uint32_t number, Connection* owner, const char* local_path, int direction, const char* name);
Session* qrftp_lookup_call(Connection* c, const char* number_text);
void qrftp_delete(Session* s);

void qrftp_error(Connection* c, uint16_t tag, uint16_t length, char* payload);
void qrftp_request(Connection* c, uint16_t tag, uint16_t length, char* payload);
void qrftp_upload_multi(Connection* c, uint16_t tag, uint16_t length, char* payload);
void qrftp_upload_multi_end(Connection* c, uint16_t tag, uint16_t length, char* payload);
void qrftp_login(Connection* c, uint16_t tag, uint16_t length, char* payload);
void qrftp_accept(Connection* c, uint16_t tag, uint16_t length, char* payload);
void qrftp_dnload_grant(Connection* c, uint16_t tag, uint16_t length, char* payload);
void qrftp_data(Connection* c, uint16_t tag, uint16_t length, char* payload);

void qrftp_file2net(void* session);
// Drain callback: resumes a paused pump once a connection it waits for has room.
void pump_drained(Connection* c);
void qrftp_reap(Connection* c);
void qrftp_check(void*);

}  // namespace files
