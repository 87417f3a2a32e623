// The rollout store: what it holds survives a reopen, a device's transitions
// are logged in order, the fleet's history records changes only, and a
// rollout's devices keep their waves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "manager/rollout_store.h"

using namespace manager::rollout;
using manager::Result;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/ovek-store-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { (void)!std::system(("rm -rf '" + path + "'").c_str()); }
};

TargetRecord target(const std::string& id, size_t wave) {
    TargetRecord t;
    t.facts.id = id;
    t.facts.address = id.substr(0, id.find(':'));
    t.facts.port = 7000;
    t.facts.site = "plant-a";
    t.facts.model = "QM-905-ZT";
    t.facts.groups = {"MNGR", "ops"};
    t.wave = wave;
    t.version_before = "1.0";
    return t;
}

TEST(RolloutStore, ARolloutAndItsTransitionsSurviveAReopen) {
    TempDir tmp;
    std::string dir = tmp.path + "/state/ovekctl";  // parents made too
    int64_t id = 0;
    {
        auto s = Store::open(dir);
        ASSERT_TRUE(s) << s.error().text;
        RolloutRecord r;
        r.image_path = "/img/fw.img";
        r.image_sha256 = "ab";
        r.image_size = 1048576;
        r.target_version = "2.6.0.1";
        r.products = {0x19050001, 0x19030001};
        r.source = "list";
        r.policy.canary = 2;
        r.policy.wave = Amount{true, 12.5};
        r.policy.max_fail = Amount{false, 3};
        r.policy.parallel = 32;
        r.state = "running";
        TargetRecord skipped = target("127.0.0.9:7000", static_cast<size_t>(-1));
        skipped.state = DeviceState::skipped;
        skipped.reason = "the image is not for model QM-903";
        Result<int64_t> made =
            (*s)->create(r, {2, 1}, {target("127.0.0.11:7000", 0), target("127.0.0.12:7000", 0), target("127.0.0.13:7000", 1), skipped});
        ASSERT_TRUE(made) << made.error().text;
        id = *made;
        TargetRecord t = target("127.0.0.12:7000", 0);
        t.state = DeviceState::active;
        t.attempts = 1;
        ASSERT_TRUE((*s)->set_target(id, t, "attempt started"));
        t.state = DeviceState::flashing;
        ASSERT_TRUE((*s)->set_target(id, t, "install asked"));
        ASSERT_FALSE((*s)->set_target(id, target("127.0.0.99:7000", 0)));  // not in the rollout
    }
    struct stat st;
    ASSERT_EQ(stat((dir + "/rollouts.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // the fleet's inventory is not for other users
    auto s = Store::open(dir);
    ASSERT_TRUE(s);
    Result<RolloutRecord> r = (*s)->rollout(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->products, (std::vector<uint32_t>{0x19050001, 0x19030001}));
    EXPECT_EQ(r->policy.wave, (Amount{true, 12.5}));
    EXPECT_EQ(r->policy.max_fail, (Amount{false, 3}));
    EXPECT_EQ(r->policy.canary, 2u);
    EXPECT_EQ(r->policy.parallel, 32u);
    Result<std::vector<TargetRecord>> ts = (*s)->targets(id);
    ASSERT_TRUE(ts);
    ASSERT_EQ(ts->size(), 4u);
    EXPECT_EQ((*ts)[1].state, DeviceState::flashing);
    EXPECT_EQ((*ts)[1].attempts, 1u);
    EXPECT_EQ((*ts)[1].facts.groups, (std::vector<std::string>{"MNGR", "ops"}));
    EXPECT_EQ((*ts)[2].wave, 1u);
    EXPECT_EQ((*ts)[3].wave, static_cast<size_t>(-1));
    EXPECT_EQ((*ts)[3].state, DeviceState::skipped);
    Result<std::vector<std::string>> log = (*s)->transitions(id, "127.0.0.12:7000");
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, (std::vector<std::string>{"active 1 attempt started", "flashing 1 install asked"}));
    Result<std::vector<WaveRecord>> w = (*s)->waves(id);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->size(), 2u);
    EXPECT_EQ((*w)[0].size, 2u);
    EXPECT_FALSE((*s)->rollout(id + 1));
}

TEST(RolloutStore, HistoryRecordsChangesOnly) {
    TempDir tmp;
    auto s = Store::open(tmp.path);
    ASSERT_TRUE(s);
    Store& st = **s;
    ASSERT_TRUE(st.observe("127.0.0.11:7000", "QM-905-ZT", std::string("1.0"), true, 0));
    ASSERT_TRUE(st.observe("127.0.0.11:7000", "QM-905-ZT", std::string("1.0"), true, 0));  // nothing new
    ASSERT_TRUE(st.observe("127.0.0.11:7000", "", std::nullopt, false, 4));                // gone, version kept
    ASSERT_TRUE(st.observe("127.0.0.11:7000", "QM-905-ZT", std::string("2.6"), true, 4));
    Result<std::vector<HistoryRow>> h = st.history("127.0.0.11:7000");
    ASSERT_TRUE(h);
    std::vector<std::string> rows;
    for (const HistoryRow& r : *h) rows.push_back(r.kind + " " + r.before + ">" + r.after + " " + std::to_string(r.rollout));
    EXPECT_EQ(rows, (std::vector<std::string>{"version >1.0 0", "online >1 0", "online 1>0 4", "version 1.0>2.6 4",
                                              "online 0>1 4"}));
}

}  // namespace

// ovekweb and ovekctl may open a new data folder at the same moment: each
// makes the store or finds it made, and neither fails on the other's work.
TEST(RolloutStore, ProgramsOpeningANewStoreTogetherAllSucceed) {
    for (int round = 0; round < 20; ++round) {
        TempDir tmp;
        constexpr int kOpeners = 6;
        pid_t pids[kOpeners];
        for (pid_t& pid : pids) {
            pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto s = Store::open(tmp.path + "/data");
                if (!s) std::fprintf(stderr, "%s\n", s.error().text.c_str());
                _exit(s ? 0 : 1);
            }
        }
        int failed = 0;
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
        ASSERT_EQ(failed, 0) << "round " << round;
    }
}
