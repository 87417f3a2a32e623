#include "manager/comeback.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "manager/await.h"

namespace manager {

SessionEnd await_session_end(Session& s, Millis within, Millis probe) {
    Result<std::vector<Message>> gone = await_messages(s, within, "restart", [](const Message&) { return Pick::other; });
    if (!gone && gone.error().code != Errc::timeout) return SessionEnd::closed;
    if (Status st = s.send(430, ""); !st) return SessionEnd::closed;
    Result<std::vector<Message>> answer =
        await_messages(s, probe, "system time", [](const Message& m) { return m.tag == 431 ? Pick::last : Pick::other; });
    if (answer) return SessionEnd::alive;
    return answer.error().code == Errc::timeout ? SessionEnd::vanished : SessionEnd::closed;
}

Result<Session> wait_for_login(const Options& options, std::string_view user, std::string_view password,
                               Millis within, LoginResult* login) {
    using Clock = std::chrono::steady_clock;
    Options o = options;
    // A caller's shorter timeout stays as it is; 5000 ms becomes 2000, 500 stays 500.
    o.connect_timeout = std::min(o.connect_timeout, Millis(2000));
    o.reply_timeout = std::min(o.reply_timeout, Millis(2000));
    auto deadline = Clock::now() + within;
    Failure last{Errc::timeout, "no answer"};
    // The deadline is tested only before an attempt, so the last one may run past it.
    while (Clock::now() < deadline) {
        Result<Session> s = Session::open(o);
        if (s) {
            Result<LoginResult> r = s->login(user, password);
            if (r) {
                if (login) *login = std::move(*r);
                return s;
            }
            if (r.error().code == Errc::login_refused) return r.error();
            last = r.error();
        } else {
            last = s.error();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return fail(Errc::timeout, "the device did not come back within " + duration_text(within) + " (" + last.text + ")");
}

}  // namespace manager
