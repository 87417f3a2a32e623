// Connection records, registered names (Users) and the output path: send_cmd
// formats into Buf, queue_data runs the send chain and writes or queues.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/hash.h"
#include "core/list.h"

namespace channel {
struct CipherState;
}

namespace core {

struct Connection;
struct UserEntry;

// Connection classes: exactly one bit at a time.
enum : uint8_t {
    CONN_NEW = 0x01,
    CONN_USERAPP = 0x02,
    CONN_PROXY = 0x04,
    CONN_REMOTE = 0x08,
    CONN_LOGGED_IN = 0x10,
};

// State flags; bits 0-3 count failed logins.
enum : uint8_t {
    FLAG_FAILED_LOGINS = 0x0F,
    FLAG_OUTGOING = 0x10,
    FLAG_UDP = 0x20,
    FLAG_LOCAL = 0x40,
    FLAG_DEAD = 0x80,
};

// Receive filter: decodes a frame payload and leaves *cursor on a complete
// inner frame (header included); returns the bytes from the cursor on, or <0 to drop.
using RecvFilter = int (*)(Connection* c, unsigned char* data, int length, unsigned char** cursor);
// Send filter: wraps a frame (header included) into out, which has room bytes;
// returns the wrapped length, or <0 when it does not fit (the frame is refused).
using SendFilter = int (*)(Connection* c, const unsigned char* frame, int length, unsigned char* out, int room);

// This device's identity, and the stored identity of peer devices.
struct DeviceDescription {
    char model[32];
    char version[32];
    char os[32];
    char mac[20];
    char hostname[32];
    char extra[256];
};

// Per-connection state of the modules above the core, which the core does
// not name: a module takes a slot at start-up and gives the operation that
// frees what it keeps there; releasing the record frees every filled slot.
constexpr int MODULE_SLOTS = 4;
using SlotRelease = void (*)(void* state);
// The slot of that release operation (the same one again for the same
// operation, so a module may start more than once); -1 when all are taken.
int connection_slot_add(SlotRelease release);

struct Connection {
    int index;
    int fd;
    uint32_t peer_addr;  // network byte order
    UserEntry* user;
    Buffer* out_queue;
    Buffer* in_buffer;
    time_t created;
    sockaddr_in* reply_addr;  // UDP endpoints, while a datagram's handler runs
    char* sender_or_target;
    ListNode<RecvFilter>* recv_chain;
    ListNode<SendFilter>* send_chain;
    channel::CipherState* channel_state;
    DeviceDescription* description;
    ListNode<Connection*>* upload_targets;
    uint16_t peer_port;  // host byte order
    uint8_t conn_class;
    uint8_t flags;
    // Accepted and not yet identified: counted against its source address
    // (source_addr, network byte order, as the socket gave it).
    bool counted_unidentified;
    uint32_t source_addr;
    // Users entries made on it besides its own (applications, aliases): the
    // reap walks the table for them only when there are any.
    int extra_entries;
    // What a peer registered on it (tags 205, 206): the distinct groups of
    // those names (copies, at most the per-peer limit) and how many
    // registrations it has sent; the settings bound both.
    ListNode<char*>* peer_groups;
    int peer_group_count;
    int registrations;
    // In the list of queues the current deferred-writes scope writes at its end.
    bool deferred_queued;
    void* module_slots[MODULE_SLOTS];

    bool dead() const { return flags & FLAG_DEAD; }
};

struct UserEntry {
    char* name;
    const char* group;  // the shared string of its device group
    uint8_t user_class;
    bool announce;
    UserEntry* local_nick;
    Connection* connection;
    // The other members of its group, in order of registration.
    UserEntry* group_prev;
    UserEntry* group_next;
};

constexpr int BUF_SIZE = 2048;
// Work buffers of the send chain: the largest frame of Buf after the name layer
// (name of at most 127 characters) and the record layer fits.
constexpr int WORK_BUF_SIZE = 2304;
constexpr int MAX_NAME_LENGTH = 127;

extern HashTable<UserEntry>* Users;

// The one way to write a frame: a frame under construction in a buffer of its
// own (header, then up to ROOM payload bytes). The producer fills it and
// sends it to as many connections as it likes; nothing else writes into it,
// so no other producer, filter or handler can change it meanwhile.
class Frame {
public:
    static constexpr int ROOM = BUF_SIZE - 4;
    explicit Frame(uint16_t tag = 0);
    void set_tag(uint16_t tag);
    uint16_t tag() const;
    // For a producer that writes into payload() itself: the bytes it wrote.
    unsigned char* payload() { return bytes_ + 4; }
    void set_length(int length);
    int length() const;
    // Appends; 0, or -1 (the frame unchanged) when it would not fit.
    int append(const void* data, int count);
    // A printf-style payload, as replies are: at most ROOM - 1 characters,
    // ending at the first NUL.
    void format(const char* format, va_list ap);
    const unsigned char* bytes() const { return bytes_; }
    int size() const { return length() + 4; }
    // Through c's send chain; the frame itself stays as it is.
    void send(Connection* c) const;

private:
    unsigned char bytes_[BUF_SIZE];
};

void send_cmd(Connection* c, uint16_t tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
void vsend_cmd(Connection* c, uint16_t tag, const char* format, va_list ap);
// Runs a whole frame (header included) through c's send chain and writes or
// queues it. The bytes are only read; the wrapping uses buffers of the call,
// and the last filter of a frame that is queued writes straight into the
// queue (so a filter must not send on the connection it is wrapping for).
void queue_data(Connection* c, const unsigned char* frame, int length);
int send_queued_data(Connection* c);

// While one lives, queue_data only queues; the end of the outermost scope
// writes every queue it filled, each in one large write, in the order the
// frames were queued (what the socket does not take waits for the loop's
// write step): for producers of many frames in one pass (the file pump, the
// reader over the relayed frames of one read). Scopes nest. A connection
// closed meanwhile first writes what the scope queued for it; what the held
// connection (hold_writes) gets is left to the loop's write step.
class DeferredWrites {
public:
    DeferredWrites();
    ~DeferredWrites();
    DeferredWrites(const DeferredWrites&) = delete;
    DeferredWrites& operator=(const DeferredWrites&) = delete;
};
bool writes_deferred();
// Whether c has output that the current deferred-writes scope will write.
bool queued_in_deferral(const Connection* c);

// While the reader handles the later frames of one read, what is queued for
// that connection leaves in one write once the read's frames are done; a
// connection closed meanwhile is flushed first, so its last reply still goes
// out. hold_writes(null) ends the hold.
void hold_writes(Connection* c);
bool writes_held_for(const Connection* c);
// Whether anything was queued while held since the last call (the loop then writes).
bool take_held_output();

void change_sender_or_target(Connection* c, const char* name);

// Device groups: distinct names in order of first appearance, each with the
// number of Users entries in it; a group goes with its last member.
struct DeviceGroup {
    char* name;
    int members;
    UserEntry* first;  // its members, linked through group_next
    UserEntry* last;
};
// Returns the stored string equal to name (no name: "MNGR"), or null without memory.
const char* device_group_add(const char* name);
const char* device_group_find(const char* name);
// Members of the group named name; 0 when there is none.
int device_group_members(const char* name);
// The group named name with its members; null when there is none.
const DeviceGroup* device_group_get(const char* name);
void device_group_release();
extern ListNode<DeviceGroup*>* GList;

UserEntry* user_new(Connection* c, const char* name, const char* group, int announce, uint8_t user_class);
void free_user(UserEntry* e);
void remove_user(Connection* c);
// Frees the record and whatever it still owns. Reap callbacks release module
// state first; at shutdown they do not run, so the channel module leaves its
// release here for a record that still has channel state.
void remove_connection(Connection* c);
extern void (*Channel_State_Release)(Connection* c);

}  // namespace core
