// The endpoint's side of the transfers an agent starts itself, for its local
// manager (331 fetch, 332 send, 121/122 upload to several endpoints): the
// agent sends this session 333 or 334 under a number it drew, and the
// responder answers as an agent would:
//
//   333 "N 0 PATH"    -> 335 "N SIZE", then after 336 "N" the 339 chunks
//   334 "N SIZE PATH" -> 335 "N SIZE", then takes 339 chunks until SIZE bytes
//   failures          -> 330 "N REASON PATH"
//
// The session must be logged in. Files are whole strings in memory: this
// plays endpoints for tests and tools, it is not storage for bulk data.
// Single-threaded: the owner calls step() in its own loop, so that one
// program can play several endpoints and the local manager at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manager/result.h"
#include "manager/session.h"

namespace manager {

struct ResponderFiles {
    // The content to send for a 333 of path, or a failure whose text goes
    // back as the reason of a 330 (an empty content is refused with "empty file").
    std::function<Result<std::string>(const std::string& path)> read;
    // A received file, once the announced size has arrived; a failure is
    // reported to the agent as a failed write.
    std::function<Status(const std::string& path, std::string data)> write;
};

struct ResponderEvent {
    enum class Kind {
        sent,      // a whole file went out
        received,  // a whole file came in and was written
        refused,   // a request was answered with 330
        stopped,   // this side ended a transfer midway with 330
        aborted,   // the agent ended a transfer with 330
    };
    Kind kind;
    uint32_t number = 0;
    std::string path;
    uint64_t bytes = 0;  // data moved before the event
    std::string text;    // refused, stopped: the reason sent; aborted: the agent's text
};

struct ResponderOptions {
    // Test hook: a file being sent stops after this many data bytes with a
    // 330 giving fail_reason, as an endpoint whose disk fails would.
    std::optional<uint64_t> fail_after;
    std::string fail_reason = "fail to read file";
    // Chunks of one outgoing file per step (about 64 KiB).
    int chunks_per_step = 48;
};

class Responder {
public:
    Responder(Session& session, ResponderFiles files, ResponderOptions options = {});

    // Handles the messages that have arrived, waiting up to timeout for the
    // first when nothing is to be sent, then sends the next chunks of every
    // granted fetch. Fails when the session fails or closes.
    Status step(Millis timeout);
    // Transfers in progress (answered, not yet complete).
    size_t active() const { return transfers_.size(); }
    const std::vector<ResponderEvent>& events() const { return events_; }
    // Messages that were not about transfers, in arrival order; taken out.
    std::vector<Message> take_others();

private:
    struct Transfer {
        bool sending = false;
        bool granted = false;
        std::string path;
        std::string data;
        uint64_t size = 0;
        uint64_t done = 0;
    };
    Status handle(Message m);
    Status send_more(uint32_t number, Transfer& t, bool& finished);
    void event(ResponderEvent::Kind kind, uint32_t number, const Transfer& t, std::string text = {});

    Session& s_;
    ResponderFiles files_;
    ResponderOptions opt_;
    std::map<uint32_t, Transfer> transfers_;
    std::vector<ResponderEvent> events_;
    std::vector<Message> others_;
};

}  // namespace manager
