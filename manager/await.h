// Waiting for the replies of one request on a session that may also carry
// other traffic (the periodic clock report, notices, transfer progress):
// what the request does not concern is put back for the session's next reader.
#pragma once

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

// "N s" or "N ms".
std::string duration_text(Millis m);

}  // namespace manager
