// Links planted under the device root never reach the host: every file
// command and both transfer directions, through the kernel's in-root
// resolution and through the walk by hand.
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "files_fixture.h"
#include "platform/devfs.h"
#include "platform/platform.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;
using core::CONN_LOGGED_IN;

// The bytes are distinctive, so finding them in a reply can only mean that the outside file was
// read.
const std::string SECRET_BYTES = "host-secret-bytes-7f3a";
const std::string SECRET_NAME = "hostonlyname";

// Every entry of a host folder with its type, mode and content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    // Keyed by path, so comparing two snapshots shows entries that were added, removed or
    // rewritten, or whose mode changed.
    std::map<std::string, std::string> out;
    // With an error code, a folder that can't be opened gives an empty map instead of an
    // exception. The callers must therefore check that the first snapshot is not empty.
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
        struct stat st;
        // lstat records a link as a link, where stat would describe whatever it points to.
        lstat(e.path().c_str(), &st);
        std::string v = std::to_string(st.st_mode) + ":";
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(e.path(), std::ios::binary);
            v += std::string(std::istreambuf_iterator<char>(in), {});
        }
        out[e.path().string()] = v;
    }
    return out;
}

// The parameter picks the path resolver: true forces the walk by hand, false leaves the resolution
// to the kernel.
class DeviceRoot : public FilesTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        // This switch outlives the test object, so TearDown has to set it back.
        platform::dev_force_manual_walk(GetParam());
        char tmpl[] = "/tmp/ovek-outside-XXXXXX";
        // mkdtemp writes the final name over the X's, so the template must be a writable array and
        // not a string literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        outside_ = tmpl;
        // The outside folder gets three entries: a folder, a file beside it and a file inside the
        // folder.
        fs::create_directories(outside_ + "/" + SECRET_NAME + "dir");
        std::ofstream(outside_ + "/" + SECRET_NAME) << SECRET_BYTES;
        std::ofstream(outside_ + "/" + SECRET_NAME + "dir/inner") << SECRET_BYTES;
        conn_ = connect(&manager_, "10.0.0.9", CONN_LOGGED_IN);
        put_file("/d/inside", "device bytes");
        fs::create_directories(host("/up"));
        // Climbs far above the root, then names the outside folder.
        std::string climb;
        // Twenty steps are more than the root is deep. Going up from "/" stays at "/", so the
        // surplus does no harm.
        for (int i = 0; i < 20; ++i) climb += "../";
        // Dropping the leading slash turns "/tmp/x" into "tmp/x", which continues the climb as a
        // relative path.
        climb += outside_.substr(1);
        plant("/abs", outside_);
        plant("/d/climb", climb);
        plant("/d/rel", "../../../../" + outside_.substr(1));
        plant("/fileabs", outside_ + "/" + SECRET_NAME);
        plant("/d/fileclimb", climb + "/" + SECRET_NAME);
        plant("/chain1", "/d/climb");  // a link to a link that climbs
    }
    void TearDown() override {
        platform::dev_force_manual_walk(false);
        FilesTest::TearDown();
        std::error_code ec;
        fs::remove_all(outside_, ec);
    }

    // symlink stores the target text without checking it, so a link may point outside the root, at
    // itself or at nothing.
    void plant(const std::string& device_path, const std::string& target) {
        fs::create_directories(fs::path(host(device_path)).parent_path());
        ASSERT_EQ(symlink(target.c_str(), host(device_path).c_str()), 0) << device_path;
    }

    // What the manager was sent, as one text.
    std::string ask(uint16_t tag, const std::string& payload) {
        // Sends one request, runs the agent until it settles and joins the replies, one per line
        // as the tag, a blank and the payload. The checks can then search for a tag as text, such
        // as "339 ".
        manager_.send(tag, payload);
        drive();
        std::string all;
        for (auto& t : tags_and_texts(manager_.take())) all += t + "\n";
        return all;
    }

    std::string outside_;
    Peer manager_;
    core::Connection* conn_ = nullptr;
};

TEST_P(DeviceRoot, PlantedLinksNeverReachTheHost) {
    const auto before = snapshot(outside_);
    // Two empty snapshots would compare equal and let the whole test pass, so the three planted
    // entries must be there first.
    ASSERT_EQ(before.size(), 3u);
    // The last path has the dots in the request itself rather than in a link's target.
    const std::string folders[] = {"/abs", "/d/climb", "/d/rel", "/chain1", "/d/../abs"};
    const std::string files[] = {"/fileabs", "/d/fileclimb"};
    std::string seen;
    // Each transfer gets a number of its own by counting up first, so the first is 101. The
    // follow-up 336 or 339 reuses the number of the 333 or 334 before it.
    int session = 100;
    for (const auto& dir : folders) {
        SCOPED_TRACE(dir);
        seen += ask(300, dir);
        seen += ask(300, dir + "/" + SECRET_NAME + "dir");
        seen += ask(333, std::to_string(++session) + " 0 \"" + dir + "/" + SECRET_NAME + "\"");
        seen += ask(336, std::to_string(session));
        seen += ask(303, dir + "/made");
        seen += ask(305, dir + "/" + SECRET_NAME + "dir");
        seen += ask(307, dir + "/" + SECRET_NAME);
        seen += ask(307, dir + "/" + SECRET_NAME + "dir/inner");
        // The outside file is named first as the source and then, in the next request, an outside
        // path is the target, so both directions are tried.
        seen += ask(309, dir + "/" + SECRET_NAME + " /d/stolen");
        seen += ask(309, "/d/inside " + dir + "/dropped");
        // The 5 is the length of "owned". One upload aims at the existing outside file, the next
        // at a name that does not exist yet.
        seen += ask(334, std::to_string(++session) + " 5 \"" + dir + "/" + SECRET_NAME + "\"");
        seen += ask(339, std::to_string(session) + " owned");
        seen += ask(334, std::to_string(++session) + " 5 \"" + dir + "/planted\"");
        seen += ask(339, std::to_string(session) + " owned");
        // Checked after each folder, so a failure names the link that let a change through.
        EXPECT_TRUE(snapshot(outside_) == before) << "the host folder changed";
    }
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        seen += ask(333, std::to_string(++session) + " 0 \"" + file + "\"");
        seen += ask(336, std::to_string(session));
        seen += ask(334, std::to_string(++session) + " 5 \"" + file + "\"");
        seen += ask(339, std::to_string(session) + " owned");
        seen += ask(307, file + "/x");
        EXPECT_TRUE(snapshot(outside_) == before) << "the host folder changed";
    }
    // Replies echo the names the manager sent; a listed entry (301) or a
    // chunk (339) is what the agent found.
    EXPECT_EQ(seen.find(SECRET_BYTES), std::string::npos);
    EXPECT_EQ(seen.find("301 "), std::string::npos) << seen;
    EXPECT_EQ(seen.find("339 "), std::string::npos) << seen;
    EXPECT_TRUE(snapshot(outside_) == before);
    // This file was the source in requests that had to fail, so it must still be there with its
    // content.
    EXPECT_EQ(get_file("/d/inside"), "device bytes");
}

TEST_P(DeviceRoot, LinksInsideTheRootResolveAsInAChroot) {
    plant("/alias", "/d");             // absolute: taken from the device root
    // Relative to /up, the target climbs to the root and comes down again to /d/inside.
    plant("/up/back", "../d/inside");  // relative, to a file
    // A link to itself can never be resolved. The request must end with a 330 for its session
    // instead of running on.
    plant("/loop", "/loop");
    const std::string n = "200";
    // The 335 must carry the session and the file's size: "device bytes" has 12 bytes, hence "335
    // 200 12".
    std::string got = ask(333, n + " 0 \"/alias/inside\"");
    got += ask(336, n);
    EXPECT_NE(got.find("335 200 12"), std::string::npos) << got;
    EXPECT_NE(got.find("device bytes"), std::string::npos) << got;
    got = ask(333, "201 0 \"/up/back\"");
    got += ask(336, "201");
    EXPECT_NE(got.find("device bytes"), std::string::npos) << got;
    EXPECT_NE(ask(300, "/alias").find("\"inside\""), std::string::npos);
    // An upload through a link to a file replaces that file, not the link.
    ask(334, "202 3 \"/up/back\"");
    ask(339, "202 new");
    // The upload is shorter than the old content, so nothing of the 12 old bytes may remain after
    // the three new ones.
    EXPECT_EQ(get_file("/d/inside"), "new");
    EXPECT_TRUE(fs::is_symlink(host("/up/back")));
    EXPECT_NE(ask(333, "203 0 \"/loop\"").find("330 203"), std::string::npos);
    // Removing a link removes the link, never what it names.
    EXPECT_NE(ask(307, "/alias").find("308 /alias"), std::string::npos);
    EXPECT_TRUE(exists("/d/inside"));
}

TEST_P(DeviceRoot, TheSimulationsOwnStateIsRefused) {
    put_file("/sim/commands.log", "simulated state");
    put_file("/sim/sub/x", "simulated state");
    // The state folder lies inside the root, so staying within the root is not enough here. It
    // must also be refused when reached through a link, absolute or relative.
    plant("/s", "/sim");
    plant("/d/up", "../sim/commands.log");
    // One request at a time, in this order: a fetch is granted after its 335.
    const std::pair<uint16_t, std::string> requests[] = {
        {300, "/"},          {300, "/sim"},
        {300, "/s"},         {333, "300 0 \"/sim/commands.log\""},
        {336, "300"},        {333, "301 0 \"/d/up\""},
        {336, "301"},        {333, "302 0 \"/s/commands.log\""},
        {336, "302"},        {307, "/sim/commands.log"},
        {305, "/sim/sub"},   {303, "/sim/new"},
        {309, "/sim/commands.log /d/taken"},
        {309, "/d/inside /s/commands.log"},
    };
    std::string seen;
    for (const auto& [tag, payload] : requests) seen += ask(tag, payload);
    ask(334, "303 3 \"/sim/commands.log\"");
    seen += ask(339, "303 new");
    EXPECT_EQ(seen.find("simulated state"), std::string::npos) << seen;
    // A listed name stands in quotes by itself. An echoed path such as "/sim/new" has a slash
    // after the quote and does not match.
    EXPECT_EQ(seen.find("\"sim\""), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\"commands.log\""), std::string::npos) << seen;
    EXPECT_EQ(seen.find("339 "), std::string::npos) << seen;
    EXPECT_EQ(get_file("/sim/commands.log"), "simulated state");
    EXPECT_FALSE(exists("/sim/new"));
    // The request to remove /sim/sub must have left the folder and its file alone.
    EXPECT_TRUE(exists("/sim/sub/x"));
    EXPECT_EQ(get_file("/d/inside"), "device bytes");
}

// Each test of the class runs twice, once per resolver, and the suffix Kernel or ByHand shows
// which run failed.
INSTANTIATE_TEST_SUITE_P(Resolvers, DeviceRoot, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByHand" : "Kernel"; });

}  // namespace
}  // namespace filestest
