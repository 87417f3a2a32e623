// Every way a transfer is refused or ends early, and what each end is told.
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/loop.h"
#include "files/qrftp.h"
#include "platform/platform.h"
#include "files_fixture.h"

namespace filestest {
namespace {

using core::CONN_LOGGED_IN;
using core::CONN_PROXY;
using core::CONN_REMOTE;

// The text starts with a space because the tests append it straight after the session number, as
// in "330 70" followed by this.
const std::string WRITE_FAILED = " fail to write file, please check if the disk space or the network connection";

// Counts the sessions of the whole process, whichever connection they belong to.
int session_count() { return core::list_count(files::FList); }

// Three peers play the parties of a transfer. The manager asks the agent to fetch (331), send
// (332) or upload to targets (122) and hears about failures as 100 texts. The endpoint is the
// other device of such a transfer, and the asker requests files directly with 333 and 334. Tests
// break a transfer at some point, then check what each party was told, that the session list is as
// expected and that the directories hold no partial file.
class Failure : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        connect(&manager_, "MNGR", CONN_PROXY);
        connect(&endpoint_, "10.0.0.2", CONN_REMOTE);
        connect(&asker_, "10.0.0.9", CONN_LOGGED_IN);
        // The 5000 bytes of /src/f are the size that later replies announce. The empty file and
        // the subdirectory serve the refusal cases, while /dst and /up start empty so that a
        // leftover temporary file is easy to see.
        put_file("/src/f", random_bytes(5000, 3));
        put_file("/src/empty", "");
        std::filesystem::create_directories(host("/src/sub"));
        std::filesystem::create_directories(host("/dst"));
        std::filesystem::create_directories(host("/up"));
    }

    // The session number the manager's request was given, from the endpoint's copy.
    std::string requested_number() {
        // This takes the frames away from the endpoint, so call it once after a request and before
        // reading anything else there. It expects a single frame, whose payload begins with the
        // number up to the first space.
        auto frames = endpoint_.take();
        EXPECT_EQ(frames.size(), 1u);
        if (frames.empty()) return "";
        return frames[0].payload.substr(0, frames[0].payload.find(' '));
    }

    Peer manager_, endpoint_, asker_;
};

TEST_F(Failure, ManagerRequestsThatMakeNoSession) {
    const std::string long_name(300, 'x');
    struct Case {
        uint16_t tag;
        std::string payload;
        std::vector<std::string> to_manager;
    } cases[] = {
        {331, "nobody /r f /dst", {"100 nobody device is out"}},
        {332, "10.0.0.2 /r missing /src", {"100 10.0.0.2 fail to open file /src/missing"}},
        {332, "10.0.0.2 /r empty /src", {"100 10.0.0.2 empty file /src/empty"}},
        {332, "10.0.0.2 /r sub /src", {"100 10.0.0.2 fail to open file /src/sub"}},
        {331, "10.0.0.2 /r f /nodir", {"100 10.0.0.2 fail to open file /nodir/f"}},
        {332, "10.0.0.2 /r f /" + long_name, {"100 10.0.0.2 fail to open file /" + long_name + "/f"}},
        {332, "10.0.0.2 /" + long_name + " f /src", {"100 10.0.0.2 fail to open file /" + long_name + "/f"}},
        {122, "/r missing /src label", {"100 \"FTP Failed!\" fail to open file, file=/src/missing"}},
        {122, "/r empty /src label", {"100 \"FTP Failed!\" empty file, file=/src/empty"}},
        {122, "/r f /src " + long_name, {"100 \"FTP Failed!\" out of memory, file=/src/f"}},
        // Too few arguments: ignored without reply.
        {331, "10.0.0.2 /r f", {}},
        {332, "10.0.0.2 /r f", {}},
        {122, "/r f /src", {}},
        {122, "/r f /src label extra", {}},
    };
    // A refused request must leave no trace: the endpoint hears nothing and no session stays in
    // the list. The two long-path cases for 332 differ in which path is too long, and the error
    // names that one, the local path first and the endpoint's path second.
    for (const Case& c : cases) {
        manager_.send(c.tag, c.payload);
        drive();
        EXPECT_EQ(tags_and_texts(manager_.take()), c.to_manager) << c.tag << " " << c.payload;
        EXPECT_TRUE(endpoint_.take().empty()) << c.payload;
        EXPECT_EQ(session_count(), 0) << c.payload;
    }
}

TEST_F(Failure, DirectRequestsThatMakeNoSession) {
    const std::string long_name(300, 'y');
    struct Case {
        uint16_t tag;
        std::string payload;
        std::vector<std::string> to_asker;
    } cases[] = {
        {333, "50 0 \"/src/empty\"", {"330 50 empty file /src/empty"}},
        {333, "51 0 \"\\src\\missing\"", {"330 51 fail to open file /src/missing"}},
        {333, "52 0 \"/src/sub\"", {"330 52 fail to open file /src/sub"}},
        {334, "53 10 \"/nodir/x\"", {"330 53 fail to open file /nodir/x"}},
        {334, "54 10 \"/src/sub\"", {"330 54 fail to open file /src/sub"}},
        {333, "55 0 \"/" + long_name + "\"", {"330 55 fail to open file /" + long_name}},
        {333, "56 0", {}},
        {334, "57 10", {}},
    };
    // The asker picks the number itself, and a refusal repeats it so the asker can match it to its
    // request. Paths appear in the reply with slashes, even where the request used backslashes.
    for (const Case& c : cases) {
        asker_.send(c.tag, c.payload);
        drive();
        EXPECT_EQ(tags_and_texts(asker_.take()), c.to_asker) << c.payload;
        EXPECT_EQ(session_count(), 0) << c.payload;
    }
}

TEST_F(Failure, MessagesAboutAnotherSessionOrFromAnotherConnectionAreDropped) {
    asker_.send(334, "60 5000 \"/up/f\"");
    drive();
    // The answer shows that the upload was accepted, so the messages below meet a live session
    // numbered 60.
    ASSERT_EQ(tags_and_texts(asker_.take()), std::vector<std::string>{"335 60 5000"});
    Peer other;
    connect(&other, "10.0.0.7", CONN_LOGGED_IN);

    asker_.send(339, "nonumber");
    asker_.send(339, "61 data for no session");
    // The number is right but the connection is not; a session is found by both, so this data must
    // not reach the file.
    other.send(339, "60 data from a stranger");
    other.send(335, "60 5000");
    other.send(336, "60");
    asker_.send(335, "60");  // too few arguments
    asker_.send(336, "");
    drive();

    // Of the seven messages one gets an answer: the chunk without a separate number, whose text is
    // repeated in the reply.
    EXPECT_EQ(tags_and_texts(asker_.take()), std::vector<std::string>{"330 nonumber null key"});
    EXPECT_TRUE(other.take().empty());
    ASSERT_EQ(session_count(), 1);
    // Nothing was counted as received and the session still waits for its first chunk, so none of
    // the messages touched it.
    EXPECT_EQ(files::FList->data->done, 0u);
    EXPECT_EQ(files::FList->data->state, files::STATE_WAITING);

    // A failure report from a stranger does not end the session; it reaches the manager.
    other.send(330, "60 not yours");
    drive();
    EXPECT_EQ(session_count(), 1);
    // The session number is removed before the text is passed on.
    EXPECT_EQ(tags_and_texts(manager_.take()), std::vector<std::string>{"100 not yours"});

    // Five chunks of 1000 bytes make up the announced 5000, so the session completes and proves
    // that it outlived the stray messages.
    for (int i = 0; i < 5; ++i) asker_.send(339, "60 " + std::string(1000, 'z'));
    drive();
    EXPECT_EQ(get_file("/up/f"), std::string(5000, 'z'));
}

TEST_F(Failure, EmptyChunkIsAWriteFailureAndLeavesTheOldFile) {
    put_file("/up/f", "old");
    asker_.send(334, "70 10 \"/up/f\"");
    // The payload has a number and a separator but no data after it.
    asker_.send(339, "70 ");
    drive();
    EXPECT_EQ(tags_and_texts(asker_.take()), (std::vector<std::string>{"335 70 10", "330 70" + WRITE_FAILED}));
    EXPECT_EQ(session_count(), 0);
    // Received data goes to a temporary file first, so a failed upload leaves the old content
    // alone, and the listing below shows that the temporary file is gone as well.
    EXPECT_EQ(get_file("/up/f"), "old");
    EXPECT_EQ(dir_names("/up"), std::vector<std::string>{"f"});
}

TEST_F(Failure, DiskFullIsAWriteFailureAndTheOwnerHearsNothing) {
    // A file size limit on this test process makes the device's writes fail
    // as a full disk would.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Without this the first write past the limit would kill the process with SIGXFSZ; with the
    // signal ignored, the write fails and the agent can report it.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Just the soft limit is lowered, so it can be raised again without privileges. Twelve chunks
    // of 1300 bytes are 15600 and still fit; the thirteenth would reach 16900.
    small.rlim_cur = 16384;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    manager_.send(331, "10.0.0.2 /r g /dst");
    drive();
    std::string n = requested_number();
    endpoint_.send(335, n + " 100000");
    drive();
    endpoint_.take();
    std::string data = random_bytes(100000, 4);
    // The 77 chunks are all sent before the loop runs, so many of them arrive after the write has
    // failed and the session is gone. They must not cause further reports.
    for (size_t off = 0; off < data.size(); off += 1300) endpoint_.send(339, n + " " + data.substr(off, 1300));
    drive();

    // The limit covers the whole test process, so it is lifted before the results are checked.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(tags_and_texts(endpoint_.take()), std::vector<std::string>{"330 " + n + WRITE_FAILED})
        << "one failure report, later chunks are dropped";
    auto to_manager = manager_.take();
    // The owner may see progress messages, but no 100 text about the failure: that report goes to
    // the sending end.
    for (const Frame& f : to_manager) EXPECT_EQ(f.tag, 331) << "only progress before the failure: " << f.payload;
    EXPECT_EQ(session_count(), 0);
    EXPECT_TRUE(dir_names("/dst").empty()) << "the partial file is deleted";
}

TEST_F(Failure, FileThatShrinksEndsTheSendSilently) {
    asker_.send(333, "72 0 \"/src/f\"");
    drive();
    ASSERT_EQ(tags_and_texts(asker_.take()), std::vector<std::string>{"335 72 5000"});
    // The file is cut after its size was announced and before the grant, so the pump reaches the
    // end of the file 3000 bytes early.
    ASSERT_EQ(truncate(host("/src/f").c_str(), 2000), 0);
    asker_.send(336, "72");
    drive();
    std::vector<Frame> others;
    EXPECT_EQ(chunk_data(asker_.take(), &others).size(), 2000u);
    // No 330 follows the 2000 bytes; the session just disappears from the list.
    EXPECT_TRUE(others.empty());
    EXPECT_EQ(session_count(), 0);
}

TEST_F(Failure, EndpointFailureDuringFetchReachesTheManagerAndKeepsTheOldFile) {
    put_file("/dst/f", "old content");
    manager_.send(331, "10.0.0.2 /r f /dst");
    drive();
    std::string n = requested_number();
    endpoint_.send(335, n + " 5000");
    drive();
    EXPECT_EQ(tags_and_texts(endpoint_.take()), std::vector<std::string>{"336 " + n});
    endpoint_.send(339, n + " " + random_bytes(1000, 8));
    drive();
    endpoint_.send(330, n + " disk on fire /r/f");
    drive();

    // The progress line shows 1000 of 5000 bytes after the single chunk. The endpoint's failure
    // text follows as a 100 message, with the session number removed.
    EXPECT_EQ(tags_and_texts(manager_.take()),
              (std::vector<std::string>{"331 10.0.0.2 " + n + " 4 5000 1000 \"/dst/f\"", "100 disk on fire /r/f"}));
    EXPECT_EQ(session_count(), 0);
    EXPECT_EQ(get_file("/dst/f"), "old content");
    EXPECT_EQ(dir_names("/dst"), std::vector<std::string>{"f"});
}

TEST_F(Failure, FailureReportForNoSessionGoesToTheManagerUnlessItSaysThereIsNone) {
    struct Case {
        std::string payload;
        std::vector<std::string> to_manager;
    } cases[] = {
        {"999 something broke", {"100 something broke"}},
        {"999   spaced   text", {"100 spaced   text"}},
        {"999 no such file transfer session", {}},
        {"999", {"100 "}},
        {"", {}},
    };
    // The number and the spaces after it are stripped, but spaces inside the text are kept. A
    // number alone gives an empty text, an empty payload gives nothing, and the "no such file
    // transfer session" answer is swallowed.
    for (const Case& c : cases) {
        endpoint_.send(330, c.payload);
        drive();
        EXPECT_EQ(tags_and_texts(manager_.take()), c.to_manager) << c.payload;
    }
}

TEST_F(Failure, PeerThatClosesEndsItsSessionsSilentlyAndTheOldFileStays) {
    put_file("/up/f", "old");
    asker_.send(334, "73 5000 \"/up/f\"");
    asker_.send(339, "73 " + std::string(1000, 'n'));
    manager_.send(332, "10.0.0.2 /r f /src");
    drive();
    // One session receives from the asker, the other is owned by the manager and sends to the
    // endpoint, so both directions are open when the peers go away.
    ASSERT_EQ(session_count(), 2);
    hang_up(&asker_);
    hang_up(&endpoint_);
    drive();
    EXPECT_EQ(session_count(), 0);
    // The manager is still connected and owns the second session, yet it is not told that the
    // endpoint left.
    EXPECT_TRUE(manager_.take().empty());
    EXPECT_EQ(get_file("/up/f"), "old");
    EXPECT_EQ(dir_names("/up"), std::vector<std::string>{"f"});
}

TEST_F(Failure, OwnerThatClosesCancelsItsSessionsAtThePeers) {
    manager_.send(331, "10.0.0.2 /r f /dst");
    drive();
    std::string n = requested_number();
    // Here the owner leaves and not the peer. The peer is still there, so it is told with a 330
    // that names the device path, and the partial file is removed.
    hang_up(&manager_);
    drive();
    EXPECT_EQ(tags_and_texts(endpoint_.take()), std::vector<std::string>{"330 " + n + " transfer cancelled /dst/f"});
    EXPECT_EQ(session_count(), 0);
    EXPECT_TRUE(dir_names("/dst").empty());
}

TEST_F(Failure, TargetThatClosesBeforeTheUploadStartsIsForgotten) {
    Peer target;
    connect(&target, "10.0.0.3", CONN_REMOTE);
    // This names a target for an upload that has not been requested yet; the agent has to forget
    // it when the connection closes.
    manager_.send(121, "10.0.0.3");
    drive();
    hang_up(&target);
    drive();
    manager_.send(122, "/r f /src label");
    drive();
    ASSERT_EQ(session_count(), 1);
    // The upload still makes a session, but with an empty peer list. A closed connection left
    // among the targets would turn up here.
    EXPECT_EQ(files::FList->data->peers, nullptr);
}

TEST_F(Failure, ShutdownDeletesPartialFilesAndKeepsOldOnes) {
    put_file("/up/f", "old");
    asker_.send(334, "74 5000 \"/up/f\"");
    asker_.send(339, "74 " + std::string(1000, 'n'));
    asker_.send(334, "75 5000 \"/up/new\"");
    asker_.send(339, "75 " + std::string(1000, 'n'));
    drive();
    ASSERT_EQ(session_count(), 2);
    // Shutdown is run directly while one upload replaces a file and another creates one. Neither
    // is complete, so /up/new must not appear and /up/f keeps its old content.
    files::qrftp_release();
    EXPECT_EQ(session_count(), 0);
    EXPECT_EQ(dir_names("/up"), std::vector<std::string>{"f"});
    EXPECT_EQ(get_file("/up/f"), "old");
}

TEST_F(Failure, WaitingAndStalledSessionsTimeOut) {
    // The check runs every 60 seconds from start-up; a session goes once it
    // has had no progress for 60 seconds.
    advance(30);
    // These four sessions start at second 30, one for each way a session can wait: two uploads, a
    // fetch whose endpoint has not answered, and an upload without targets.
    asker_.send(334, "80 5000 \"/up/slow\"");
    asker_.send(334, "81 5000 \"/up/moving\"");
    manager_.send(331, "10.0.0.2 /r f /dst");
    manager_.send(122, "/r f /src \"no targets\"");
    drive();
    std::string n = requested_number();
    asker_.take();
    ASSERT_EQ(session_count(), 4);

    advance(30);  // first check: every session is 30 seconds old
    // A chunk counts as progress, so session 81 gets a fresh start at second 60 while the others
    // keep their age from second 30.
    asker_.send(339, "81 " + std::string(100, 'm'));
    drive();
    EXPECT_EQ(session_count(), 4);

    advance(60);  // second check: 90 seconds without progress, except the moving one (60 - 0)
    asker_.send(339, "81 " + std::string(100, 'm'));
    drive();
    EXPECT_EQ(session_count(), 1);
    EXPECT_EQ(files::FList->data->session_id, 81u);
    // The party on the far end gets a 330 under its session number. The manager gets a 100 text
    // for both sessions it owns, including the one that had no peer.
    EXPECT_EQ(tags_and_texts(asker_.take()), std::vector<std::string>{"330 80 transfer timed out /up/slow"});
    EXPECT_EQ(tags_and_texts(endpoint_.take()), std::vector<std::string>{"330 " + n + " transfer timed out /dst/f"});
    EXPECT_EQ(tags_and_texts(manager_.take()),
              (std::vector<std::string>{"100 \"FTP Failed!\" transfer timed out, file=/dst/f",
                                        "100 \"FTP Failed!\" transfer timed out, file=/src/f"}));
    // rfind with position 0 tests for a prefix. Session 81 is still receiving, so its own
    // temporary file, named after the target with a dot in front, may remain.
    for (const std::string& name : dir_names("/up"))
        EXPECT_EQ(name.rfind(".moving.", 0), 0u) << "partial files of removed sessions are deleted: " << name;
}

// The idle timeout runs on the loop's clock, which setting the device's clock
// does not move: a jump of a decade ahead does not end a fresh session, and
// one back does not keep a stalled one.
TEST_F(Failure, ClockJumpsNeitherEndNorKeepAnIdleSession) {
    std::filesystem::create_directories(host("/sim"));  // where the simulated clock keeps its offset
    advance(30);
    asker_.send(334, "80 5000 \"/up/slow\"");
    drive();
    asker_.take();
    ASSERT_EQ(session_count(), 1);
    constexpr time_t decade = time_t{10} * 365 * 86400;
    ASSERT_EQ(platform::set_wall_time(platform::wall_time() + decade), 0);
    advance(30);  // the check is due; the session is 30 seconds old
    core::loop_pass(nullptr, 0);
    EXPECT_EQ(session_count(), 1) << "the jump ahead ended a fresh session";
    ASSERT_EQ(platform::set_wall_time(platform::wall_time() - 2 * decade), 0);
    advance(60);  // the next check: 90 seconds without progress
    core::loop_pass(nullptr, 0);
    EXPECT_EQ(session_count(), 0) << "the jump back kept a stalled session";
    EXPECT_EQ(tags_and_texts(asker_.take()), std::vector<std::string>{"330 80 transfer timed out /up/slow"});
}

TEST_F(Failure, DirectRequestsNeedALoginOrALocalParty) {
    struct Case {
        uint8_t conn_class;
        bool admitted;
    } cases[] = {{CONN_REMOTE, false}, {CONN_LOGGED_IN, true}, {CONN_PROXY, true}};
    int k = 0;
    for (const Case& c : cases) {
        Peer p;
        std::string name = "10.1.0." + std::to_string(++k);
        // The proxy round needs a name of its own because SetUp already registered "MNGR"; the
        // other rounds get numbered addresses.
        connect(&p, c.conn_class == CONN_PROXY ? "MNGR2" : name.c_str(), c.conn_class);
        p.send(333, "90 0 \"/src/f\"");
        p.send(334, "91 10 \"/up/gate\"");
        drive();
        auto frames = p.take();
        if (c.admitted) {
            EXPECT_EQ(tags_and_texts(frames), (std::vector<std::string>{"335 90 5000", "335 91 10"}));
            EXPECT_EQ(session_count(), 2);
        } else {
            EXPECT_TRUE(frames.empty()) << "a bare secure channel reads and writes no files";
            EXPECT_EQ(session_count(), 0);
        }
        // Admitted rounds leave two sessions open, so they are dropped here and the next round
        // starts from an empty list with the same numbers.
        files::qrftp_release();
    }
}

}  // namespace
}  // namespace filestest

namespace filestest {
namespace {

// What a crash in the middle of a receive leaves is removed at the next start,
// and nothing else: only names of this module's temporary files are taken.
TEST_F(Failure, StartRemovesTheTemporaryFilesACrashLeft) {
    // The journal of open receives sits in /etc on the device, so that directory is made first.
    std::filesystem::create_directories(host("/etc"));
    asker_.send(334, "77 5000 \"/up/f\"");
    asker_.send(339, "77 " + std::string(1000, 'n'));
    drive();
    std::vector<std::string> names = dir_names("/up");
    ASSERT_EQ(names.size(), 1u);
    const std::string temp = "/up/" + names[0];
    std::string journal = get_file("/etc/.ovekagent.receiving");
    // The journal holds the device path of the temporary file, one path to a line.
    EXPECT_EQ(journal, temp + "\n");

    // As if the agent had died here: the journal and the files stay; another start runs.
    put_file("/up/keep", "k");
    put_file("/up/.g.xyz", "not ours");
    // Three lines are added that must not be acted on: an ordinary file, a dot file whose ending
    // is shorter than that of a temporary name, and a path that climbs with "..".
    put_file("/etc/.ovekagent.receiving", journal + "/up/keep\n/up/.g.xyz\n/../../etc/.x.abcdef\n");
    // The result counts deleted files, so 1 means that the real temporary file alone was taken.
    // The journal is removed afterwards, even though it held lines that were skipped.
    EXPECT_EQ(files::remove_stale_receives(), 1);
    EXPECT_FALSE(exists(temp));
    EXPECT_TRUE(exists("/up/keep"));
    EXPECT_TRUE(exists("/up/.g.xyz"));
    EXPECT_FALSE(exists("/etc/.ovekagent.receiving"));
}

TEST_F(Failure, JournalIsGoneOnceNoReceiveIsOpen) {
    std::filesystem::create_directories(host("/etc"));
    asker_.send(334, "78 3 \"/up/a\"");
    asker_.send(334, "79 3 \"/up/b\"");
    drive();
    // Three bytes complete the first upload, while the second has received nothing yet. The
    // journal has to outlive the first one, or a crash now would leave the second one's temporary
    // file behind.
    asker_.send(339, "78 abc");
    drive();
    EXPECT_TRUE(exists("/etc/.ovekagent.receiving")) << "one receive is still open";
    asker_.send(339, "79 abc");
    drive();
    EXPECT_FALSE(exists("/etc/.ovekagent.receiving"));
    EXPECT_EQ(get_file("/up/a"), "abc");
}

}  // namespace
}  // namespace filestest
