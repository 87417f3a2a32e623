// The configuration store and the network commands in the real agent on a
// simulated device: what a first start writes and says, a hand-edited store
// kept across a restart, and an interface and the name servers changed over
// a logged-in connection.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "manager/address.h"
#include "manager/session.h"
#include "tests/e2e/agent_fixture.h"

namespace {

using namespace manager;
using namespace std::chrono_literals;

// Reads execute-only files too (the generated scripts are mode 0111).
std::string read_file(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    // A mode 0111 file cannot be opened by an ordinary owner, so the owner read bit (0400) is lent
    // for the read. When access already succeeds, as it does for root, the mode is never touched.
    bool lend = access(path.c_str(), R_OK) != 0;
    if (lend) chmod(path.c_str(), st.st_mode | 0400);
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Puts back the mode taken by stat before the change. The first-start test reads the script
    // and then expects mode 0111, so a bit left behind would fail it.
    if (lend) chmod(path.c_str(), st.st_mode & 07777);
    return s;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

std::string data_file(const std::string& name) { return read_file(std::string(DEVCONF_TEST_DATA) + "/" + name); }

// Permission bits only. A failed stat gives ~0u, which no value masked with 07777 can equal, so a
// missing file fails a mode comparison.
unsigned mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// Counts newline characters, so an unterminated last line is left out: "a\nb" gives 1.
size_t line_count(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

const char* const CreateDefault = "OvekAgent.exe will create default /etc/ovekagent.conf at /etc.\n";
const char* const ApplyNetworking =
    "Please apply networking on PC if you need OvekAgent.exe to control you current network configuration.\n";

class DevconfE2E : public ::testing::Test {
protected:
    // Picked once per test and kept, so a restarted agent listens on the port that logged_in
    // connects to.
    void SetUp() override { port_ = e2e::free_port(); }
    // The agent listens before its modules start; a served login shows that
    // the start-up, store included, is over.
    void start() {
        ASSERT_TRUE(agent_.start({"-p", std::to_string(port_)}, port_));
        Result<Session> s = logged_in();
        ASSERT_TRUE(s.ok()) << s.error().text << "\n" << agent_.log_text();
    }
    // The old process must be gone first, because the agent object refuses to spawn while one is
    // running. The device folder stays, so the new run finds the files the last one left.
    void restart() {
        ASSERT_TRUE(agent_.stop().has_value());
        start();
    }
    std::string dev(const std::string& device_path) const { return agent_.root() + device_path; }

    Result<Session> logged_in() {
        Options o;
        o.port = port_;
        o.source = ipv4_text(random_loopback_source());
        Result<Session> s = Session::open(o);
        if (!s) return s;
        // A failed login hands its error on as the result, so callers need one check for both
        // steps.
        if (Result<LoginResult> l = s->login("admin", "ovek"); !l) return l.error();
        return s;
    }
    // The replies of one request under the given tags (the periodic clock
    // report may come in between), collected until the closing tag.
    std::vector<Message> ask(Session& s, uint16_t tag, const std::string& payload, uint16_t closing,
                             std::set<uint16_t> tags) {
        // Collecting also ends on silence or at the overall limit, so the result can be short or
        // empty; callers assert its size before indexing. The closing message is returned only if
        // its tag is in tags too.
        Collect how;
        how.until_tag = closing;
        how.quiet = 1500ms;
        how.limit = 5000ms;
        Replies r = s.command(tag, payload, how);
        std::vector<Message> out;
        for (Message& m : r.messages)
            if (tags.count(m.tag)) out.push_back(std::move(m));
        return out;
    }

    e2e::Agent agent_;
    uint16_t port_ = 0;
};

TEST_F(DevconfE2E, FirstStartWritesTheStoreAndTheBootFiles) {
    start();
    EXPECT_NE(agent_.log_text().find("cannot parse file [/etc/ovekagent.conf]."), std::string::npos);
    std::string out = agent_.stdout_text();
    size_t a = out.find(CreateDefault), b = out.find(ApplyNetworking);
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    EXPECT_LT(a, b);

    std::string conf = read_file(dev("/etc/ovekagent.conf"));
    EXPECT_EQ(conf.rfind("\n#####Do not modify this config file, automake by OvekAgent.exe#######\n", 0), 0u);
    EXPECT_NE(conf.find("\n[/dev/ttym15]\nspeed                          = 9600\n"), std::string::npos);
    // The start-up capture put the simulated interface's address in the store.
    EXPECT_NE(conf.find("\n[eth0]\nipaddress                      = 192.168.127.254\n"), std::string::npos);
    EXPECT_EQ(line_count(read_file(dev("/etc/ovekagent.rc"))), 184u);
    EXPECT_EQ(mode_of(dev("/etc/ovekagent.rc")), 0111u);
    // rc.local starts this agent, by its binary's real path and its settings folder.
    std::string program = std::filesystem::canonical(e2e::Agent::binary()).string();
    std::string settings = std::filesystem::canonical(agent_.conf_dir()).string();
    std::string rc_local = data_file("rc.local");
    const std::string test = "[ -f /home/OVEK/OvekAgent.exe ]", run = "/home/OVEK/OvekAgent.exe &\n";
    rc_local.replace(rc_local.find(test), test.size(), "[ -f " + program + " ]");
    rc_local.replace(rc_local.rfind(run), run.size(), program + " -c " + settings + " &\n");
    EXPECT_EQ(read_file(dev("/etc/rc.d/rc.local")), rc_local);
    EXPECT_EQ(mode_of(dev("/etc/rc.d/rc.local")), 0111u);

    restart();
    EXPECT_EQ(agent_.stdout_text().find(CreateDefault), std::string::npos);
    EXPECT_EQ(read_file(dev("/etc/ovekagent.conf")), conf);
}

TEST_F(DevconfE2E, HandEditedStoreSurvivesARestart) {
    start();
    ASSERT_TRUE(agent_.stop().has_value());
    // A stray line among the settings must not cost the whole store.
    write_file(dev("/etc/ovekagent.conf"), data_file("hand_edited.conf"));
    start();
    EXPECT_EQ(agent_.stdout_text().find(CreateDefault), std::string::npos);
    std::string conf = read_file(dev("/etc/ovekagent.conf"));
    EXPECT_NE(conf.find("speed                          = 115200\n"), std::string::npos);
    EXPECT_EQ(conf.find("this line is not a setting"), std::string::npos);
    // The simulated device keeps its own host name: the store takes it at start.
    EXPECT_NE(conf.find("\n[system]\nhostname                       = ovek-sim\n"), std::string::npos);
    EXPECT_NE(read_file(dev("/etc/ovekagent.rc")).find("\thostname \"ovek-sim\"\n"), std::string::npos);
}

TEST_F(DevconfE2E, ChangeAnInterfaceAndTheNameServers) {
    start();
    Result<Session> s = logged_in();
    ASSERT_TRUE(s.ok()) << s.error().text << "\n" << agent_.log_text();

    std::vector<Message> names = ask(*s, 501, "", 503, {502, 503});
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].payload, "0 \"eth0\"");
    EXPECT_EQ(names[1].payload, "1 \"eth1\"");
    // The closing 503 carries 1 with two interfaces listed, which equals the last index and not
    // the count.
    EXPECT_EQ(names[2].payload, "1");

    std::vector<Message> before = ask(*s, 504, "1", 505, {505});
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].payload.rfind("1 \"eth1\" \"192.168.126.254\" \"255.255.255.0\" ", 0), 0u)
        << before[0].payload;

    // 506 ends the connection without an answer.
    ASSERT_TRUE(s->send(506, "1 \"eth1\" \"10.1.2.3\" \"255.255.0.0\" \"10.1.0.1\" 0").ok());
    // Reads until the connection ends. Other messages may still arrive and are passed over, but a
    // 505 would be an answer, and a timeout fails the check because its code is not closed.
    for (;;) {
        Result<Message> m = s->receive(5000ms);
        if (!m) {
            EXPECT_EQ(m.error().code, Errc::closed) << m.error().text;
            break;
        }
        EXPECT_NE(m->tag, 505);
    }

    Result<Session> again = logged_in();
    ASSERT_TRUE(again.ok()) << again.error().text;
    std::vector<Message> after = ask(*again, 504, "1", 505, {505});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].payload, "1 \"eth1\" \"10.1.2.3\" \"255.255.0.0\" \"10.1.0.1\" 0");
    EXPECT_NE(read_file(dev("/etc/ovekagent.conf")).find("\n[eth1]\nipaddress                      = 10.1.2.3\n"),
              std::string::npos);
    EXPECT_NE(read_file(dev("/etc/ovekagent.rc")).find("\t\t\tifconfig eth1 \"10.1.2.3\" netmask \"255.255.0.0\"\n"),
              std::string::npos);
    // The simulated device logs the commands run on it, so this shows that the script was executed
    // for eth1 as well as rewritten.
    std::string log = read_file(dev("/sim/commands.log"));
    EXPECT_NE(log.find("/etc/ovekagent.rc network eth1\n"), std::string::npos) << log;

    // Five servers are refused, two are written and reported.
    std::vector<Message> refused = ask(*again, 512, "\"\" \"1.1.1.1 1.1.1.2 1.1.1.3 1.1.1.4 1.1.1.5\"", 100, {100});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].payload, "Do not receive more that 4 dns");
    ASSERT_TRUE(again->send(512, "\"\" \"10.0.0.53 10.0.1.53\"").ok());
    std::vector<Message> dns = ask(*again, 510, "", 511, {511});
    ASSERT_EQ(dns.size(), 1u);
    // Each server is followed by a space, the last one included. The 510 goes out on the same
    // connection right after the 512, so it also relies on requests being handled in order.
    EXPECT_EQ(dns[0].payload, "\"\" \"10.0.0.53 10.0.1.53 \"");
    EXPECT_EQ(read_file(dev("/etc/resolv.conf")),
              "#This dns file had been fixed by OvekAgent.exe\n\t\t   #See resolver(5)\n"
              "nameserver 10.0.0.53\nnameserver 10.0.1.53\n");
}

}  // namespace

// Timeouts run on a clock that setting the device's clock does not move: a
// jump of decades either way neither closes an unidentified connection at
// once nor keeps it open past its login timeout.
TEST_F(DevconfE2E, SettingTheClockMovesNoLoginTimeout) {
    agent_.settings({"login_timeout 4"});
    start();
    Result<Session> m = logged_in();
    ASSERT_TRUE(m.ok()) << m.error().text;
    for (const char* when : {"2049 6 1 12 0 0", "1999 6 1 12 0 0"}) {
        SCOPED_TRACE(when);
        e2e::Client idle;
        ASSERT_TRUE(idle.connect(port_));
        int64_t connected = e2e::now_ms();
        ASSERT_TRUE(m->send(432, when).ok());
        EXPECT_TRUE(idle.quiet_for(2500)) << "closed long before its timeout";
        // An idle agent looks at the ages when it wakes, at the latest 5 s on.
        e2e::Frame f;
        ASSERT_EQ(idle.read_frame(f, 15000), e2e::Client::Read::frame) << "not closed after its timeout";
        EXPECT_EQ(f.payload, "Idle timeout 4");
        EXPECT_GE(e2e::now_ms() - connected, 4000);
        EXPECT_TRUE(idle.closed_within(3000));
    }
    // The clock did move.
    EXPECT_NE(read_file(dev("/sim/clock_offset")), "");
}
