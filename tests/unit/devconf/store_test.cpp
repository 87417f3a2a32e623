// The configuration store's start-up and rewrites, against golden files.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "devconf/boot_script.h"
#include "devconf/config_store.h"
#include "devconf_fixture.h"
#include "platform/file_writer.h"

namespace {

using devtest::Captured;
using devtest::data_file;
using devtest::DeviceRootTest;
using devtest::read_file;

// Takes the configuration store through starts, edits and rewrites under the test's root and
// compares the resulting files with golden copies. start() runs main_init with its output
// captured, and calling it again stands for a restart. In between, ini_setstr changes only the
// store in memory; store_rewrite carries that to the configuration file and create_rc carries it
// to the boot script, so either file can lag behind until its own call. FullDisk adds a switch
// that makes these writes fail, to check that the old files and the store in memory survive.
class StoreTest : public DeviceRootTest {
protected:
    std::string conf() { return read_file(dev("/etc/ovekagent.conf")); }
    Captured start(int* rc) {
        return devtest::capture_output([&] { *rc = devconf::main_init(); });
    }
};

// This is the default text before any start; main_init then turns it into the canonical form,
// which has a golden file of its own.
TEST_F(StoreTest, DefaultFileMatchesGolden) {
    EXPECT_EQ(devconf::create_rc_config(), 0);
    EXPECT_EQ(conf(), data_file("default.conf"));
}

TEST_F(StoreTest, FirstStartWritesDefaultsAndSaysSo) {
    int rc = -2;
    Captured out = start(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.err, "cannot parse file [/etc/ovekagent.conf].\n");
    EXPECT_EQ(out.out,
              "OvekAgent.exe will create default /etc/ovekagent.conf at /etc.\n"
              "Please apply networking on PC if you need OvekAgent.exe to control you current network "
              "configuration.\n");
    EXPECT_EQ(conf(), data_file("default.canonical.conf"));
    // The normalised copy stays on disk: the dump without the header.
    std::string tmp = read_file(dev("/etc/.ovekagent.conf.tmp"));
    ASSERT_FALSE(tmp.empty());
    EXPECT_EQ(conf().substr(conf().size() - tmp.size()), tmp);
    EXPECT_EQ(devtest::file_mode(dev("/etc/ovekagent.rc")), 0111u);
    EXPECT_EQ(devtest::file_mode(dev("/etc/rc.d/rc.local")), 0111u);
    EXPECT_EQ(devtest::lines_of(read_file(dev("/etc/ovekagent.rc"))).size(), 184u);
    EXPECT_EQ(read_file(dev("/etc/rc.d/rc.local")), devconf::rc_local_text(devconf::running_agent()));
}

// The canonical form is a fixed point: reading it and writing it again must give the same bytes,
// with no message.
TEST_F(StoreTest, LaterStartKeepsTheStoreQuietly) {
    int rc;
    start(&rc);
    std::string first = conf();
    Captured out = start(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(conf(), first);
}

TEST_F(StoreTest, HandEditedFileIsRewrittenCanonically) {
    // Comments, quotes, upper-case names, keys without a value and a line
    // that is no setting: the file is kept, not replaced by the defaults.
    // Values are written unquoted, so a quoted ';' ends the value once the
    // normalised copy is read back.
    devtest::write_file(dev("/etc/ovekagent.conf"), data_file("hand_edited.conf"));
    int rc;
    Captured out = start(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(conf(), data_file("hand_edited.canonical.conf"));
    // The equals sign is in column 32 on every key line.
    for (const std::string& l : devtest::lines_of(conf())) {
        // Section headings and blank lines have no spaced equals sign and are passed over.
        if (l.find(" = ") != std::string::npos) {
            // find counts from 0: a key padded to 30 characters and one blank put the sign at
            // index 31.
            EXPECT_EQ(l.find('='), 31u) << l;
        }
    }
}

// The new address is five characters shorter than the old one, so writing over the old text
// without cutting the file would leave its last five bytes behind. The mixed-case key must also
// reach the existing lower-case entry instead of adding a second one.
TEST_F(StoreTest, ShortenedValueLeavesNoTail) {
    int rc;
    start(&rc);
    ASSERT_EQ(devconf::ini_setstr("ETH0:IPAddress", "10.0.0.1"), 0);
    ASSERT_EQ(devconf::store_rewrite(), 0);
    std::string want = data_file("default.canonical.conf");
    size_t at = want.find("192.168.3.127");
    ASSERT_NE(at, std::string::npos);
    want.replace(at, 13, "10.0.0.1");
    EXPECT_EQ(conf(), want);
}

// An empty value lasts only until the file is read again. After the restart the key is gone from
// memory and file alike, and the script shows the text "(null)" in its place.
TEST_F(StoreTest, EmptyValueIsWrittenThenGoneAtTheNextStart) {
    int rc;
    start(&rc);
    devconf::ini_setstr("eth0:gateway", "");
    devconf::store_rewrite();
    EXPECT_NE(conf().find("\ngateway                        = \n"), std::string::npos);
    start(&rc);
    EXPECT_EQ(devconf::ini_getstr("eth0:gateway"), nullptr);
    // Looks for the bare word, so no other section may have a gateway line either.
    EXPECT_EQ(conf().find("gateway"), std::string::npos);
    EXPECT_NE(read_file(dev("/etc/ovekagent.rc")).find("\t\t\troute add default gw \"(null)\" dev eth0\n"),
              std::string::npos);
}

TEST_F(StoreTest, KeyOfAMissingSectionStaysInMemoryOnly) {
    std::string text = data_file("default.conf");
    size_t from = text.find("[eth1]"), to = text.find("[clock]");
    // Cuts everything from the eth1 heading up to the clock heading, so the golden file must keep
    // them in that order.
    text.erase(from, to - from);
    devtest::write_file(dev("/etc/ovekagent.conf"), text);
    int rc;
    start(&rc);
    // The store accepts the key although its section does not exist. The rewrite then leaves it
    // out of the file, while the script, built from memory, still shows the address beside a
    // "(null)" netmask.
    devconf::ini_setstr("eth1:ipaddress", "10.9.9.9");
    devconf::store_rewrite();
    devconf::create_rc();
    EXPECT_EQ(conf().find("10.9.9.9"), std::string::npos);
    EXPECT_NE(read_file(dev("/etc/ovekagent.rc")).find("ifconfig eth1 \"10.9.9.9\" netmask \"(null)\""),
              std::string::npos);
}

TEST_F(StoreTest, RcLocalIsReplacedAtEveryStart) {
    int rc;
    start(&rc);
    devtest::write_file(dev("/etc/rc.d/rc.local"), "#!/bin/sh\nsomething else\n");
    start(&rc);
    EXPECT_EQ(read_file(dev("/etc/rc.d/rc.local")), devconf::rc_local_text(devconf::running_agent()));
    EXPECT_EQ(devtest::file_mode(dev("/etc/rc.d/rc.local")), 0111u);
}

TEST_F(StoreTest, StoreFileKeepsItsMode) {
    int rc;
    start(&rc);
    // Set after the first start, so the mode has to hold through both later writes, the one during
    // start-up and the explicit rewrite.
    ASSERT_EQ(chmod(dev("/etc/ovekagent.conf").c_str(), 0640), 0);
    start(&rc);
    devconf::store_rewrite();
    EXPECT_EQ(devtest::file_mode(dev("/etc/ovekagent.conf")), 0640u);
}

// Start-up normally writes the parsed store to the copy and reads it back. When that fails, the
// first parse stays in use, and the start still succeeds without a message.
TEST_F(StoreTest, UnwritableNormalisedCopyKeepsTheStoreReadFromTheFile) {
    devtest::write_file(dev("/etc/ovekagent.conf"), data_file("hand_edited.conf"));
    // The copy cannot be written: its name leads into a missing folder.
    ASSERT_EQ(symlink((root_ + "/missing/folder").c_str(), dev("/etc/.ovekagent.conf.tmp").c_str()), 0);
    int rc = -2;
    Captured out = start(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.err, "");
    // Taken as read, without the round trip through the copy.
    EXPECT_NE(conf().find("ipaddress                      = 10.0.0.5\n"), std::string::npos) << conf();
    EXPECT_NE(read_file(dev("/etc/ovekagent.rc")).find("10.0.0.5"), std::string::npos);
}

// A full disk: every write of the store's write path stops half way with ENOSPC.
class FullDisk : public StoreTest {
protected:
    void TearDown() override {
        room(true);
        StoreTest::TearDown();
    }
    static void room(bool yes) { platform::set_write_fault(yes ? 0 : ENOSPC); }
};

TEST_F(FullDisk, StartKeepsTheStoreItHasAndNothingIsCut) {
    int rc;
    devtest::write_file(dev("/etc/ovekagent.conf"), data_file("hand_edited.conf"));
    start(&rc);
    const std::string good = conf(), script = read_file(dev("/etc/ovekagent.rc"));
    // Drops the store in memory, so the start below has to load it from the file while writes
    // fail.
    devconf::store_release();

    room(false);
    rc = devconf::main_init();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(conf(), good);
    EXPECT_EQ(read_file(dev("/etc/ovekagent.rc")), script);
    ASSERT_NE(devconf::ini_getstr("eth0:ipaddress"), nullptr) << "the store was taken for empty";
    EXPECT_STREQ(devconf::ini_getstr("eth0:ipaddress"), "10.0.0.5");

    // Space comes back: the next rewrite writes the whole store, not an empty one.
    room(true);
    // The store in memory came from the canonical file, so a complete rewrite reproduces it byte
    // for byte.
    ASSERT_EQ(devconf::store_rewrite(), 0);
    EXPECT_EQ(conf(), good);
    devconf::create_rc();
    EXPECT_EQ(read_file(dev("/etc/ovekagent.rc")), script);
}

// Without a file to fall back on, a failed write of the defaults ends the start with -1, leaves no
// partial file and leaves ini null.
TEST_F(FullDisk, FirstStartWithoutRoomHasNoStoreAndSaysSo) {
    room(false);
    int rc = 0;
    start(&rc);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(devtest::file_exists(dev("/etc/ovekagent.conf")));
    EXPECT_EQ(devconf::ini, nullptr);
}

// A file of zero length is treated like a missing one: keeping it would mean running with no
// settings at all.
TEST_F(FullDisk, EmptyStoreLeftByAnEarlierCutIsReplacedByTheDefaults) {
    devtest::write_file(dev("/etc/ovekagent.conf"), "");
    int rc;
    start(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(conf(), data_file("default.canonical.conf"));
}

TEST_F(FullDisk, FailedRewriteKeepsTheFileWhole) {
    int rc;
    start(&rc);
    const std::string good = conf();
    devconf::ini_setstr("eth0:ipaddress", "10.9.9.9");
    room(false);
    EXPECT_EQ(devconf::store_rewrite(), -1);
    EXPECT_EQ(conf(), good);
    // The half-written replacement must be removed as well, not left beside the store.
    EXPECT_FALSE(devtest::file_exists(dev("/etc/.ovekagent.conf.new")));
    room(true);
    ASSERT_EQ(devconf::store_rewrite(), 0);
    EXPECT_NE(conf().find("10.9.9.9"), std::string::npos);
}

}  // namespace
