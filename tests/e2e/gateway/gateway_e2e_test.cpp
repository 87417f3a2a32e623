// The gateway role end to end: a gateway agent and two or three device agents
// on their own 127.0.x.y addresses (-l), TCP and UDP ports; the devices are
// listed in the gateway's gateways file. The test plays the gateway's local
// manager and the devices' local applications through the manager library,
// and runs ovekctl devices and ovekctl --via.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "manager/gateway.h"
#include "manager/network.h"
#include "manager/session.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"

namespace {

using namespace manager;
using namespace std::chrono_literals;
using e2e_manager::run_tool;
using e2e_manager::ToolResult;

const char* const Ovekctl = OVEKCTL_BINARY;

// One agent on its own address, TCP and UDP port.
struct Node {
    std::string addr;
    uint16_t udp = 0;
    uint16_t tcp = 0;
    std::unique_ptr<e2e::Agent> agent = std::make_unique<e2e::Agent>();
};

// A UDP socket bound to addr:port (0: a free one).
int udp_socket_at(const std::string& addr, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(addr.c_str());
    a.sin_port = htons(*port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "bind " << addr << ": " << errno;
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int count_datagrams(int fd, const std::string& want) {
    int n = 0;
    char buf[600];
    for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got < 0) return n;
        if (std::string(buf, static_cast<size_t>(got)) == want) ++n;
    }
}

void send_datagram(const std::string& from, const Node& to, const std::string& bytes) {
    uint16_t port = 0;
    int fd = udp_socket_at(from, &port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(to.addr.c_str());
    a.sin_port = htons(to.udp);
    EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class GatewayE2E : public ::testing::Test {
protected:
    // Addresses 127.<net>.0.10 (gateway), .11, .12, ... (devices); each test its own net.
    void SetUp() override {
        static int next = 0;
        net_ = std::to_string(40 + (getpid() % 50) * 4 + (next++ % 4));
    }
    void TearDown() override {
        sessions_.clear();
        for (Node* n : {&gateway_, &dev1_, &dev2_})
            if (n->agent->running()) n->agent->stop();
    }
    std::string addr(int host) const { return "127." + net_ + ".0." + std::to_string(host); }

    // Starts node on addr(host); gateways lists the devices to announce to.
    void start(Node& n, int host, const std::vector<const Node*>& gateways = {}, std::vector<std::string> extra = {}) {
        n.addr = addr(host);
        if (!n.udp) n.udp = e2e::free_port();
        std::vector<std::pair<std::string, uint16_t>> targets;
        for (const Node* d : gateways) targets.emplace_back(d->addr, d->udp);
        n.tcp = n.agent->start_node(n.addr, n.udp, targets, extra);
        ASSERT_NE(n.tcp, 0);
    }
    Options at(const Node& n) const {
        Options o;
        o.host = n.addr;
        o.port = n.tcp;
        o.reply_timeout = 5000ms;
        o.connect_timeout = 5000ms;
        return o;
    }
    // The local manager at the gateway. A previous one may not be reaped yet: retry.
    Session* manager_at(const Node& g) {
        for (int i = 0; i < 50; ++i) {
            Result<Session> s = Session::open_local(at(g), "MNGR");
            if (s) {
                sessions_.push_back(std::make_unique<Session>(std::move(*s)));
                return sessions_.back().get();
            }
            e2e::sleep_ms(50);
        }
        ADD_FAILURE() << "no local manager at " << g.addr << "\n" << g.agent->log_text();
        return nullptr;
    }
    // A session through the gateway on device d; retried while the gateway
    // still holds a previous local manager.
    Result<Session> via(const Node& d) {
        for (int i = 0;; ++i) {
            Result<Session> s = Session::open_via(at(gateway_), d.addr);
            if (s || i == 50 || s.error().code != Errc::closed) return s;
            e2e::sleep_ms(50);
        }
    }
    Session* application_at(const Node& d, const std::string& name) {
        Result<Session> s = Session::open_local(at(d), name);
        if (!s) {
            ADD_FAILURE() << s.error().text;
            return nullptr;
        }
        sessions_.push_back(std::make_unique<Session>(std::move(*s)));
        return sessions_.back().get();
    }
    void drop(Session* s) {
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->get() == s) {
                sessions_.erase(it);
                return;
            }
    }
    // Reads the manager's messages into the table until done() or the time is up;
    // the messages that are not the registry's are kept in others.
    bool until(Session& m, DeviceTable& t, const std::function<bool()>& done, int ms = 8000,
               std::vector<Message>* others = nullptr) {
        int64_t end = e2e::now_ms() + ms;
        while (!done()) {
            if (e2e::now_ms() > end) return false;
            Result<Message> msg = m.receive(100ms);
            if (!msg) {
                if (msg.error().code != Errc::timeout) return false;
                continue;
            }
            if (msg->tag != 91 && msg->tag != 92 && others) others->push_back(*msg);
            t.feed(*msg);
        }
        return true;
    }
    static const DeviceRow* row(const DeviceTable& t, const std::string& address, std::vector<DeviceRow>& keep) {
        keep = t.devices();
        for (const DeviceRow& r : keep)
            if (r.address == address) return &r;
        return nullptr;
    }
    bool listed(const DeviceTable& t, const Node& d) {
        std::vector<DeviceRow> keep;
        return row(t, d.addr, keep) != nullptr;
    }
    // A peer that has run the key agreement with the gateway from addr(66)
    // and told a description, nothing more: no login, the default key.
    Session* intruder() {
        Options o = at(gateway_);
        o.source = addr(66);
        Result<Session> s = Session::open(o);
        if (!s) {
            ADD_FAILURE() << s.error().text;
            return nullptr;
        }
        sessions_.push_back(std::make_unique<Session>(std::move(*s)));
        Session* p = sessions_.back().get();
        EXPECT_TRUE(p->send(93, "\"EVIL\" \"6.6\" \"os\" \"66:66\" \"evil\" \"\"").ok());
        return p;
    }
    ToolResult ovekctl(std::vector<std::string> args) {
        std::vector<std::string> full = {"-t", "5"};
        full.insert(full.end(), args.begin(), args.end());
        return run_tool(Ovekctl, full, {{"OVEK_PASSWORD", "ovek"}}, "", 30000);
    }

    std::string net_;
    Node gateway_, dev1_, dev2_;
    std::vector<std::unique_ptr<Session>> sessions_;
};

TEST_F(GatewayE2E, DevicesOfTheGatewaysFileConnectAndAreListedWithTheirApplications) {
    dev1_.udp = e2e::free_port();
    dev2_.udp = e2e::free_port();
    dev1_.addr = addr(11);
    dev2_.addr = addr(12);
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    ASSERT_NO_FATAL_FAILURE(start(dev2_, 12));
    // An application on the first device, before the device is connected: the
    // device tells the gateway when it opens the connection (205).
    Session* app = application_at(dev1_, "logger");
    ASSERT_NE(app, nullptr);
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_, &dev2_}));

    Session* m = manager_at(gateway_);
    ASSERT_NE(m, nullptr);
    DeviceTable t;
    ASSERT_TRUE(until(*m, t, [&] { return listed(t, dev1_) && listed(t, dev2_) && t.devices()[0].groups.size() == 2; }))
        << gateway_.agent->log_text();
    std::vector<DeviceRow> keep;
    const DeviceRow* r = row(t, dev1_.addr, keep);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->model, "QM-905-ZT");
    EXPECT_EQ(r->version, "1.0");  // the kernel version of the seeded boot-loader block
    EXPECT_EQ(r->hostname, "ovek-sim");
    EXPECT_FALSE(r->mac.empty());
    EXPECT_EQ(r->groups, (std::vector<std::string>{"MNGR", "logger"}));
    // The devices opened the connections (tag 1 from the gateway), the gateway accepted them.
    for (Node* d : {&dev1_, &dev2_}) {
        EXPECT_EQ(d->agent->count_log("make_client_connection: connecting to " + gateway_.addr), 1) << d->addr;
    }
    // Nothing left loopback: no refusal was needed, no target off 127/8 was made.
    EXPECT_EQ(gateway_.agent->count_log("refused"), 0) << gateway_.agent->log_text();

    // ovekctl devices sees the same table (after this manager leaves: one at a time).
    drop(m);
    ToolResult table;
    for (int i = 0; i < 20; ++i) {
        table = ovekctl({"-H", gateway_.addr, "-p", std::to_string(gateway_.tcp), "devices"});
        if (table.status == 0 || table.err.find("another local manager") == std::string::npos) break;
        e2e::sleep_ms(100);
    }
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.rfind("ADDRESS", 0), 0u) << table.out;
    EXPECT_NE(table.out.find(dev1_.addr + "  QM-905-ZT"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(dev2_.addr + "  QM-905-ZT"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("MNGR,logger"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(" :"), std::string::npos) << "a clock report in the last column\n" << table.out;
}

TEST_F(GatewayE2E, DevicesWatchPrintsTheTableAgainOnEachReport) {
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_}));
    // Runs until stopped: the tool is killed after one report period and a bit.
    ToolResult watch = run_tool(Ovekctl, {"-H", gateway_.addr, "-p", std::to_string(gateway_.tcp), "-q", "200",
                                          "devices", "--watch"},
                                {}, "", 6500);
    size_t tables = 0;
    for (size_t at = watch.out.find("-- "); at != std::string::npos; at = watch.out.find("\n-- ", at + 1)) ++tables;
    EXPECT_GE(tables, 2u) << watch.out << watch.err;
    EXPECT_NE(watch.out.find(dev1_.addr + "  QM-905-ZT"), std::string::npos) << watch.out;
    EXPECT_NE(watch.out.find(" :"), std::string::npos) << "a report arrived\n" << watch.out;
}

TEST_F(GatewayE2E, Tag90BringsADeviceThatMissedTheFirstRound) {
    dev1_.udp = e2e::free_port();
    dev1_.addr = addr(11);
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_}));
    Session* m = manager_at(gateway_);  // the first round finds nobody
    ASSERT_NE(m, nullptr);
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    DeviceTable t;
    EXPECT_FALSE(until(*m, t, [&] { return listed(t, dev1_); }, 500));
    ASSERT_TRUE(m->send_raw(*encode_frame(90, "")).ok());
    EXPECT_TRUE(until(*m, t, [&] { return listed(t, dev1_); })) << dev1_.agent->log_text();
    // A second search finds it connected: it opens nothing more.
    ASSERT_TRUE(m->send_raw(*encode_frame(90, "")).ok());
    ASSERT_TRUE(dev1_.agent->wait_idle());
    EXPECT_EQ(dev1_.agent->count_log("make_client_connection: connecting to"), 1);
}

TEST_F(GatewayE2E, AnApplicationsRoundTripThroughTheGatewayInBothDirections) {
    dev1_.udp = e2e::free_port();
    dev1_.addr = addr(11);
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_}));
    Session* m = manager_at(gateway_);
    ASSERT_NE(m, nullptr);
    DeviceTable t;
    ASSERT_TRUE(until(*m, t, [&] { return listed(t, dev1_); }));
    // The application registers while the device is connected: 205 now, 206 back.
    Session* app = application_at(dev1_, "logger");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->registered_name(), dev1_.addr + ":logger");
    ASSERT_TRUE(until(*m, t, [&] { return t.devices().size() == 1 && t.devices()[0].groups.size() == 2; }));

    const std::string app_name = dev1_.addr + ":logger", alias = gateway_.addr + ":logger";
    // The device learns the alias from 206, which may still be on its way: repeat until it arrives.
    std::vector<Message> got;
    for (int i = 0; i < 20 && got.empty(); ++i) {
        ASSERT_TRUE(app->send_to(alias, 7, "hello gateway").ok());
        until(*m, t, [&] { return !got.empty(); }, 250, &got);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag, 99);
    EXPECT_EQ(got[0].payload, app_name + " 7 hello gateway");

    ASSERT_TRUE(m->send(99, app_name + " 8 hello application").ok());
    Result<Message> back = app->receive(5000ms);
    while (back && back->tag != 8) back = app->receive(5000ms);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back->sender, alias);
    EXPECT_EQ(back->payload, "hello application");
}

TEST_F(GatewayE2E, AManagerOnTheGatewayLogsInOnADeviceAndRunsCommands) {
    dev1_.udp = e2e::free_port();
    dev1_.addr = addr(11);
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_}));
    {
        Result<Session> s = via(dev1_);
        ASSERT_TRUE(s.ok()) << s.error().text << "\n" << gateway_.agent->log_text();
        EXPECT_EQ(s->login("admin", "wrong").error().code, Errc::login_refused);
        Result<LoginResult> login = s->login("admin", "ovek");
        ASSERT_TRUE(login.ok()) << login.error().text;
        EXPECT_FALSE(login->menu.empty());
        Result<std::vector<NetInterface>> list = list_interfaces(*s);
        ASSERT_TRUE(list.ok()) << list.error().text;
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[1].name, "eth1");
    }
    // The session dropped the device's login on leaving (tag 20): a new local
    // manager cannot run the device's commands without logging in.
    ASSERT_TRUE(dev1_.agent->wait_idle());
    Result<Session> again = via(dev1_);
    ASSERT_TRUE(again.ok()) << again.error().text;
    ASSERT_TRUE(again->send(501, "").ok());
    Collect quiet;
    quiet.quiet = 500ms;
    for (const Message& msg : again->collect(quiet).messages) EXPECT_NE(msg.tag, 502) << "ran without a login";
    again->close();

    // ovekctl through the gateway, with the device's own login.
    ToolResult show;
    for (int i = 0; i < 20; ++i) {
        show = ovekctl({"--via", gateway_.addr, "-H", dev1_.addr, "-p", std::to_string(gateway_.tcp), "-u", "admin",
                        "net", "show", "1"});
        if (show.status == 0 || show.err.find("another local manager") == std::string::npos) break;
        e2e::sleep_ms(100);
    }
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out.rfind("interface 1 eth1\naddress   192.168.126.254\n", 0), 0u) << show.out;
    ToolResult refused = ovekctl({"--via", gateway_.addr, "-H", dev1_.addr, "-u", "admin", "get", "/etc/group"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("does not run through a gateway"), std::string::npos) << refused.err;
}

// An interface change makes the device close its connection (to the gateway,
// here) and apply it: through the gateway that is the registry without it.
TEST_F(GatewayE2E, ADeviceThatClosesOnAChangeEndsTheSessionThroughTheGateway) {
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_}));
    Result<Session> s = via(dev1_);
    ASSERT_TRUE(s.ok()) << s.error().text;
    ASSERT_TRUE(s->login("admin", "ovek").ok());
    Result<InterfaceSettings> now = interface_settings(*s, 1);
    ASSERT_TRUE(now.ok()) << now.error().text;
    InterfaceSettings want = *now;
    want.address = "192.168.60.10";
    Status st = set_interface(*s, want);
    EXPECT_TRUE(st.ok()) << st.error().text;
    EXPECT_FALSE(s->is_open());
    // The gateway's next round brings the device back, with the new address.
    s = via(dev1_);
    ASSERT_TRUE(s.ok()) << s.error().text;
    ASSERT_TRUE(s->login("admin", "ovek").ok());
    Result<InterfaceSettings> after = interface_settings(*s, 1);
    ASSERT_TRUE(after.ok()) << after.error().text;
    EXPECT_EQ(after->address, "192.168.60.10");
}

TEST_F(GatewayE2E, AReRegisteredManagerDoublesNoAnnouncement) {
    // The test's own socket stands for a device in the gateways file.
    Node fake;
    fake.addr = addr(20);
    int fd = udp_socket_at(fake.addr, &fake.udp);
    ASSERT_GE(fd, 0);
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&fake}));
    const std::string announcement = "\x01" + gateway_.addr + " " + std::to_string(gateway_.tcp);
    for (int round = 1; round <= 3; ++round) {
        Session* m = manager_at(gateway_);
        ASSERT_NE(m, nullptr);
        // Loopback delivers a datagram within the send: once the agent is idle it is there.
        ASSERT_TRUE(gateway_.agent->wait_idle());
        EXPECT_EQ(count_datagrams(fd, announcement), 1) << "registration " << round;
        drop(m);
        ASSERT_TRUE(gateway_.agent->wait_idle());
    }
    // Two targets (the file's and the broadcast target), made once.
    EXPECT_EQ(gateway_.agent->count_log("make_udp_client"), 2) << gateway_.agent->log_text();
    close(fd);
}

TEST_F(GatewayE2E, DatagramsThatOpenNothing) {
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_}));
    const std::string to_gateway = "\x01" + gateway_.addr + " " + std::to_string(gateway_.tcp);
    send_datagram(addr(30), dev1_, "");
    send_datagram(addr(30), dev1_, "\x07" + gateway_.addr + " " + std::to_string(gateway_.tcp));
    send_datagram(addr(30), dev1_, "\x01" + gateway_.addr);
    send_datagram(dev1_.addr, dev1_, to_gateway);  // from the device's own address
    send_datagram(addr(30), dev1_, "\x01" "192.0.2.1 7000");  // off loopback
    ASSERT_TRUE(dev1_.agent->wait_idle());
    EXPECT_EQ(dev1_.agent->count_log("make_client_connection: connecting"), 0) << dev1_.agent->log_text();
    // A request that does open one, then the same again while connected.
    send_datagram(addr(30), dev1_, to_gateway);
    Session* m = manager_at(gateway_);  // announces too: the device is asked twice more
    ASSERT_NE(m, nullptr);
    DeviceTable t;
    ASSERT_TRUE(until(*m, t, [&] { return listed(t, dev1_); }));
    send_datagram(addr(30), dev1_, to_gateway);
    ASSERT_TRUE(dev1_.agent->wait_idle());
    EXPECT_EQ(dev1_.agent->count_log("make_client_connection: connecting"), 1) << dev1_.agent->log_text();
    EXPECT_TRUE(dev1_.agent->running());
}

TEST_F(GatewayE2E, ADatagramFloodOpensABoundedNumberOfConnections) {
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    int base = dev1_.agent->settled_descriptors();
    // A listener that never accepts: every connection the device opens stays pending.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1024), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    for (int i = 0; i < 1000; ++i)
        send_datagram(addr(30), dev1_,
                      "\x01" "127." + net_ + "." + std::to_string(100 + i / 200) + "." + std::to_string(1 + i % 200) + " " + port);
    ASSERT_TRUE(dev1_.agent->wait_idle());
    int opened = dev1_.agent->count_log("make_client_connection: connecting");
    EXPECT_EQ(opened, 64);
    EXPECT_LE(dev1_.agent->settled_descriptors(), base + 64);
    EXPECT_GT(dev1_.agent->count_log("connections pending"), 0);
    close(lfd);
}

TEST_F(GatewayE2E, ARemovedDeviceLeavesTheRegistryWithItsApplications) {
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    ASSERT_NO_FATAL_FAILURE(start(dev2_, 12));
    Session* app = application_at(dev1_, "logger");
    ASSERT_NE(app, nullptr);
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_, &dev2_}));
    Session* m = manager_at(gateway_);
    ASSERT_NE(m, nullptr);
    DeviceTable t;
    ASSERT_TRUE(until(*m, t, [&] { return t.devices().size() == 2 && t.devices()[0].groups.size() == 2; }));
    drop(app);
    dev1_.agent->stop();
    ASSERT_TRUE(until(*m, t, [&] { return t.devices().size() == 1; })) << gateway_.agent->log_text();
    EXPECT_EQ(t.devices()[0].address, dev2_.addr);
    EXPECT_EQ(t.devices()[0].groups, (std::vector<std::string>{"MNGR"})) << "the application's entry went too";
    // A message to the departed application finds nobody: dropped.
    ASSERT_TRUE(m->send(99, dev1_.addr + ":logger 8 anyone").ok());
    ASSERT_TRUE(gateway_.agent->wait_idle());
    EXPECT_TRUE(gateway_.agent->running());
}

// A peer registers only names under its own address: the local manager's
// name, a device's address, that device's applications, the gateway's own
// aliases and the devices' group stay with the parties they belong to.
TEST_F(GatewayE2E, APeerCannotTakeTheNamesOfOthers) {
    dev1_.udp = e2e::free_port();
    dev1_.addr = addr(11);
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_}));
    Session* evil = intruder();
    ASSERT_NE(evil, nullptr);
    const std::string own = addr(66);
    struct Case {
        uint16_t tag;
        std::string payload;
        bool accepted;
    };
    const Case cases[] = {
        {205, "MNGR MNGR", false},
        {205, "mngr x", false},
        {205, dev1_.addr + " x", false},
        {205, dev1_.addr + ":logger logger", false},
        {205, gateway_.addr + ":logger logger", false},
        {205, own + ": x", false},
        {205, own + ":app MNGR", false},
        {206, own + ":x logger", false},  // the gateway announced no application "logger"
        {205, own + ":app app", true},
    };
    for (const Case& c : cases) ASSERT_TRUE(evil->send(c.tag, c.payload).ok());
    ASSERT_TRUE(gateway_.agent->wait_idle());
    EXPECT_EQ(gateway_.agent->count_log("refused from " + own), 8) << gateway_.agent->log_text();

    // The device comes, with its application, and is listed; the manager's name was free.
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    ASSERT_NE(application_at(dev1_, "logger"), nullptr);
    Session* m = manager_at(gateway_);
    ASSERT_NE(m, nullptr);
    DeviceTable t;
    ASSERT_TRUE(until(*m, t, [&] {
        std::vector<DeviceRow> keep_d, keep_e;
        const DeviceRow* d = row(t, dev1_.addr, keep_d);
        const DeviceRow* e = row(t, own, keep_e);
        return d && d->groups.size() == 2 && e && e->groups.size() == 2;
    })) << gateway_.agent->log_text();
    std::vector<DeviceRow> keep_d, keep_e;
    EXPECT_EQ(row(t, dev1_.addr, keep_d)->groups, (std::vector<std::string>{"MNGR", "logger"}));
    EXPECT_EQ(row(t, own, keep_e)->groups, (std::vector<std::string>{"MNGR", "app"}));
    drop(m);

    // A login through the gateway reaches the device, not the intruder.
    Result<Session> s = via(dev1_);
    ASSERT_TRUE(s.ok()) << s.error().text;
    Result<LoginResult> login = s->login("admin", "ovek");
    ASSERT_TRUE(login.ok()) << login.error().text;
    EXPECT_FALSE(login->menu.empty());
    Collect quiet;
    quiet.quiet = 300ms;
    for (const Message& msg : evil->collect(quiet).messages)
        EXPECT_EQ(msg.payload.find("ovek"), std::string::npos) << msg.tag << " " << msg.payload;
}

// The sender of a relayed message is a name its connection holds; one that
// names another party is dropped and logged.
TEST_F(GatewayE2E, ARelayedMessageCarriesItsOwnSender) {
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_}));
    Session* m = manager_at(gateway_);
    ASSERT_NE(m, nullptr);
    DeviceTable t;
    ASSERT_TRUE(until(*m, t, [&] { return listed(t, dev1_); }));
    Session* evil = intruder();
    ASSERT_NE(evil, nullptr);
    const std::string report = "MNGR 98 \"2031 01 01 00 :00\" \"1/2 3/4 5/6\"";
    for (const std::string& sender : {dev1_.addr, std::string("MNGR"), gateway_.addr + ":x", addr(66)})
        ASSERT_TRUE(evil->send_to(sender, 66, report).ok());
    std::vector<Message> got;
    until(*m, t, [] { return false; }, 1500, &got);
    std::vector<std::string> reports;
    for (const Message& msg : got)
        if (std::optional<RelayedReport> r = relayed_report(msg); r && r->payload.find("2031") != std::string::npos)
            reports.push_back(r->device);
    EXPECT_EQ(reports, (std::vector<std::string>{addr(66)})) << "only the sender's own name";
    EXPECT_EQ(gateway_.agent->count_log("a name it does not hold; dropped"), 3) << gateway_.agent->log_text();
}

// What one peer may hold is bounded, and goes when it leaves: its names,
// their groups and the manager's aliases of them. The manager hears of each
// registration in the rows of its group, not in the whole registry.
TEST_F(GatewayE2E, ARegistrationFloodIsBoundedAndFreedWhenThePeerLeaves) {
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {},
                                  {"max_names_per_peer 40", "max_groups_per_peer 10", "max_registrations_per_peer 500"}));
    Session* m = manager_at(gateway_);
    ASSERT_NE(m, nullptr);
    // An honest peer, so that the gateway has a device to list.
    Options o = at(gateway_);
    o.source = addr(67);
    Result<Session> honest = Session::open(o);
    ASSERT_TRUE(honest.ok()) << honest.error().text;
    ASSERT_TRUE(honest->send(93, "\"M\" \"V\" \"OS\" \"00:11\" \"host\" \"\"").ok());
    Session* evil = intruder();
    ASSERT_NE(evil, nullptr);
    const std::string own = addr(66);
    auto name = [&](const std::string& n, const std::string& g) { return own + ":" + n + " " + g; };
    // 20 names in one group; 30 of a group each (9 more groups fit); 30 more
    // in the first group (11 more names fit); then names until it is closed.
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(evil->queue(205, name("same" + std::to_string(k), "same")).ok());
    for (int k = 0; k < 30; ++k) ASSERT_TRUE(evil->queue(205, name("g" + std::to_string(k), "g" + std::to_string(k))).ok());
    for (int k = 20; k < 50; ++k) ASSERT_TRUE(evil->queue(205, name("same" + std::to_string(k), "same")).ok());
    for (int k = 0; k < 1000; ++k)
        if (!evil->queue(205, name("n" + std::to_string(k), "n" + std::to_string(k)))) break;  // closed on the way
    (void)evil->flush();
    ASSERT_TRUE(gateway_.agent->wait_log("sent more than 500 registrations: connection closed", 10000))
        << gateway_.agent->log_text();
    bool closed = false;
    for (int64_t end = e2e::now_ms() + 3000; !closed && e2e::now_ms() < end;) {
        Result<Message> r = evil->receive(200ms);
        closed = !r && r.error().code == Errc::closed;
    }
    EXPECT_TRUE(closed) << "the peer past its registrations is closed";
    EXPECT_EQ(gateway_.agent->count_log("has names in 10 groups already"), 21);
    EXPECT_EQ(gateway_.agent->count_log("holds 40 names already"), 19 + 500 - 80);

    // One group's rows per accepted registration (40), then, as it leaves,
    // one block per group it was in (11) and the honest peer's 93.
    Replies seen = m->collect(Collect{std::nullopt, 500ms, 10000ms});
    int ends = 0;
    for (const Message& msg : seen.messages) ends += msg.tag == 92;
    EXPECT_LE(ends, 2 + 40 + 11) << "blocks of the registry the manager got";
    std::printf("registry blocks the manager got for 1,050 registrations: %d\n", ends);
    drop(m);

    // A new manager gets the registry as it is now: the honest peer's group alone.
    Session* again = manager_at(gateway_);
    ASSERT_NE(again, nullptr);
    Replies round = again->collect(Collect{std::nullopt, 500ms, 5000ms});
    std::vector<std::string> groups;
    for (const Message& msg : round.messages)
        if (msg.tag == 92) groups.push_back(msg.payload);
    EXPECT_EQ(groups, (std::vector<std::string>{"MNGR"})) << "groups left: " << groups.size();
}
}  // namespace

// Two sites, each a gateway with a device of its own, and a third site whose
// gateway is down: devices asks them all at once, by several -H and by the
// configuration file's gateway sections, and names the dead one.
TEST_F(GatewayE2E, DevicesOfSeveralSitesWithASiteColumnAndTheUnreachableOneNamed) {
    Node gateway2;
    ASSERT_NO_FATAL_FAILURE(start(dev1_, 11));
    ASSERT_NO_FATAL_FAILURE(start(dev2_, 12));
    ASSERT_NO_FATAL_FAILURE(start(gateway_, 10, {&dev1_}));
    ASSERT_NO_FATAL_FAILURE(start(gateway2, 20, {&dev2_}));
    const std::string one = gateway_.addr + ":" + std::to_string(gateway_.tcp);
    const std::string two = gateway2.addr + ":" + std::to_string(gateway2.tcp);
    const uint16_t dead_port = e2e::free_port();
    const std::string dead = addr(30) + ":" + std::to_string(dead_port);

    char dir_template[] = "/tmp/ovek-sites-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    ASSERT_EQ(mkdir((dir + "/ovekctl").c_str(), 0700), 0);
    {
        FILE* f = std::fopen((dir + "/ovekctl/config").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "[paris]\nhost %s\nport %u\ngateway yes\n[lyon]\nhost %s\nport %u\ngateway yes\n"
                        "[dead]\nhost %s\nport %u\ngateway yes\n[a-device]\nhost %s\nport %u\n",
                     gateway_.addr.c_str(), gateway_.tcp, gateway2.addr.c_str(), gateway2.tcp, addr(30).c_str(),
                     dead_port, dev1_.addr.c_str(), dev1_.tcp);
        std::fclose(f);
    }
    const struct {
        const char* how;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string site1, site2, site_dead;
    } cases[] = {
        {"several -H", {"-H", one, "-H", two, "-H", dead, "devices"}, {}, one, two, dead},
        {"gateway sections", {"devices"}, {{"XDG_CONFIG_HOME", dir}}, "paris", "lyon", "dead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<std::string> full = {"-t", "2"};
        full.insert(full.end(), c.args.begin(), c.args.end());
        ToolResult r = run_tool(Ovekctl, full, c.env, "", 30000);
        EXPECT_EQ(r.status, 1) << "a site unreachable is a failure\n" << r.out << r.err;
        EXPECT_EQ(r.out.rfind("SITE", 0), 0u) << r.out;
        // A line per device: its site, padded to the column, then its address.
        auto row_of = [&](const std::string& site, const std::string& address) {
            // "SITE   ADDRESS   QM-905-ZT...": the words in order, blanks between them.
            auto words_then = [](const std::string& line, size_t at, const std::string& word) -> size_t {
                if (line.compare(at, word.size(), word) != 0) return std::string::npos;
                size_t end = at + word.size();
                size_t next = line.find_first_not_of(' ', end);
                return next == end || next == std::string::npos ? std::string::npos : next;
            };
            size_t pos = 0;
            while (pos < r.out.size()) {
                size_t nl = r.out.find('\n', pos);
                std::string line = r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                size_t at = words_then(line, 0, site);
                if (at != std::string::npos) at = words_then(line, at, address);
                if (at != std::string::npos && line.compare(at, 9, "QM-905-ZT") == 0) return true;
                if (nl == std::string::npos) break;
                pos = nl + 1;
            }
            return false;
        };
        EXPECT_TRUE(row_of(c.site1, dev1_.addr)) << r.out << r.err;
        EXPECT_TRUE(row_of(c.site2, dev2_.addr)) << r.out << r.err;
        EXPECT_NE(r.err.find("site " + c.site_dead + " (" + dead + "): gateway unreachable"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("a-device"), std::string::npos) << "a device section is no site\n" << r.out;
    }
    // A command for one device refuses several -H rather than picking one.
    ToolResult r = ovekctl({"-H", one, "-H", two, "-u", "admin", "hostname"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("only devices asks several gateways"), std::string::npos) << r.err;
    gateway2.agent->stop();
    std::filesystem::remove_all(dir);
}
