/*
 * Collects the messages a caller's pick function claims from a session, up to the one it marks as
 * last. Unclaimed messages are set aside and returned to the session on success, timeout and
 * receive error alike; on failure the claimed ones are dropped.
 */
#include "manager/await.h"

namespace manager {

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
