// Waiting for the replies of one request on a session that may also carry
// other traffic (the periodic clock report, notices, transfer progress):
// what the request does not concern is put back for the session's next reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "manager/session.h"

namespace manager {

enum class Pick {
    other,  // not ours: put back
    keep,   // ours, more to come
    last,   // ours, and the answer is complete
};

// Reads until pick() answers last. idle is the longest wait for the next
// message of ours; what names the awaited answer in the timeout text
// ("no WHAT from HOST:PORT within N s").
Result<std::vector<Message>> await_messages(Session& s, Millis idle, const std::string& what,
                                            const std::function<Pick(const Message&)>& pick);

// Through a gateway, a reply that bears the tag of one of the gateway's own
// commands never arrives: the gateway takes it for that command, from a
// device that may not run it, and drops it (544, 575, 576). True when the
// reply tag reaches this session.
bool reply_passes(const Session& s, uint16_t tag);
// The tag that ends the device's answer to a request just sent, whose last
// reply is last. Where that reply does not pass, a 430 goes out now and the
// end is its 431: the device answers in order, so whatever it said about the
// request has arrived by then. A refusal the device sends still arrives;
// what the agent confirms with last alone must be read back.
Result<uint16_t> answer_end(Session& s, uint16_t last);

// "N s" or "N ms".
std::string duration_text(Millis m);

}  // namespace manager
