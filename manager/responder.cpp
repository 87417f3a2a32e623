/*
 * Answers the file requests that an agent sends over a session, and keeps a table of the transfers
 * in progress, keyed by the agent's number. step() receives messages and hands each to handle(),
 * which opens, advances or ends table entries; afterwards send_more() pushes the next chunks of
 * those fetches the agent has granted. An outgoing file is loaded whole when the request comes,
 * and an incoming one grows in memory until the announced size is reached. Results are recorded as
 * events, and messages that do not fit a transfer are set aside for take_others().
 */
#include "manager/responder.h"

#include "manager/transfer.h"
#include "manager/wire.h"

namespace manager {

namespace {

constexpr uint16_t TAG_FAILURE = 330, TAG_FETCH = 333, TAG_UPLOAD = 334, TAG_ACCEPT = 335, TAG_GRANT = 336,
                   TAG_DATA = 339;

const char* const REASON_OPEN = "fail to open file";
const char* const REASON_EMPTY = "empty file";
const char* const REASON_WRITE = "fail to write file, please check if the disk space or the network connection";

}  // namespace

Responder::Responder(Session& session, ResponderFiles files, ResponderOptions options)
    : s_(session), files_(std::move(files)), opt_(std::move(options)) {}

// The explicit clear() matters because a moved-from vector has an unspecified content; after it a
// second call returns an empty list.
std::vector<Message> Responder::take_others() {
    std::vector<Message> out = std::move(others_);
    others_.clear();
    return out;
}

void Responder::event(ResponderEvent::Kind kind, uint32_t number, const Transfer& t, std::string text) {
    events_.push_back(ResponderEvent{kind, number, t.path, t.done, std::move(text)});
}

// A case that returns has consumed the message. A case that breaks, for instance on a payload that
// does not parse, lets the message fall through to others_, so the owner still gets to see it.
Status Responder::handle(Message m) {
    auto reply_failure = [&](const std::string& number, const std::string& reason, const std::string& path) {
        return s_.send(TAG_FAILURE, number + " " + reason + " " + path);
    };
    switch (m.tag) {
    case TAG_FETCH:
    case TAG_UPLOAD: {
        std::optional<std::vector<std::string>> a = split_args(m.payload, 3);
        if (!a || a->size() < 3) break;  // the agent ignores such requests too
        std::optional<Numbered> n = parse_numbered((*a)[0]);
        std::optional<Numbered> size = parse_numbered((*a)[1]);
        if (!n || !size) break;
        Transfer t;
        t.path = (*a)[2];
        if (m.tag == TAG_FETCH) {
            // Without a read callback a fetch is refused as if the file could not be opened.
            Result<std::string> content = files_.read ? files_.read(t.path) : fail(Errc::refused, REASON_OPEN);
            std::string reason = !content ? content.error().text : content->empty() ? REASON_EMPTY : "";
            if (!reason.empty()) {
                event(ResponderEvent::Kind::refused, n->number, t, reason);
                return reply_failure((*a)[0], reason, t.path);
            }
            t.sending = true;
            t.data = std::move(*content);
            t.size = t.data.size();
        } else {
            t.size = size->number;
        }
        uint32_t number = n->number;
        uint64_t announced = t.size;
        // A request that reuses a number still in the table replaces the earlier transfer without
        // an event.
        transfers_[number] = std::move(t);
        return s_.send(TAG_ACCEPT, std::to_string(number) + " " + std::to_string(announced));
    }
    case TAG_GRANT: {
        std::optional<Numbered> n = parse_numbered(m.payload);
        if (!n) break;
        auto it = transfers_.find(n->number);
        // A grant for an unknown number or for an incoming file is swallowed without an answer.
        // Setting the flag sends nothing yet; step() starts the chunks after it has handled what
        // arrived.
        if (it != transfers_.end() && it->second.sending) it->second.granted = true;
        return Ok{};
    }
    case TAG_DATA: {
        size_t blank = m.payload.find(' ');
        if (blank == std::string::npos) return s_.send(TAG_FAILURE, m.payload + " null key");
        std::optional<Chunk> c = parse_chunk(m.payload);
        if (!c) break;
        auto it = transfers_.find(c->number);
        // Chunks can still be under way after this side has ended a transfer, so a number without
        // an incoming entry is ignored rather than answered with a failure.
        if (it == transfers_.end() || it->second.sending) return Ok{};
        Transfer& t = it->second;
        std::string number = std::to_string(c->number);
        if (c->data.empty()) {
            event(ResponderEvent::Kind::stopped, c->number, t, REASON_WRITE);
            transfers_.erase(it);
            return s_.send(TAG_FAILURE, number + " " + REASON_WRITE);
        }
        // Like the agent: the chunk that reaches the size is kept whole.
        t.data.append(c->data);
        t.done += c->data.size();
        if (t.done < t.size) return Ok{};
        // The data is moved out here, which is why the events below use t.path and t.done and not
        // the data. Without a write callback the file counts as written.
        Status written = files_.write ? files_.write(t.path, std::move(t.data)) : Status(Ok{});
        if (!written) {
            event(ResponderEvent::Kind::stopped, c->number, t, REASON_WRITE);
            transfers_.erase(it);
            return s_.send(TAG_FAILURE, number + " " + REASON_WRITE);
        }
        event(ResponderEvent::Kind::received, c->number, t);
        transfers_.erase(it);
        return Ok{};
    }
    case TAG_FAILURE: {
        std::optional<Numbered> n = parse_numbered(m.payload);
        if (!n) break;
        auto it = transfers_.find(n->number);
        if (it == transfers_.end()) break;
        // The event copies the path and byte count out of the entry, so it has to come before the
        // erase.
        event(ResponderEvent::Kind::aborted, n->number, it->second, n->rest);
        transfers_.erase(it);
        return Ok{};
    }
    default:
        break;
    }
    others_.push_back(std::move(m));
    return Ok{};
}

// Sends at most chunks_per_step chunks, so that one large file does not hold up the other
// transfers or the reading. The caller erases the entry when finished is set, since erasing it
// here would leave t dangling.
Status Responder::send_more(uint32_t number, Transfer& t, bool& finished) {
    finished = false;
    size_t capacity = chunk_capacity(number);
    for (int i = 0; i < opt_.chunks_per_step && t.done < t.size; ++i) {
        if (opt_.fail_after && t.done >= *opt_.fail_after) {
            event(ResponderEvent::Kind::stopped, number, t, opt_.fail_reason);
            finished = true;
            return s_.send(TAG_FAILURE, std::to_string(number) + " " + opt_.fail_reason + " " + t.path);
        }
        uint64_t n = std::min<uint64_t>(capacity, t.size - t.done);
        // Shortens the last chunk so that the stop falls exactly on fail_after. With a capacity of
        // 1000 and fail_after 1500 the chunks are 1000 and 500, and the next pass stops at 1500. A
        // file of 1500 bytes or less ends normally, because the loop is over first.
        if (opt_.fail_after) n = std::min<uint64_t>(n, std::max<uint64_t>(*opt_.fail_after - t.done, 1));
        if (Status st = send_chunk(s_, number, std::string_view(t.data).substr(t.done, n)); !st) return st;
        t.done += n;
    }
    if (t.done >= t.size) {
        event(ResponderEvent::Kind::sent, number, t);
        finished = true;
    }
    return Ok{};
}

Status Responder::step(Millis timeout) {
    bool sending = false;
    for (const auto& [number, t] : transfers_) sending |= t.sending && t.granted;
    // A granted file with data left must not wait for incoming traffic, so the wait drops to zero
    // while one exists.
    Result<Message> first = s_.receive(sending ? Millis(0) : timeout);
    if (first) {
        if (Status st = handle(std::move(*first)); !st) return st;
        // Then whatever else has arrived, without waiting.
        for (;;) {
            Result<Message> m = s_.receive(Millis(0));
            if (!m) {
                if (m.error().code != Errc::timeout) return m.error();
                break;
            }
            if (Status st = handle(std::move(*m)); !st) return st;
        }
    } else if (first.error().code != Errc::timeout) {
        return first.error();
    }
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        bool finished = false;
        if (it->second.sending && it->second.granted)
            if (Status st = send_more(it->first, it->second, finished); !st) return st;
        // erase() returns the following entry, which keeps the loop valid while entries are
        // removed.
        it = finished ? transfers_.erase(it) : std::next(it);
    }
    return s_.flush();
}

}  // namespace manager
