// File manager commands over a connection, on a temporary device root.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "files/fmngr.h"
#include "files_fixture.h"
#include "platform/file_writer.h"

namespace filestest {
namespace {

using core::CONN_LOGGED_IN;
using core::CONN_PROXY;
using core::CONN_REMOTE;
using core::CONN_USERAPP;

// Tests here send command frames through manager_ and compare the complete list of replies, so an
// extra or missing frame fails as surely as a wrong one. The connection has the logged-in class,
// which makes the agent accept the numbers from 300 up. Expected entries are built from the real
// files under the device root, and the time zone is pinned to UTC so that the times in them can be
// predicted.
class FileManager : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        // Whether TZ was set is kept apart from its value, because an empty TZ and an unset one
        // are different states to restore.
        const char* tz = std::getenv("TZ");
        old_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // The C library keeps its own copy of the zone, so it has to be told to read TZ again,
        // both here and after the restore.
        tzset();
        conn_ = connect(&manager_, "10.0.0.9", CONN_LOGGED_IN);
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        FilesTest::TearDown();
    }

    // Sends one command, runs the loop until it is idle and empties the peer. Replies left unread
    // by an earlier step would show up in the result, so tests that mix ask() with direct sends
    // must take those first.
    std::vector<std::string> ask(uint16_t tag, const std::string& payload) {
        manager_.send(tag, payload);
        drive();
        return tags_and_texts(manager_.take());
    }

    // The entry reply the agent should send for a device path.
    std::string entry(const std::string& device_path) {
        struct stat st;
        // stat() follows links, so a link to a directory is expected as type 1 with the size of
        // its target. The path must exist when this is called.
        EXPECT_EQ(stat(host(device_path).c_str(), &st), 0) << device_path;
        char when[64];
        struct tm tm_utc;
        // UTC conversion matches the agent's text because SetUp put the whole process in that
        // zone.
        gmtime_r(&st.st_mtime, &tm_utc);
        std::strftime(when, sizeof when, "%m/%d/%Y %I:%M %p", &tm_utc);
        // The name is what follows the last slash: for "/d/sub" that slash is at index 2, which
        // leaves "sub".
        std::string name = device_path.substr(device_path.rfind('/') + 1);
        return "301 " + std::string(S_ISDIR(st.st_mode) ? "1 " : "0 ") + std::to_string(st.st_size) + " \"" + name +
               "\" \"" + when + "\"";
    }

    // Directory order depends on the file system, so both sides of a listing comparison go through
    // this first.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    Peer manager_;
    core::Connection* conn_ = nullptr;
    std::string old_tz_;
    bool had_tz_ = false;
};

TEST_F(FileManager, BrowseListsOneLevelFollowingLinksAndHidingDotNames) {
    put_file("/d/a.txt", "hello");
    // A fixed modification time lets one expected entry be written out literally, which checks the
    // 12-hour format without relying on entry().
    timeval times[2] = {{1614863100, 0}, {1614863100, 0}};  // 2021-03-04 13:05 UTC
    ASSERT_EQ(utimes(host("/d/a.txt").c_str(), times), 0);
    put_file("/d/sub/inner", "not listed");
    put_file("/d/.hidden", "x");
    ASSERT_EQ(symlink("sub", host("/d/link_dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", host("/d/dangling").c_str()), 0);

    auto replies = ask(300, "\\d\\");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), "302 /d 0");
    replies.pop_back();
    // Three entries are expected: the file, the directory and the link to it. The dot file, the
    // dangling link and the file one level down must be absent.
    EXPECT_EQ(sorted(replies), sorted({"301 0 5 \"a.txt\" \"03/04/2021 01:05 PM\"", entry("/d/sub"),
                                       entry("/d/link_dir")}));
    EXPECT_EQ(entry("/d/link_dir").substr(0, 6), "301 1 ") << "a link to a directory is a directory";
}

TEST_F(FileManager, BrowseEndsWithThePathEvenWhenNothingIsListed) {
    put_file("/hidden_only/.a", "x");
    put_file("/hidden_only/.b", "y");
    put_file("/top", "t");
    struct Case {
        std::string payload;
        std::vector<std::string> replies;
    } cases[] = {
        {"/hidden_only", {"302 /hidden_only 0"}},
        {"/missing", {"302 /missing 0"}},
        {"/top", {"302 /top 0"}},
        {"", {"302  0"}},
        {"\"/" + std::string(300, 'l') + "\"", {"302 /" + std::string(300, 'l') + " 0"}},
    };
    // A missing directory, a plain file and an empty payload all get the bare 302, so a client
    // cannot tell them from an empty directory. The 301-character path comes back whole.
    for (const Case& c : cases) EXPECT_EQ(ask(300, c.payload), c.replies) << c.payload;
}

TEST_F(FileManager, BrowseOfTheRootListsTheRootAndEndsWithAnEmptyPath) {
    put_file("/top", "t");
    std::filesystem::create_directories(host("/dir"));
    auto replies = ask(300, "/");
    ASSERT_FALSE(replies.empty());
    // The trailing slash of "/" is dropped like that of a longer path, which leaves nothing
    // between the two spaces.
    EXPECT_EQ(replies.back(), "302  0");
    replies.pop_back();
    EXPECT_EQ(sorted(replies), sorted({entry("/dir"), entry("/top")}));
}

TEST_F(FileManager, EntriesWhosePathWouldExceed255CharactersAreLeftOut) {
    std::string dir = "/" + std::string(200, 'a') + "/" + std::string(40, 'b');  // 242 characters
    put_file(dir + "/short", "s");                                                // 248
    put_file(dir + "/" + std::string(20, 'c'), "c");                              // 263
    auto replies = ask(300, dir);
    // Two replies means one entry plus the closing 302; the entry that is too long is skipped
    // without an error.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_NE(replies[0].find("\"short\""), std::string::npos);
}

TEST_F(FileManager, ReplyNumbersFollowTheConnectionClass) {
    put_file("/d/f", "x");
    Peer local;
    connect(&local, "MNGR", CONN_PROXY);
    Peer bare;
    connect(&bare, "10.0.0.8", CONN_REMOTE);
    struct Case {
        Peer* peer;
        uint16_t tag;
        std::vector<uint16_t> reply_tags;
    } cases[] = {
        {&local, 280, {301, 302}},  // the local set is answered with the remote numbers
        {&local, 300, {}},
        {&manager_, 300, {301, 302}},
        {&manager_, 280, {}},
        {&bare, 300, {}},
    };
    // An empty tag list means the number was ignored: a connection answers to one set or the
    // other, and a bare remote connection to neither.
    for (const Case& c : cases) {
        c.peer->send(c.tag, "/d");
        drive();
        std::vector<uint16_t> tags;
        for (const Frame& f : c.peer->take()) tags.push_back(f.tag);
        EXPECT_EQ(tags, c.reply_tags) << c.tag;
    }
    // A class with the local-application bit gets the local numbers.
    Peer app;
    core::Connection* app_conn = connect(&app, "10.0.0.1:app", CONN_USERAPP);
    char payload[] = "/d";
    // The handlers are called directly here, with a writable payload and its length without the
    // terminating zero: 2 for "/d", 6 for "/d/new".
    files::fmngr_browse(app_conn, 280, 2, payload);
    char mk[] = "/d/new";
    files::fmngr_mkdir(app_conn, 283, 6, mk);
    std::vector<uint16_t> tags;
    for (const Frame& f : app.take()) tags.push_back(f.tag);
    // Browsing runs before the new directory is made, so it finds f alone: one 281, then 282, then
    // 284 for the mkdir.
    EXPECT_EQ(tags, (std::vector<uint16_t>{281, 282, 284}));
}

TEST_F(FileManager, ChangesAndTheirRefusals) {
    // A known mask makes the mode check below exact: 0777 without 027 is 0750.
    mode_t old_mask = umask(027);
    put_file("/m/full/inside", "x");
    put_file("/m/file", "f");
    put_file("/m/a", "a");
    put_file("/m/with space", "s");
    const std::string long_path = "/" + std::string(300, 'p');
    struct Case {
        uint16_t tag;
        std::string payload;
        std::vector<std::string> replies;
    } cases[] = {
        {303, "/m/new", {"304 /m/new"}},
        {303, "/m/new", {"100 fail to create /m/new"}},
        {303, "\\m\\two\\", {"304 /m/two"}},
        {303, "\"" + long_path + "\"", {"100 fail to create " + long_path}},
        {303, "/../../escape", {"304 /../../escape"}},
        {305, "/m/full", {"100 fail to delete directory /m/full"}},
        {305, "/m/two", {"306 /m/two"}},
        {305, "/m/two", {"100 fail to delete directory /m/two"}},
        {305, "/", {"100 fail to delete directory "}},
        {307, "/m/file", {"308 /m/file"}},
        {307, "/m/file", {"100 fail to delete file /m/file"}},
        {307, "/m/full", {"100 fail to delete file /m/full"}},
        {309, "/m/a /m/b", {"310 /m/a /m/b"}},
        {309, "/m/b /m/full", {"100 file /m/full is exits, please delete before you rename."}},
        {309, "/m/b /m/new", {"100 file /m/new is exits, please delete before you rename."}},
        {309, "/m/b /m/nodir/b", {"100 fail to rename /m/b to /m/nodir/b"}},
        {309, "/m/missing /m/c", {"100 fail to rename /m/missing to /m/c"}},
        {309, "\"/m/with space\" \"\\m\\other name\"", {"310 /m/with space /m/other name"}},
        {309, "/ /m/root", {"100 fail to rename  to /m/root"}},
        // Missing or extra arguments: ignored.
        {303, "", {}},
        {305, "", {}},
        {307, "", {}},
        {309, "/m/b", {}},
        {309, "/m/b /m/c /m/d", {}},
    };
    // The cases run in order on one tree and build on each other: /m/new is created and then
    // refused as a duplicate, /m/two is deleted and then missing, and /m/a becomes /m/b, the
    // source of the refusals after it. Reordering them changes the expected replies.
    for (const Case& c : cases) EXPECT_EQ(ask(c.tag, c.payload), c.replies) << c.tag << " " << c.payload;

    struct stat st;
    ASSERT_EQ(stat(host("/m/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << "0777 less the file-creation mask";
    EXPECT_TRUE(exists("/escape")) << "\"..\" does not climb above the device root";
    // The content "a" shows that the first rename moved the file and that the three refused
    // renames of /m/b left it in place.
    EXPECT_EQ(get_file("/m/b"), "a");
    EXPECT_EQ(get_file("/m/other name"), "s");
    EXPECT_EQ(get_file("/m/full/inside"), "x");
    umask(old_mask);
}

// The existence check cannot see every name: a dangling link (or a file made
// after it) is still never replaced, with the kernel's no-replace rename and
// with the link-and-unlink way of a filesystem without it.
TEST_F(FileManager, RenameNeverReplacesANameTheCheckMissed) {
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "link and unlink" : "RENAME_NOREPLACE");
        platform::set_noreplace_unsupported(fallback);
        put_file("/m/a", "a");
        std::filesystem::remove(host("/m/dangling"));
        ASSERT_EQ(symlink("nowhere", host("/m/dangling").c_str()), 0);
        EXPECT_EQ(ask(309, "/m/a /m/dangling"),
                  (std::vector<std::string>{"100 file /m/dangling is exits, please delete before you rename."}));
        EXPECT_EQ(get_file("/m/a"), "a");
        EXPECT_TRUE(std::filesystem::is_symlink(host("/m/dangling"))) << "the link is kept";
        EXPECT_EQ(ask(309, "/m/a /m/free"), (std::vector<std::string>{"310 /m/a /m/free"}));
        EXPECT_EQ(get_file("/m/free"), "a");
        EXPECT_FALSE(exists("/m/a"));
        std::filesystem::remove(host("/m/free"));
    }
    platform::set_noreplace_unsupported(false);
}

TEST_F(FileManager, LocalSetRunsTheSameHandlers) {
    Peer local;
    connect(&local, "MNGR", CONN_PROXY);
    struct Case {
        uint16_t tag;
        const char* payload;
        const char* reply;
    } cases[] = {
        {283, "/l", "304 /l"},
        {289, "/l /k", "310 /l /k"},
        {285, "/k", "306 /k"},
        {287, "/k", "100 fail to delete file /k"},
    };
    // Order matters here too: the directory made as /l is renamed to /k and removed, so the last
    // delete finds nothing and fails.
    for (const Case& c : cases) {
        local.send(c.tag, c.payload);
        drive();
        EXPECT_EQ(tags_and_texts(local.take()), std::vector<std::string>{c.reply}) << c.tag;
    }
}

}  // namespace
}  // namespace filestest
