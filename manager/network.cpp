/*
 * Reads and changes a device's interface and name server settings over a session. Values are
 * checked locally before a change is sent, because the agent may ignore a bad one without a word.
 * Queries wait for their own reply tag and then parse its quoted arguments. The two changes are
 * confirmed differently: set_interface takes the end of the connection as success and uses up the
 * session, while set_dns_servers asks for the list again and compares it.
 */
#include "manager/network.h"

#include "manager/await.h"
#include "manager/wire.h"

namespace manager {

namespace {

constexpr uint16_t TAG_NOTICE = 100, TAG_NAMES = 501, TAG_NAME_ROW = 502, TAG_NAMES_END = 503, TAG_INFO = 504,
                   TAG_INFO_REPLY = 505, TAG_UPDATE = 506, TAG_DNS = 510, TAG_DNS_REPLY = 511,
                   TAG_DNS_UPDATE = 512;
constexpr size_t kMaxDns = 4;

// Matched against the whole notice payload, so the spelling has to stay as the agent sends it.
const char* const DnsRefusal = "Do not receive more that 4 dns";

std::string join(std::span<const std::string> items) {
    std::string out;
    for (const std::string& i : items) {
        if (!out.empty()) out.push_back(' ');
        out += i;
    }
    return out;
}

}  // namespace

bool is_ipv4(std::string_view t) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        int v = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 3) v = v * 10 + (t[i++] - '0');
        // At most three digits are taken, so v stays small; in "1234.1.1.1" the 4 is left over and
        // fails the test for a dot.
        size_t digits = i - start;
        if (digits == 0 || v > 255 || (digits > 1 && t[start] == '0')) return false;
        ++parts;
        if (parts < 4) {
            if (i >= t.size() || t[i] != '.') return false;
            ++i;
        }
    }
    // Text after the fourth part, as in "1.2.3.4.5", fails here.
    return i == t.size();
}

bool is_netmask(std::string_view text) {
    // Later steps rely on this check: the loop below reads digits and dots without testing them.
    if (!is_ipv4(text)) return false;
    uint32_t v = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        uint32_t n = 0;
        while (i < text.size() && text[i] != '.') n = n * 10 + static_cast<uint32_t>(text[i++] - '0');
        ++i;
        v = (v << 8) | n;
    }
    // Ones then zeros: the inverse plus one is a power of two.
    uint32_t inv = ~v;
    return (inv & (inv + 1)) == 0;
}

// Gathers 502 rows until 503. A row needs a one-digit index and a name; the first that differs is
// remembered as the error.
Result<std::vector<NetInterface>> list_interfaces(Session& s) {
    if (Status st = s.send(TAG_NAMES, ""); !st) return st.error();
    std::vector<NetInterface> out;
    std::optional<Failure> bad;
    Result<std::vector<Message>> r =
        await_messages(s, s.options().reply_timeout, "interface list", [&](const Message& m) {
            if (m.tag == TAG_NAMES_END) return Pick::last;
            if (m.tag != TAG_NAME_ROW) return Pick::other;
            std::optional<std::vector<std::string>> a = split_args(m.payload, 3);
            if (a && a->size() == 2 && (*a)[0].size() == 1 && (*a)[0][0] >= '0' && (*a)[0][0] <= '9')
                out.push_back(NetInterface{(*a)[0][0] - '0', (*a)[1]});
            else if (!bad)
                bad = fail(Errc::protocol, "malformed interface row: " + printable(m.payload));
            // Bad rows are kept as well, so the whole answer is read off the session before the
            // error is returned.
            return Pick::keep;
        });
    if (!r) return r.error();
    if (bad) return *bad;
    return out;
}

std::optional<InterfaceSettings> parse_interface_settings(std::string_view payload) {
    // The flag is the stored text, unquoted; it may be missing when the store has none.
    std::optional<std::vector<std::string>> a = split_args(payload, 7);
    // Five arguments mean that the flag is missing, six that it is there. The index must be a
    // single digit, which makes the subtraction below enough to convert it.
    if (!a || a->size() < 5 || a->size() > 6 || (*a)[0].size() != 1 || (*a)[0][0] < '0' || (*a)[0][0] > '9')
        return std::nullopt;
    InterfaceSettings i;
    i.index = (*a)[0][0] - '0';
    i.name = (*a)[1];
    i.address = (*a)[2];
    i.netmask = (*a)[3];
    i.gateway = (*a)[4];
    // Without a sixth argument dhcp keeps its default from InterfaceSettings.
    if (a->size() == 6) i.dhcp = (*a)[5];
    return i;
}

Result<InterfaceSettings> interface_settings(Session& s, int index) {
    if (index != 0 && index != 1)
        return fail(Errc::invalid_argument, "interface " + std::to_string(index) + " does not exist (0 or 1)");
    std::string n = std::to_string(index);
    if (Status st = s.send(TAG_INFO, n); !st) return st.error();
    Result<std::vector<Message>> r =
        await_messages(s, s.options().reply_timeout, "settings of interface " + n, [&](const Message& m) {
            // The reply has to start with the index and a blank, so a 505 about the other
            // interface is put back.
            return m.tag == TAG_INFO_REPLY && m.payload.rfind(n + " ", 0) == 0 ? Pick::last : Pick::other;
        });
    if (!r) return r.error();
    std::optional<InterfaceSettings> i = parse_interface_settings(r->back().payload);
    if (!i) return fail(Errc::protocol, "malformed interface settings: " + printable(r->back().payload));
    return *i;
}

// Tests everything set_interface puts into its payload and returns the first problem found. The
// gateway may be empty with or without DHCP; address and mask only when the flag is "1".
Status check_interface_settings(const InterfaceSettings& i) {
    if (i.index != 0 && i.index != 1)
        return fail(Errc::invalid_argument, "interface " + std::to_string(i.index) + " does not exist (0 or 1)");
    // With DHCP the address and mask may be left empty: the server gives them.
    bool may_be_empty = i.dhcp == "1";
    if (!is_ipv4(i.address) && !(may_be_empty && i.address.empty()))
        return fail(Errc::invalid_argument, "bad address \"" + i.address + "\"");
    if (!is_ipv4(i.netmask) && !(may_be_empty && i.netmask.empty()))
        return fail(Errc::invalid_argument, "bad netmask \"" + i.netmask + "\"");
    // An empty mask gets this far only with DHCP and has no bits to test.
    if (!i.netmask.empty() && !is_netmask(i.netmask))
        return fail(Errc::invalid_argument, "bad netmask \"" + i.netmask + "\": its ones are not contiguous");
    if (!i.gateway.empty() && !is_ipv4(i.gateway))
        return fail(Errc::invalid_argument, "bad gateway \"" + i.gateway + "\"");
    if (i.dhcp != "0" && i.dhcp != "1") return fail(Errc::invalid_argument, "bad DHCP flag \"" + i.dhcp + "\"");
    // The quoted text is thrown away; the call only finds out whether the name can be quoted at
    // all.
    return quote_args({{"the interface name", i.name}}).ok() ? Status(Ok{})
                                                             : fail(Errc::invalid_argument, "bad interface name");
}

// Sends the change and waits for the agent to drop the connection. The session is closed
// afterwards whatever the outcome, so the caller needs a new one to go on.
Status set_interface(Session& s, const InterfaceSettings& i) {
    if (Status st = check_interface_settings(i); !st) return st;
    // The result of quote_args is used without a test because the check above has already tried
    // the name, and the other values are addresses or empty. Index and flag go unquoted.
    std::string payload = std::to_string(i.index) + " " +
                          *quote_args({{"name", i.name}, {"address", i.address}, {"netmask", i.netmask},
                                       {"gateway", i.gateway}}) +
                          " " + i.dhcp;
    if (Status st = s.send(TAG_UPDATE, payload); !st) return st;
    // Only the end of the stream says that the change was taken.
    Result<std::vector<Message>> r = await_messages(s, s.options().reply_timeout, "end of the connection",
                                                    [](const Message&) { return Pick::other; });
    s.close();
    if (!r && r.error().code == Errc::closed) return Ok{};
    if (!r && r.error().code == Errc::timeout)
        return fail(Errc::refused, "the agent did not take the change of interface " + std::to_string(i.index) +
                                       " (it ignores values it finds invalid)");
    return r.error();
}

Result<std::vector<std::string>> dns_servers(Session& s) {
    if (Status st = s.send(TAG_DNS, ""); !st) return st.error();
    Result<std::vector<Message>> r = await_messages(
        s, s.options().reply_timeout, "name server list",
        [](const Message& m) { return m.tag == TAG_DNS_REPLY ? Pick::last : Pick::other; });
    if (!r) return r.error();
    // The reply holds two arguments, and the second is itself a list, which is split once more
    // below.
    std::optional<std::vector<std::string>> a = split_args(r->back().payload, 3);
    if (!a || a->size() != 2) return fail(Errc::protocol, "malformed name server list: " + printable(r->back().payload));
    std::optional<std::vector<std::string>> servers = split_args((*a)[1]);
    // A list that cannot be split reads as no servers here, whereas set_dns_servers reports it as
    // a protocol error.
    return servers ? *servers : std::vector<std::string>{};
}

// An empty list passes, which lets set_dns_servers ask for no servers at all.
Status check_dns_servers(std::span<const std::string> servers) {
    if (servers.size() > kMaxDns)
        return fail(Errc::invalid_argument, "at most " + std::to_string(kMaxDns) + " name servers, not " +
                                                std::to_string(servers.size()));
    for (const std::string& a : servers) {
        if (!is_ipv4(a)) return fail(Errc::invalid_argument, "bad name server address \"" + a + "\"");
        // The device writes it but its resolver list leaves it out: the list would
        // read back shorter than sent, with the old servers already gone.
        if (a == "0.0.0.0") return fail(Errc::invalid_argument, "0.0.0.0 is no name server");
    }
    return Ok{};
}

// Sends the change and a query back to back, then judges the change by the list that comes back.
// The result is the agent's list, which may be shorter than the one sent.
Result<std::vector<std::string>> set_dns_servers(Session& s, std::span<const std::string> servers) {
    if (Status st = check_dns_servers(servers); !st) return st.error();
    if (Status st = s.send(TAG_DNS_UPDATE, *quote_args({{"", ""}, {"the server list", join(servers)}})); !st)
        return st.error();
    // The agent handles messages in order: a refusal comes before the list.
    if (Status st = s.send(TAG_DNS, ""); !st) return st.error();
    bool refused = false;
    Result<std::vector<Message>> r =
        await_messages(s, s.options().reply_timeout, "name server list", [&](const Message& m) {
            if (m.tag == TAG_NOTICE && m.payload == DnsRefusal) {
                refused = true;
                // The notice does not end the wait: the query is already sent, and its 511 would
                // otherwise be left for the session's next reader.
                return Pick::keep;
            }
            return m.tag == TAG_DNS_REPLY ? Pick::last : Pick::other;
        });
    if (!r) return r.error();
    if (refused) return fail(Errc::refused, DnsRefusal);
    std::optional<std::vector<std::string>> a = split_args(r->back().payload, 3);
    std::optional<std::vector<std::string>> now = a && a->size() == 2 ? split_args((*a)[1]) : std::nullopt;
    if (!now) return fail(Errc::protocol, "malformed name server list: " + printable(r->back().payload));
    // The agent may list fewer servers but not others or in another order: after sending a, b, c,
    // the answer a, b is accepted and b, a is not. The size test comes first so that std::equal
    // does not run past servers.
    bool prefix = now->size() <= servers.size() && std::equal(now->begin(), now->end(), servers.begin());
    // An empty list is a prefix of anything, so it counts as success only when an empty list was
    // sent.
    if (!prefix || (now->empty() && !servers.empty()))
        return fail(Errc::refused, "the agent lists the name servers \"" + join(*now) + "\" after the change");
    return *now;
}

}  // namespace manager
