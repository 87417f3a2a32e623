// ovekctl rollout against real simulated devices: a canary first, a device
// whose flash fails, a model the image is not for, a failing canary that
// stops the rollout, and a rollout killed mid-wave and resumed without a
// device flashed twice.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "manager/rollout_engine.h"
#include "manager/rollout_store.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"

namespace {

using e2e_manager::run_tool;
using e2e_manager::ToolResult;
using manager::Result;
using namespace manager::rollout;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Restarts of a simulated device: each ends its command log's restart sequence with "reboot".
int restarts(const e2e::Agent& a) {
    std::string log = e2e::read_file(a.root() + "/sim/commands.log");
    int n = 0;
    for (size_t at = 0; (at = log.find("\nreboot\n", at)) != std::string::npos; ++at) ++n;
    return n;
}

class RolloutE2E : public ::testing::Test {
protected:
    static constexpr int kDevices = 4;
    void SetUp() override {
        for (int i = 0; i < kDevices; ++i) {
            ports_[i] = agents_[i].start_on_free_port();
            ASSERT_NE(ports_[i], 0);
        }
        work_ = agents_[0].dir() + "/maker";
        state_ = agents_[0].dir() + "/state";
        ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
        std::mt19937 gen(7);
        std::string kernel(100000, '\0');
        for (char& c : kernel) c = static_cast<char>(gen());
        write_file(work_ + "/kernel.bin", kernel);
        for (auto args : std::vector<std::vector<std::string>>{
                 {"block", "new", work_ + "/cfg.bin"},
                 {"block", "add", work_ + "/cfg.bin", "kernel_ver", "ip", "2.6.0.1"},
                 {"pack", "-o", image(), "--product", "QM-905", "--config", work_ + "/cfg.bin",
                  "kernel:1:" + work_ + "/kernel.bin"}}) {
            ToolResult r = run_tool(OVEKFW_BINARY, args, {}, "", 20000);
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    std::string image() const { return work_ + "/fw.img"; }
    std::string id(int i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }
    // Its boot-loader block is erased and not written again: it comes back without the new version.
    void break_flash(int i) { write_file(agents_[i].root() + "/sim/flash", "mtd4 65536 write-fails\n"); }
    std::vector<std::string> args(std::vector<std::string> more) {
        std::vector<std::string> a = {"-t", "5", "-u", "admin", "rollout", "--state", state_};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    ToolResult ovekctl(const std::vector<std::string>& a) {
        return run_tool(OVEKCTL_BINARY, a, {{"OVEK_PASSWORD", "ovek"}}, "", 120000);
    }
    // While a rollout runs beside it: nothing yet (the store being made, or
    // busy past its wait) is a look to take again, not a failure.
    std::optional<std::vector<TargetRecord>> targets_now(int64_t rollout) {
        auto s = Store::open(state_);
        if (!s) return std::nullopt;
        auto t = (*s)->targets(rollout);
        if (!t) return std::nullopt;
        return *t;
    }
    std::vector<TargetRecord> targets(int64_t rollout) {
        auto s = Store::open(state_);
        EXPECT_TRUE(s) << (s ? "" : s.error().text);
        if (!s) return {};
        auto t = (*s)->targets(rollout);
        EXPECT_TRUE(t);
        return t ? *t : std::vector<TargetRecord>{};
    }
    DeviceState state_of(int64_t rollout, int i) {
        for (const TargetRecord& t : targets(rollout))
            if (t.facts.id == id(i)) return t.state;
        ADD_FAILURE() << "no " << id(i);
        return DeviceState::pending;
    }

    e2e::Agent agents_[kDevices];
    uint16_t ports_[kDevices] = {};
    std::string work_, state_;
};

TEST_F(RolloutE2E, CanaryFailingDeviceAndSkippedModel) {
    break_flash(2);
    std::string list = work_ + "/devices";
    write_file(list, id(0) + " site=lab\n" + id(1) + "\n" + id(2) + "\n" + id(3) + " model=QM-903\n");
    ToolResult dry = ovekctl(args({image(), "--devices", list, "--canary", "1", "--wave", "2", "--dry-run"}));
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(contains(dry.out, "wave 1 (1, canary): " + id(0) + "\nwave 2 (2): " + id(1) + " " + id(2))) << dry.out;
    EXPECT_TRUE(contains(dry.out, "skipped " + id(3) + ": the image is not for model QM-903")) << dry.out;
    for (const e2e::Agent& a : agents_) EXPECT_EQ(restarts(a), 0);

    ToolResult r = ovekctl(args({image(), "--devices", list, "--canary", "1", "--wave", "2", "--success", "50%",
                                 "--max-fail", "1", "--parallel", "2", "--retries", "0"}));
    // Ran to its end with one device failed within --max-fail.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, id(0) + " succeeded: 2.6")) << r.out;
    EXPECT_TRUE(contains(r.out, id(2) + " failed: it came back with version V1.0.0.0, not the image's 2.6")) << r.out;
    EXPECT_TRUE(contains(r.out, "completed after")) << r.out;
    // The canary's wave ended before the second began.
    EXPECT_LT(r.out.find("wave 1/2 done"), r.out.find("wave 2/2 started")) << r.out;
    std::vector<TargetRecord> t = targets(1);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(state_of(1, 0), DeviceState::succeeded);
    EXPECT_EQ(state_of(1, 1), DeviceState::succeeded);
    EXPECT_EQ(state_of(1, 2), DeviceState::failed);
    EXPECT_EQ(state_of(1, 3), DeviceState::skipped);
    EXPECT_EQ(restarts(agents_[0]), 1);
    EXPECT_EQ(restarts(agents_[1]), 1);
    EXPECT_EQ(restarts(agents_[2]), 1);
    EXPECT_EQ(restarts(agents_[3]), 0);  // nothing sent to a device the image is not for
    EXPECT_EQ(agents_[3].count_log("login"), 0) << agents_[3].log_text();

    // A second rollout of the same image passes over the devices that run it.
    ToolResult again = ovekctl(args({image(), "--target", id(0), "--target", id(1), "--canary", "0"}));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.out, id(0) + " current: already runs 2.6")) << again.out;
    EXPECT_EQ(restarts(agents_[0]), 1);

    ToolResult show = ovekctl(args({"--show", "1"}));
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_TRUE(contains(show.out, "rollout 1: completed")) << show.out;
    ToolResult list_all = ovekctl(args({"--list"}));
    EXPECT_TRUE(contains(list_all.out, "completed")) << list_all.out;
    // The fleet's history: each device's version before and after.
    auto s = Store::open(state_);
    ASSERT_TRUE(s);
    auto h = (*s)->history(id(0));
    ASSERT_TRUE(h);
    std::vector<std::string> versions;
    for (const HistoryRow& row : *h)
        if (row.kind == "version") versions.push_back(row.before + ">" + row.after);
    EXPECT_EQ(versions, (std::vector<std::string>{">1.0", "1.0>2.6"}));
}

TEST_F(RolloutE2E, AFailingCanaryStopsTheRolloutBeforeAnyOtherDevice) {
    break_flash(0);
    ToolResult r = ovekctl(args({image(), "--target", id(0), "--target", id(1), "--target", id(2), "--canary", "1",
                                 "--retries", "1", "--max-fail", "2"}));
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "rollout 1 stopped: a wave did not reach its success threshold")) << r.out;
    EXPECT_TRUE(contains(r.out, id(0) + " failed (attempt 1, tried again)")) << r.out;
    EXPECT_EQ(restarts(agents_[0]), 2);  // its retry
    EXPECT_EQ(restarts(agents_[1]), 0);
    EXPECT_EQ(restarts(agents_[2]), 0);
    EXPECT_EQ(state_of(1, 1), DeviceState::pending);
    // A stopped rollout is not taken up again.
    ToolResult resume = ovekctl(args({"--resume", "1"}));
    EXPECT_EQ(resume.status, 1);
    EXPECT_TRUE(contains(resume.err, "has ended (stopped")) << resume.err;
}

TEST_F(RolloutE2E, KilledMidWaveAndResumedWithoutAnUpgradeTwice) {
    // A retry: the kill may come between the intent and the install request,
    // and then the check finds the old version and the device is flashed once, then.
    std::vector<std::string> a = args({image(), "--canary", "0", "--parallel", "1", "--retries", "1"});
    for (int i = 0; i < kDevices; ++i) {
        a.push_back("--target");
        a.push_back(id(i));
    }
    std::string out_path = work_ + "/first.out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("OVEK_PASSWORD", "ovek", 1);
        std::vector<char*> argv = {const_cast<char*>(OVEKCTL_BINARY)};
        for (std::string& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(OVEKCTL_BINARY, argv.data());
        _exit(127);
    }
    // Killed once the second device is asked to flash: one done, one in the
    // middle of its upgrade, two not started.
    bool killed = false;
    for (int64_t deadline = e2e::now_ms() + 60000; e2e::now_ms() < deadline && !killed;) {
        struct stat st;
        if (stat((state_ + "/rollouts.db").c_str(), &st) == 0) {
            std::optional<std::vector<TargetRecord>> t = targets_now(1);
            if (t && t->size() == kDevices && (*t)[1].state == DeviceState::flashing) {
                kill(pid, SIGKILL);
                killed = true;
                break;
            }
        }
        e2e::sleep_ms(5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(killed) << e2e::read_file(out_path);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(state_of(1, 0), DeviceState::succeeded);
    EXPECT_EQ(state_of(1, 1), DeviceState::flashing);

    ToolResult r = ovekctl({"-t", "5", "-u", "admin", "rollout", "--state", state_, "--resume", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_EQ(restarts(agents_[i]), 1) << id(i) << "\n" << r.out;
        EXPECT_EQ(state_of(1, i), DeviceState::succeeded) << id(i);
    }
    auto s = Store::open(state_);
    ASSERT_TRUE(s);
    auto log = (*s)->transitions(1, id(1));
    ASSERT_TRUE(log);
    // Checked by its version after the restart of the rollout, never flashed blindly.
    std::vector<std::string> want = {"active 1 attempt started", "flashing 1 install asked: /mnt/ramdisk/fw.img",
                                     "active 1 check the version"};
    ASSERT_GE(log->size(), 4u) << ::testing::PrintToString(*log);
    EXPECT_EQ(std::vector<std::string>(log->begin(), log->begin() + 3), want) << ::testing::PrintToString(*log);
}

// A rollout left with a device "flashing" whose install request may never
// have reached it (the run was killed between writing its intent and
// sending the request). The version it runs decides; when that is the old
// one, the image left where it was uploaded tells that the device never
// took the request up, and only then is it flashed (once), with no retry
// spent; without it the attempt failed on the device and counts.
TEST_F(RolloutE2E, ADeviceLeftFlashingIsFlashedOnlyWhenItsUploadWasNeverTakenUp) {
    struct Case {
        const char* what;
        bool upload_left;
        int restarts;
        DeviceState state;
        const char* reason;
    } cases[] = {
        {"the request never reached it", true, 1, DeviceState::succeeded, ""},
        {"it took the request up and came back old", false, 0, DeviceState::failed,
         "checked after a restart of the rollout: it came back with version 1.0, not the image's 2.6"},
    };
    int64_t rollout = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int dev = static_cast<int>(rollout++);  // a device of its own for each case
        auto store = Store::open(state_);
        ASSERT_TRUE(store);
        Result<ImageFacts> img = read_image(image());
        ASSERT_TRUE(img) << img.error().text;
        Policy p;
        p.canary = 0;
        p.retries = 0;
        p.max_fail = Amount{false, 1};
        DeviceFacts d;
        d.id = id(dev);
        d.address = "127.0.0.1";
        d.port = ports_[dev];
        Plan plan = make_plan({d}, {}, *img, p);
        ASSERT_EQ(plan.devices.size(), 1u);
        // What a run killed right after writing the intent leaves.
        EngineOptions o;
        auto e = Engine::create(**store, *img, plan, p, "list", "", o);
        ASSERT_TRUE(e) << e.error().text;
        ASSERT_EQ((*e)->id(), rollout);
        TargetRecord t = (*e)->targets()[0];
        t.attempts = 1;
        t.state = DeviceState::active;
        ASSERT_TRUE((*store)->set_target(rollout, t, "attempt started"));
        t.state = DeviceState::flashing;
        ASSERT_TRUE((*store)->set_target(rollout, t, "install asked: /mnt/ramdisk/fw.img"));
        e->reset();
        store->reset();
        std::string upload = agents_[dev].root() + "/mnt/ramdisk/fw.img";
        if (c.upload_left) {
            write_file(upload, e2e::read_file(image()));
        } else {
            unlink(upload.c_str());
        }
        int before = restarts(agents_[dev]);

        ToolResult r = ovekctl({"-t", "5", "-u", "admin", "rollout", "--state", state_, "--resume", std::to_string(rollout)});
        EXPECT_EQ(restarts(agents_[dev]) - before, c.restarts) << r.out << r.err;
        EXPECT_EQ(state_of(rollout, dev), c.state) << r.out << r.err;
        for (const TargetRecord& now : targets(rollout)) {
            EXPECT_EQ(now.attempts, 1u);  // the attempt that asked nothing was not counted
            EXPECT_TRUE(contains(now.reason, c.reason)) << now.reason;
        }
        if (c.upload_left) {
            EXPECT_TRUE(contains(r.out, id(dev) + " started again: checked after a restart")) << r.out;
        }
        EXPECT_EQ(e2e::read_file(upload), "") << "no image left behind on the device";
    }
}

}  // namespace

namespace {

// Devices from a gateway's registry: each found there and upgraded directly;
// a model the image is not for is skipped before anything is sent.
TEST(RolloutGatewayE2E, DevicesFromTheRegistryAndModelsItLists) {
    std::string net = "127.241." + std::to_string(getpid() % 250) + ".";
    e2e::Agent gw, d1, d2;
    uint16_t u1 = e2e::free_port(), u2 = e2e::free_port();
    uint16_t p1 = d1.start_node(net + "11", u1, {});
    uint16_t p2 = d2.start_node(net + "12", u2, {});
    ASSERT_NE(p1, 0);
    ASSERT_NE(p2, 0);
    uint16_t pg = gw.start_node(net + "10", e2e::free_port(), {{net + "11", u1}, {net + "12", u2}});
    ASSERT_NE(pg, 0);
    std::string work = gw.dir() + "/maker";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    write_file(work + "/kernel.bin", std::string(30000, 'k'));
    std::vector<std::vector<std::string>> steps = {{"block", "new", work + "/cfg.bin"},
                                                   {"block", "add", work + "/cfg.bin", "kernel_ver", "ip", "2.6.0.1"}};
    for (std::string product : {"QM-905", "QM-903"})
        steps.push_back({"pack", "-o", work + "/" + product + ".img", "--product", product, "--config", work + "/cfg.bin",
                         "kernel:1:" + work + "/kernel.bin"});
    for (const auto& a : steps) ASSERT_EQ(run_tool(OVEKFW_BINARY, a, {}, "", 20000).status, 0);
    auto rollout = [&](const std::string& image, std::vector<std::string> more) {
        std::vector<std::string> a = {"-t", "5", "-u", "admin", "--via", net + "10", "-p", std::to_string(pg), "rollout",
                                      image, "--state", work + "/state", "--device-port", net + "11=" + std::to_string(p1),
                                      "--device-port", net + "12=" + std::to_string(p2)};
        a.insert(a.end(), more.begin(), more.end());
        return run_tool(OVEKCTL_BINARY, a, {{"OVEK_PASSWORD", "ovek"}}, "", 120000);
    };
    // The simulated device calls itself QM-905-ZT: a QM-905 with a variant.
    ToolResult other = rollout(work + "/QM-903.img", {});
    EXPECT_EQ(other.status, 1) << other.out << other.err;
    EXPECT_TRUE(contains(other.out, "skipped " + net + "11:" + std::to_string(p1) + ": the image is not for model QM-905-ZT"))
        << other.out;
    EXPECT_TRUE(contains(other.err, "no device to upgrade")) << other.err;
    EXPECT_EQ(restarts(d1) + restarts(d2), 0);

    ToolResult r = rollout(work + "/QM-905.img", {"--select", "site=" + net + "10", "--select", "address=*.12"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, net + "12:" + std::to_string(p2) + " succeeded: 2.6")) << r.out;
    EXPECT_EQ(restarts(d1), 0);  // not selected
    EXPECT_EQ(restarts(d2), 1);
}

}  // namespace
