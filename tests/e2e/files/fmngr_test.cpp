// The file manager through the manager library, from a logged-in remote
// manager (tags 300-309) and from the local manager (280-289): what a listing
// shows and hides, and every command's success and refusal.
#include "tests/e2e/files/files_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "manager/files.h"

namespace files_e2e {
namespace {

// The parameter picks the party: true runs a test as the local manager, false as a logged-in
// remote one. Both see the same directory tree and must get the same results.
class FileManager : public FilesE2E, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        FilesE2E::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the set-up would go on with an agent that is not ready.
        if (HasFatalFailure()) return;
        std::string t = dev("/tmp/t");
        ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
        // The five bytes are the size that the listing test expects for a.txt.
        write_host(t + "/a.txt", "hello");
        ASSERT_EQ(mkdir((t + "/sub").c_str(), 0755), 0);
        write_host(t + "/sub/inner", "x");
        write_host(t + "/.hidden", "h");
        ASSERT_EQ(mkdir((t + "/only_hidden").c_str(), 0755), 0);
        write_host(t + "/only_hidden/.x", "x");
        // The target is relative and so resolves beside the link, wherever the device root lies on
        // the host.
        ASSERT_EQ(symlink("sub", (t + "/link_dir").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (t + "/dangling").c_str()), 0);
        session_ = GetParam() ? local_manager() : logged_in();
        ASSERT_TRUE(session_);
    }
    std::vector<std::string> names(const Listing& l) {
        std::vector<std::string> out;
        // The slash puts the entry's type into the compared string, so a directory reported as a
        // file fails the comparison. Sorting makes the result independent of the order in which
        // the agent lists.
        for (const DirEntry& e : l.entries) out.push_back(e.name + (e.directory ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::unique_ptr<Session> session_;
};

TEST_P(FileManager, ListingShowsOneLevelWithoutHiddenNamesOrDanglingLinks) {
    Result<Listing> l = list_dir(*session_, "/tmp/t");
    ASSERT_TRUE(l.ok()) << l.error().text;
    EXPECT_EQ(l->path, "/tmp/t");
    // A link to a directory is a directory.
    EXPECT_EQ(names(*l), (std::vector<std::string>{"a.txt", "link_dir/", "only_hidden/", "sub/"}));
    for (const DirEntry& e : l->entries) {
        if (e.name == "a.txt") {
            EXPECT_EQ(e.size, 5u);
        }
        // The time itself varies from run to run, so only the length is compared: 19 characters,
        // as in the pattern.
        EXPECT_EQ(e.modified.size(), std::string("MM/DD/YYYY HH:MM AM").size()) << e.modified;
    }

    Result<Listing> same = list_dir(*session_, "\\tmp\\t\\");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->path, "/tmp/t");
    EXPECT_EQ(names(*same), names(*l));

    Result<Listing> hidden = list_dir(*session_, "/tmp/t/only_hidden");
    ASSERT_TRUE(hidden.ok());
    // The directory holds only .x, so the listing succeeds with no entries.
    EXPECT_TRUE(hidden->entries.empty());
    // A directory that cannot be opened ends like an empty one.
    Result<Listing> missing = list_dir(*session_, "/tmp/t/missing");
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->entries.empty());

    Result<Listing> root = list_dir(*session_, "/");
    ASSERT_TRUE(root.ok());
    // The root comes back as an empty path, not as "/".
    EXPECT_EQ(root->path, "");
    std::vector<std::string> top = names(*root);
    // Only tmp is looked for, because this test does not control what else the device root holds.
    EXPECT_NE(std::find(top.begin(), top.end(), "tmp/"), top.end());
}

TEST_P(FileManager, CommandsSucceedOrReportTheAgentsText) {
    struct Step {
        const char* what;
        std::function<Status(Session&)> run;
        std::string refusal;  // "" for success
    };
    // The steps share one directory tree and depend on their order. The rename onto a.txt needs
    // a.txt still in place, the later rename turns it into b.txt, and the second delete is refused
    // only because the first removed that file. "new" has to exist before "mkdir again" and be
    // gone before "rmdir again".
    const Step steps[] = {
        {"mkdir", [](Session& s) { return make_dir(s, "/tmp/t/new/"); }, ""},
        {"mkdir again", [](Session& s) { return make_dir(s, "/tmp/t/new"); }, "fail to create /tmp/t/new"},
        {"rename onto a directory", [](Session& s) { return rename_path(s, "/tmp/t/a.txt", "/tmp/t/sub"); },
         "file /tmp/t/sub is exits, please delete before you rename."},
        {"rename onto a file", [](Session& s) { return rename_path(s, "/tmp/t/sub/inner", "/tmp/t/a.txt"); },
         "file /tmp/t/a.txt is exits, please delete before you rename."},
        {"rename", [](Session& s) { return rename_path(s, "\\tmp\\t\\a.txt", "/tmp/t/b.txt"); }, ""},
        {"rename a missing file", [](Session& s) { return rename_path(s, "/tmp/t/zz", "/tmp/t/yy"); },
         "fail to rename /tmp/t/zz to /tmp/t/yy"},
        {"delete", [](Session& s) { return remove_file(s, "/tmp/t/b.txt"); }, ""},
        {"delete again", [](Session& s) { return remove_file(s, "/tmp/t/b.txt"); }, "fail to delete file /tmp/t/b.txt"},
        {"rmdir of a full directory", [](Session& s) { return remove_dir(s, "/tmp/t/sub"); },
         "fail to delete directory /tmp/t/sub"},
        {"rmdir", [](Session& s) { return remove_dir(s, "/tmp/t/new"); }, ""},
        {"rmdir again", [](Session& s) { return remove_dir(s, "/tmp/t/new"); }, "fail to delete directory /tmp/t/new"},
    };
    // umask() can only be read by setting it, so the old value is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Status st = step.run(*session_);
        if (step.refusal.empty()) {
            EXPECT_TRUE(st.ok()) << st.error().text;
        } else {
            // ASSERT, because the lines below read the error, which a successful status does not
            // have.
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().code, Errc::refused);
            EXPECT_EQ(st.error().text, step.refusal);
        }
        // Checked inside the loop, since a later step removes the directory. With a mask of 022
        // the expected mode is 0777 & ~022 = 0755; the 07777 drops the file type bits from
        // st_mode.
        if (std::string(step.what) == "mkdir") {
            struct stat sb;
            ASSERT_EQ(stat(dev("/tmp/t/new").c_str(), &sb), 0);
            // The agent inherits this process's file-creation mask.
            EXPECT_EQ(sb.st_mode & 07777, 0777u & ~mask);
        }
    }
    // The refused rename and the refused rmdir must both have left inner untouched, while the
    // successful steps leave none of the three names below.
    EXPECT_EQ(read_host(dev("/tmp/t/sub/inner")), "x");
    EXPECT_FALSE(host_exists(dev("/tmp/t/a.txt")));
    EXPECT_FALSE(host_exists(dev("/tmp/t/b.txt")));
    EXPECT_FALSE(host_exists(dev("/tmp/t/new")));
}

INSTANTIATE_TEST_SUITE_P(Parties, FileManager, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "local" : "remote"; });

// Remote managers must be logged in: without a login a listing gets no answer.
TEST_F(FilesE2E, FileManagerNeedsALogin) {
    std::unique_ptr<Session> s = unauthenticated();
    ASSERT_TRUE(s);
    // A successful send() says only that the message went out. The refusal shows in the lack of an
    // answer and in the directory that does not appear.
    ASSERT_TRUE(s->send(303, "\"/tmp/made\"").ok());
    Collect quiet;
    quiet.quiet = 1000ms;
    // Messages with tag 98 may arrive in the meantime and do not count as an answer.
    for (const Message& m : s->collect(quiet).messages) EXPECT_EQ(m.tag, 98) << m.payload;
    EXPECT_FALSE(host_exists(dev("/tmp/made")));
}

}  // namespace
}  // namespace files_e2e
