#include "manager/await.h"

#include <algorithm>
#include <iterator>

namespace manager {

namespace {

// The tags an agent has commands for (its command table), in order.
constexpr uint16_t Agent_Commands[] = {1,   10,  11,  12,  13,  14,  20,  21,  25,  50,  52,  66,  90,  93,  99,
                                       121, 122, 201, 205, 206, 240, 241, 242, 245, 246, 247, 248, 251, 280, 283,
                                       285, 287, 289, 300, 303, 305, 307, 309, 330, 331, 332, 333, 334, 335, 336,
                                       339, 401, 404, 421, 424, 430, 432, 433, 436, 437, 439, 440, 500, 501, 504,
                                       506, 508, 510, 512, 541, 544, 571, 574, 575, 576};

constexpr uint16_t TAG_TIME = 430, TAG_TIME_REPLY = 431;

}  // namespace

bool reply_passes(const Session& s, uint16_t tag) {
    return !s.is_via() || !std::binary_search(std::begin(Agent_Commands), std::end(Agent_Commands), tag);
}

Result<uint16_t> answer_end(Session& s, uint16_t last) {
    if (reply_passes(s, last)) return last;
    if (Status st = s.send(TAG_TIME, ""); !st) return st.error();
    return TAG_TIME_REPLY;
}

// 3000 gives "3 s", 1500 gives "1500 ms".
std::string duration_text(Millis m) {
    if (m.count() % 1000 == 0) return std::to_string(m.count() / 1000) + " s";
    return std::to_string(m.count()) + " ms";
}

Result<std::vector<Message>> await_messages(Session& s, Millis idle, const std::string& what,
                                            const std::function<Pick(const Message&)>& pick) {
    using Clock = std::chrono::steady_clock;
    std::vector<Message> ours, others;
    auto deadline = Clock::now() + idle;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) {
            s.put_back(std::move(others));
            return fail(Errc::timeout, "no " + what + " from " + s.peer() + " within " + duration_text(idle));
        }
        Result<Message> m = s.receive(left);
        if (!m) {
            if (m.error().code == Errc::timeout) continue;  // the deadline above decides
            s.put_back(std::move(others));
            return m.error();
        }
        Pick p = pick(*m);
        if (p == Pick::other) {
            others.push_back(std::move(*m));
            continue;
        }
        ours.push_back(std::move(*m));
        if (p == Pick::last) {
            s.put_back(std::move(others));
            return ours;
        }
        // Only a claimed message restarts the clock, so unrelated traffic cannot keep the wait
        // alive.
        deadline = Clock::now() + idle;
    }
}

}  // namespace manager
