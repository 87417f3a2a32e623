// Bounds and edge cases of a transfer: the pump's memory bound, repeated
// grants, uploads that bring more than announced, and what a receive does to
// the file it replaces.
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/buffer.h"
#include "files/qrftp.h"
#include "files_fixture.h"

namespace filestest {
namespace {

using core::CONN_LOGGED_IN;
using core::CONN_PROXY;
using core::CONN_REMOTE;

// Headroom for one frame: a queue just below the limit may still take one more, so it can end
// above the limit by at most this much.
constexpr size_t FRAME_MAX = 1320;

// The asker is a logged-in peer that requests files directly with 333 and 334. Its agent-side
// connection is kept as well, so that tests can measure the output queue while the peer does not
// read. Most tests then compare the received bytes or the resulting files with what was sent, and
// check that no session is left.
class Limits : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        asker_conn_ = connect(&asker_, "10.0.0.9", CONN_LOGGED_IN);
        std::filesystem::create_directories(host("/up"));
    }
    Peer asker_;
    core::Connection* asker_conn_ = nullptr;
};

TEST_F(Limits, PumpQueuesNoMoreThanTheLimitForAPeerThatDoesNotRead) {
    std::string data = random_bytes(16 << 20, 21);
    put_file("/src/big", data);
    asker_.send(333, "5 0 \"/src/big\"");
    drive();
    ASSERT_EQ(tags_and_texts(asker_.take()), std::vector<std::string>{"335 5 " + std::to_string(data.size())});

    asker_.send(336, "5");
    size_t most = 0;
    for (int second = 0; second < 5; ++second) {
        drive();
        size_t queued = core::buffer_pending(asker_conn_->out_queue);
        most = std::max(most, queued);
        EXPECT_GE(queued, files::PASS_BUDGET) << "the pump fills up to the limit";
        advance(1);
    }
    EXPECT_LE(most, files::PASS_BUDGET + FRAME_MAX);
    ASSERT_EQ(core::list_count(files::FList), 1);
    EXPECT_EQ(files::FList->data->state, files::STATE_SENDING);
    EXPECT_LT(files::FList->data->done, data.size() / 4);

    // Once the peer reads, the rest follows byte for byte, still within the bound.
    std::string received;
    for (int second = 0; second < 400 && files::FList; ++second) {
        received += chunk_data(asker_.take());
        drive();
        most = std::max(most, core::buffer_pending(asker_conn_->out_queue));
        advance(1);
    }
    // The last frames may still wait in the output queue after the session ended.
    for (int round = 0; round < 100 && received.size() < data.size(); ++round) {
        received += chunk_data(asker_.take());
        drive();
    }
    EXPECT_EQ(files::FList, nullptr);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(same_bytes(received, data));
    EXPECT_LE(most, files::PASS_BUDGET + FRAME_MAX);
}

// One run of the pump queues about one pass's budget, however fast the peer
// reads, and leaves the rest to later passes: the loop serves the other
// connections in between and does not wait while the pump is due.
TEST_F(Limits, PumpYieldsToTheLoopAfterItsBudgetPerPass) {
    std::string data = random_bytes(4 << 20, 23);
    put_file("/src/big", data);
    asker_.send(333, "6 0 \"/src/big\"");
    drive();
    asker_.take();
    asker_.send(336, "6");
    drive();
    ASSERT_NE(files::FList, nullptr);
    size_t left = files::FList->data->size - files::FList->data->done;
    std::string received;
    int runs = 0;
    for (; runs < 1000 && files::FList; ++runs) {
        // What the loop does between two runs: the peer reads, the queue is
        // written, the pump is told its connection has room.
        received += chunk_data(asker_.take());
        ASSERT_EQ(core::send_queued_data(asker_conn_), 0);
        received += chunk_data(asker_.take());
        files::pump_drained(asker_conn_);
        core::exec_timers(Now);
        EXPECT_LE(core::buffer_pending(asker_conn_->out_queue), files::PASS_BUDGET + FRAME_MAX) << "run " << runs;
        if (files::FList) {
            EXPECT_EQ(core::next_timer(Now), 0);
        }
    }
    drive();
    received += chunk_data(asker_.take());
    drive();
    received += chunk_data(asker_.take());
    EXPECT_EQ(files::FList, nullptr);
    EXPECT_TRUE(same_bytes(received, data));
    EXPECT_GE(runs, static_cast<int>(left / (files::PASS_BUDGET + FRAME_MAX)));
}

TEST_F(Limits, OwnerThatDoesNotReadItsProgressAlsoHoldsThePump) {
    Peer manager, endpoint;
    core::Connection* manager_conn = connect(&manager, "MNGR", CONN_PROXY);
    connect(&endpoint, "10.0.0.2", CONN_REMOTE);
    std::string data = random_bytes(12 << 20, 22);
    put_file("/src/big", data);
    manager.send(332, "10.0.0.2 /r big /src");
    drive();
    auto request = endpoint.take();
    ASSERT_EQ(request.size(), 1u);
    std::string n = request[0].payload.substr(0, request[0].payload.find(' '));
    endpoint.send(335, n + " " + std::to_string(data.size()));
    std::string received;
    for (int second = 0; second < 10; ++second) {
        drive();
        received += chunk_data(endpoint.take());
        EXPECT_LE(core::buffer_pending(manager_conn->out_queue), files::PASS_BUDGET + 200);
        advance(1);
    }
    EXPECT_LT(received.size(), data.size()) << "the transfer waits for the manager";
    std::vector<Frame> last;
    for (int second = 0; second < 400 && (files::FList || received.size() < data.size()); ++second) {
        auto frames = manager.take();
        if (!frames.empty()) last = frames;
        drive();
        received += chunk_data(endpoint.take());
        advance(1);
    }
    EXPECT_TRUE(same_bytes(received, data));
    drive();
    auto frames = manager.take();
    if (!frames.empty()) last = frames;
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().tag, 337);
}

TEST_F(Limits, RepeatedGrantsAndAcceptsSendTheFileOnce) {
    std::string data = random_bytes(50000, 23);
    put_file("/src/f", data);
    asker_.send(333, "6 0 \"/src/f\"");
    drive();
    asker_.take();
    // The three grants are queued before the loop runs, so the repeats arrive around the start of
    // the sending.
    for (int i = 0; i < 3; ++i) asker_.send(336, "6");
    // A flood of accepts wraps no counter into a second pump.
    for (int i = 0; i < 300; ++i) {
        asker_.send(335, "6 50000");
        // Six loop runs are spread over the 300 accepts, so these arrive at different stages of
        // the transfer and after its end.
        if (i % 50 == 0) drive();
    }
    drive();
    // A second pump would repeat data, so comparing the whole stream also shows that nothing was
    // sent twice.
    EXPECT_TRUE(same_bytes(chunk_data(asker_.take()), data));
    EXPECT_EQ(files::FList, nullptr);
}

TEST_F(Limits, UploadThatBringsMoreThanAnnouncedEndsAtTheChunkThatReachesTheSize) {
    struct Case {
        const char* name;
        std::vector<size_t> chunks;
        size_t written;
    } cases[] = {
        {"two_chunks", {600, 600, 300}, 1200},
        {"one_chunk", {1200, 300}, 1200},
        {"exact", {1000, 300}, 1000},
    };
    // Each case announces 1000 bytes. With chunks of 600, 600 and 300, the second brings the total
    // to 1200, which is past 1000: it is written whole, the session ends, and the 300 are dropped.
    // A chunk is not cut at the announced size.
    uint32_t number = 100;
    for (const Case& c : cases) {
        std::string path = std::string("/up/") + c.name;
        std::string n = std::to_string(++number);
        asker_.send(334, n + " 1000 \"" + path + "\"");
        std::string data = random_bytes(3000, number);
        size_t off = 0;
        for (size_t len : c.chunks) {
            asker_.send(339, n + " " + data.substr(off, len));
            off += len;
        }
        drive();
        EXPECT_EQ(tags_and_texts(asker_.take()), std::vector<std::string>{"335 " + n + " 1000"})
            << c.name << ": chunks after the last are dropped without reply";
        EXPECT_EQ(get_file(path), data.substr(0, c.written)) << c.name;
        EXPECT_EQ(files::FList, nullptr);
    }
}

TEST_F(Limits, ReceiveKeepsTheReplacedFilesModeAndWritesThroughLinks) {
    // With this mask a new file gets 0644. The modes 0640 and 0600 set below differ from that, so
    // they can only come from the file being replaced.
    mode_t old_mask = umask(022);
    put_file("/up/plain", "old");
    chmod(host("/up/plain").c_str(), 0640);
    put_file("/up/real", "old");
    chmod(host("/up/real").c_str(), 0600);
    ASSERT_EQ(symlink("real", host("/up/relative").c_str()), 0);
    put_file("/data/abs_target", "old");
    // An absolute link names a device path: it resolves under the device root.
    ASSERT_EQ(symlink("/data/abs_target", host("/up/absolute").c_str()), 0);

    struct Case {
        const char* path;
        const char* replaced;
        mode_t mode;
    } cases[] = {
        {"/up/plain", "/up/plain", 0640},
        {"/up/relative", "/up/real", 0600},
        {"/up/absolute", "/data/abs_target", 0644},
        {"/up/fresh", "/up/fresh", 0644},
    };
    uint32_t number = 200;
    for (const Case& c : cases) {
        std::string n = std::to_string(++number);
        // The announced size is the length of "new", so one chunk completes the upload and puts
        // the file in place.
        asker_.send(334, n + " 3 \"" + c.path + "\"");
        asker_.send(339, n + " new");
        drive();
        EXPECT_EQ(get_file(c.replaced), "new") << c.path;
        struct stat st;
        // lstat() does not follow links, so this shows that the replaced path is itself a regular
        // file.
        ASSERT_EQ(lstat(host(c.replaced).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.path;
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
    }
    struct stat st;
    ASSERT_EQ(lstat(host("/up/relative").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays";
    umask(old_mask);
}

TEST_F(Limits, FilesThatCannotBeReplacedAreRefused) {
    ASSERT_EQ(mkfifo(host("/up/fifo").c_str(), 0644), 0);
    // The link points to itself and can never be resolved to a file.
    ASSERT_EQ(symlink("loop", host("/up/loop").c_str()), 0);
    put_file("/up/readonly", "old");
    chmod(host("/up/readonly").c_str(), 0444);
    // The superuser may write to a file whatever its mode says, so the read-only case proves
    // nothing when the tests run as root.
    bool privileged = geteuid() == 0;
    struct Case {
        const char* payload;
        const char* reply;
        bool skip;
    } cases[] = {
        {"301 3 \"/up/fifo\"", "330 301 fail to open file /up/fifo", false},
        {"302 3 \"/up/loop\"", "330 302 fail to open file /up/loop", false},
        {"303 3 \"/up/readonly\"", "330 303 fail to open file /up/readonly", privileged},
    };
    for (const Case& c : cases) {
        if (c.skip) continue;
        asker_.send(334, c.payload);
        drive();
        EXPECT_EQ(tags_and_texts(asker_.take()), std::vector<std::string>{c.reply});
    }
    // Nor is a FIFO read: opening it would hold the agent.
    asker_.send(333, "304 0 \"/up/fifo\"");
    drive();
    EXPECT_EQ(tags_and_texts(asker_.take()), std::vector<std::string>{"330 304 fail to open file /up/fifo"});
    EXPECT_EQ(files::FList, nullptr);
}

}  // namespace
}  // namespace filestest
