// A device maker's way through: ovekfw builds a block and an image and
// inspects it; ovekctl upgrade installs it on a simulated device, which
// restarts (the same process, executed afresh) and reports the new version.
// Refused images change nothing; ovekfw's verdict is the agent's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "manager/firmware.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/manager/tool_run.h"

namespace {

using e2e_manager::run_tool;
using e2e_manager::ToolResult;

using e2e::read_file;

// Drives the two command-line tools as child processes and judges them by exit status, printed
// text and the files left behind. The fixture starts one simulated agent per test and keeps a work
// directory for the tools' files; make_image fills it by running ovekfw. A test then inspects the
// image, upgrades with it through ovekctl, and reads the flash files and command log under the
// agent's root. Flash contents, and the pid where it matters, have to be taken before the upgrade
// to be compared afterwards. The last test needs no agent and calls the directory parser directly.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The generator's sequence is fixed by the standard, so a seed gives the same bytes on each run
// and a failure can be repeated. Each 32-bit output is cut to its low byte.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class FirmwareE2E : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so tests can rely on port_ and work_.
    // Port 0 means the agent did not start.
    void SetUp() override {
        port_ = agent_.start_on_free_port();
        ASSERT_NE(port_, 0);
        work_ = agent_.dir() + "/maker";
        ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    }

    ToolResult ovekfw(const std::vector<std::string>& args) { return run_tool(OVEKFW_BINARY, args, {}, "", 20000); }
    // The connection options go in front of the caller's arguments, so a test passes just the
    // subcommand. The password travels in the environment, not on the command line. port_ is valid
    // only after SetUp.
    ToolResult ovekctl(const std::vector<std::string>& args) {
        std::vector<std::string> full = {"-p", std::to_string(port_), "-t", "5", "-u", "admin"};
        full.insert(full.end(), args.begin(), args.end());
        return run_tool(OVEKCTL_BINARY, full, {{"OVEK_PASSWORD", "ovek"}}, "", 60000);
    }
    // Reads the file anew on each call, so a kept result is a snapshot that a later upgrade cannot
    // change.
    std::string flash(int n) const { return read_file(agent_.root() + "/dev/mtd" + std::to_string(n)); }
    std::string path(const std::string& name) const { return work_ + "/" + name; }

    // A block with new versions and an image for this device with a kernel and a user disk.
    void make_image(const std::string& product) {
        // The order matters: "new" creates the file that both "add" commands change. bios_ver is
        // left alone, and the upgrade test later sees it as 1.0.0.0.
        for (auto args : std::vector<std::vector<std::string>>{
                 {"block", "new", path("cfg.bin")},
                 {"block", "add", path("cfg.bin"), "kernel_ver", "ip", "2.6.0.1"},
                 {"block", "add", path("cfg.bin"), "rootdisk_ver", "5", "3.1.0.0"}}) {
            ToolResult r = ovekfw(args);
            // ASSERT returns from make_image only, which is why callers wrap it in
            // ASSERT_NO_FATAL_FAILURE; without that a test would go on with no image.
            ASSERT_EQ(r.status, 0) << r.err;
        }
        write_file(path("kernel.bin"), kernel_);
        write_file(path("user.bin"), user_);
        // The image lists two products, the caller's and QM-901. Entries are NAME:MTD:FILE, so the
        // kernel goes to mtd1 and the user disk to mtd3.
        ToolResult r = ovekfw({"pack", "-o", path("fw.img"), "--product", product, "--product", "QM-901", "--config",
                               path("cfg.bin"), "kernel:1:" + path("kernel.bin"), "user:3:" + path("user.bin")});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    e2e::Agent agent_;
    uint16_t port_ = 0;
    std::string work_;
    // Different seeds keep the two contents distinct, so data written to the wrong partition
    // shows. The size 200003 is repeated in the expected inspect output; change both together.
    std::string kernel_ = random_bytes(200003, 1), user_ = random_bytes(7000, 2);
};

TEST_F(FirmwareE2E, PackInspectUpgradeAndTheDeviceComesBackWithTheNewVersion) {
    ASSERT_NO_FATAL_FAILURE(make_image("QM-905"));
    ToolResult show = ovekfw({"block", "show", path("cfg.bin")});
    EXPECT_EQ(show.status, 0);
    EXPECT_TRUE(contains(show.out, "crc: ")) << show.out;
    EXPECT_TRUE(contains(show.out, "computed: ok")) << show.out;
    EXPECT_TRUE(contains(show.out, "kernel_ver = 2.6.0.1")) << show.out;

    ToolResult inspect = ovekfw({"inspect", path("fw.img")});
    EXPECT_EQ(inspect.status, 0) << inspect.out;
    EXPECT_TRUE(contains(inspect.out, "entry 1: \"kernel\" -> /dev/mtd1, 200003 bytes")) << inspect.out;
    EXPECT_TRUE(contains(inspect.out, "0x19050001 (QM-905)")) << inspect.out;
    EXPECT_TRUE(contains(inspect.out, "53      \"The source firmware file context is OK.\\n\"")) << inspect.out;
    EXPECT_TRUE(contains(inspect.out, "accepted")) << inspect.out;

    pid_t pid = agent_.pid();
    ToolResult up = ovekctl({"upgrade", path("fw.img")});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_TRUE(contains(up.out,
                         "Firmware upgrading, please wait.\n"
                         "Upgrade firmware utility version QM-90X.\n"
                         "To check source firmware file context.\n"
                         "The source firmware file context is OK.\n"
                         "This step will upgrade firmware. All the data on flash will be destroyed.\n"
                         "Format MTD device [/dev/mtd1] ...\n"
                         "Sytem will reboot in few minutes.\n"))
        << up.out;
    EXPECT_TRUE(contains(up.out, "version 2.6 (kernel_ver 2.6.0.1)")) << up.out;
    // The version comes from the device's description, not from a transfer
    // of its block's partition, which a device does not send.
    EXPECT_EQ(agent_.count_log("sending /dev/mtd4"), 0);

    // The same process, restarted: still running and serving.
    EXPECT_EQ(agent_.pid(), pid);
    EXPECT_TRUE(agent_.running());
    std::string mtd1 = flash(1), mtd3 = flash(3);
    EXPECT_TRUE(mtd1.substr(0, kernel_.size()) == kernel_);
    EXPECT_EQ(mtd1.find_first_not_of('\xFF', kernel_.size()), std::string::npos);
    EXPECT_TRUE(mtd3.substr(0, user_.size()) == user_);
    std::string log = read_file(agent_.root() + "/sim/commands.log");
    // The simulated device has no upramdisk script: the agent made the folder itself.
    EXPECT_FALSE(contains(log, "upramdisk")) << log;
    EXPECT_TRUE(contains(log, "ifdown -a &> /dev/null\nsync\nreboot\n")) << log;
    EXPECT_TRUE(contains(agent_.stdout_text(), "Now upgrade the file [kernel].\n")) << agent_.stdout_text();
    // The flashed image left the RAM disk.
    EXPECT_TRUE(read_file(agent_.root() + "/mnt/ramdisk/fw.img").empty());
    ToolResult login = ovekctl({"login"});
    EXPECT_EQ(login.status, 0) << login.err;
}

// An upgrade that did not take: the device comes back without the image's
// version (its block erased and not written again), or it said that its
// flash was not written as it should. ovekctl says so and fails.
TEST_F(FirmwareE2E, AnUpgradeThatDidNotTakeIsAFailureOnceTheDeviceIsBack) {
    ASSERT_NO_FATAL_FAILURE(make_image("QM-905"));
    for (auto args : std::vector<std::vector<std::string>>{
             {"block", "new", path("cfg2.bin")}, {"block", "add", path("cfg2.bin"), "kernel_ver", "ip", "4.2.0.0"}}) {
        ASSERT_EQ(ovekfw(args).status, 0);
    }
    ASSERT_EQ(ovekfw({"pack", "-o", path("cfg.img"), "--product", "any", "--config", path("cfg2.bin")}).status, 0);
    write_file(agent_.root() + "/sim/flash", "mtd4 65536 write-fails\n");
    struct Row {
        std::string image;
        std::string err;
    };
    const Row rows[] = {
        // The connection closed when the kernel's partition began: only the version tells.
        {"fw.img", "with version V1.0.0.0, not the image's 2.6 (kernel_ver 2.6.0.1): the upgrade did not complete"},
        // The manager was still connected when the block failed.
        {"cfg.img", "with version V1.0.0.0: the upgrade failed, the device did not write its flash as it should"},
    };
    for (const Row& r : rows) {
        ToolResult up = ovekctl({"upgrade", path(r.image)});
        EXPECT_EQ(up.status, 1) << r.image << "\n" << up.out << up.err;
        EXPECT_TRUE(contains(up.err, "the device is back after ")) << up.err;
        EXPECT_TRUE(contains(up.err, r.err)) << up.err;
    }
}

TEST_F(FirmwareE2E, AnImageForAnotherProductIsRefusedAndNothingChanges) {
    ASSERT_NO_FATAL_FAILURE(make_image("QM-910"));
    ToolResult inspect = ovekfw({"inspect", path("fw.img")});
    EXPECT_EQ(inspect.status, 1);
    EXPECT_TRUE(contains(inspect.out, "An incorrect firmware is detected. Stopping upgrade firmware!\\n")) << inspect.out;
    EXPECT_TRUE(contains(inspect.out, "54      \"0\"")) << inspect.out;
    // The QM-910 accepts it.
    EXPECT_EQ(ovekfw({"inspect", "--product", "QM-910", path("fw.img")}).status, 0);

    // Snapshots mtd0 to mtd4, so a write to a partition the image does not name would be noticed
    // too.
    std::vector<std::string> before;
    for (int i = 0; i < 5; ++i) before.push_back(flash(i));
    ToolResult up = ovekctl({"upgrade", path("fw.img")});
    EXPECT_EQ(up.status, 1);
    EXPECT_TRUE(contains(up.out, "An incorrect firmware is detected. Stopping upgrade firmware!\n")) << up.out;
    EXPECT_TRUE(contains(up.err, "refused the image, nothing was written: An incorrect firmware is detected")) << up.err;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(flash(i) == before[i]) << "mtd" << i;
    EXPECT_FALSE(contains(read_file(agent_.root() + "/sim/commands.log"), "reboot"));
    EXPECT_EQ(ovekctl({"login"}).status, 0);
}

// The tool and the device refuse an entry that does not fit its partition,
// one for a partition the device lacks and one for the boot loader, before
// anything is erased; the tool checks against the device's layout, a copy of
// its /proc/mtd or a simulated device.
TEST_F(FirmwareE2E, AnEntryThatDoesNotFitItsPartitionIsRefusedByTheToolAndTheDevice) {
    write_file(path("user.bin"), random_bytes(256 * 1024 + 1, 3));
    write_file(path("boot.bin"), "boot");
    write_file(path("proc_mtd"),
               "dev:    size   erasesize  name\n"
               "mtd0: 00040000 00040000 \"boot\"\n"
               "mtd1: 00100000 00040000 \"kernel\"\n"
               "mtd3: 00080000 00040000 \"user\"\n");
    ASSERT_EQ(ovekfw({"pack", "-o", path("big.img"), "--product", "any", "user:3:" + path("user.bin")}).status, 0);
    ASSERT_EQ(ovekfw({"pack", "-o", path("boot.img"), "--product", "any", "boot:0:" + path("boot.bin")}).status, 0);
    ASSERT_EQ(ovekfw({"pack", "-o", path("lack.img"), "--product", "any", "user:7:" + path("boot.bin")}).status, 0);
    const std::string too_big = "The file [user] is 262145 bytes, larger than MTD device [/dev/mtd3] of 262144 bytes !";
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string text;  // in the output
    };
    const Row rows[] = {
        {{"inspect", path("big.img")}, 1, too_big},
        {{"inspect", "--root", agent_.root(), path("big.img")}, 1, too_big},
        {{"inspect", "--layout", path("proc_mtd"), path("big.img")}, 0, "accepted: the agent would write /dev/mtd3"},
        {{"inspect", path("boot.img")}, 1, "The file [boot] would overwrite the boot loader [/dev/mtd0] !"},
        {{"inspect", "--layout", path("proc_mtd"), path("lack.img")}, 1, "Open the file device node [/dev/mtd7] fail !"},
    };
    for (const Row& r : rows) {
        ToolResult t = ovekfw(r.args);
        EXPECT_EQ(t.status, r.status) << r.args[r.args.size() - 1] << "\n" << t.out << t.err;
        EXPECT_TRUE(contains(t.out, r.text)) << t.out;
    }

    std::vector<std::string> before;
    for (int i = 0; i < 5; ++i) before.push_back(flash(i));
    for (const char* img : {"big.img", "boot.img"}) {
        ToolResult up = ovekctl({"upgrade", path(img)});
        EXPECT_EQ(up.status, 1) << up.out;
        EXPECT_TRUE(contains(up.err, "refused the image, nothing was written: The file [")) << up.err;
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(flash(i) == before[i]) << "mtd" << i;
    EXPECT_FALSE(contains(read_file(agent_.root() + "/sim/commands.log"), "reboot"));
}

TEST_F(FirmwareE2E, InspectGivesTheAgentsVerdictOnADamagedImage) {
    ASSERT_NO_FATAL_FAILURE(make_image("QM-905"));
    std::string img = read_file(path("fw.img"));
    // Offset 182. XOR with a nonzero mask always changes the byte, here by one bit, and the file
    // keeps its length, so the checksum is what has to catch it.
    img[24 + 148 + 10] ^= 0x20;  // a data byte of the kernel
    write_file(path("bad.img"), img);
    ToolResult inspect = ovekfw({"inspect", path("bad.img")});
    EXPECT_EQ(inspect.status, 1);
    EXPECT_TRUE(contains(inspect.out, "MISMATCH")) << inspect.out;
    EXPECT_TRUE(contains(inspect.out, "53      \"The file number [1] checksum fail !\\n\"")) << inspect.out;
    ToolResult up = ovekctl({"upgrade", path("bad.img")});
    EXPECT_EQ(up.status, 1);
    EXPECT_TRUE(contains(up.out, "The file number [1] checksum fail !\n")) << up.out;
}

// inspect reads the header first: a file that is no image, or none at all,
// gets one plain line instead of a listing of its bytes.
TEST_F(FirmwareE2E, InspectOfAFileThatIsNoImageSaysSoPlainly) {
    ASSERT_NO_FATAL_FAILURE(make_image("QM-905"));
    std::string img = read_file(path("fw.img"));
    write_file(path("text"), "not an image, only some text\n");
    write_file(path("random"), random_bytes(4096, 7));
    write_file(path("short"), "0123456789");
    write_file(path("no-entries"), img.substr(0, 4) + std::string(4, '\0') + img.substr(8));
    write_file(path("cut.img"), img.substr(0, img.size() / 2));
    struct Row {
        std::string file;
        std::string err;  // empty: an image, listed and checked
    };
    const Row rows[] = {
        {"missing", ": no such file"},
        {"text", ": not a firmware image (its header_length "},
        {"random", ": not a firmware image (its header_length "},
        {"short", ": not a firmware image (shorter than the 16-byte header)"},
        {"no-entries", ": not a firmware image (it counts no entries)"},
        {"cut.img", ""},  // damaged, not foreign: the agent's check says what is wrong
    };
    for (const Row& r : rows) {
        ToolResult t = ovekfw({"inspect", path(r.file)});
        EXPECT_EQ(t.status, 1) << r.file;
        if (r.err.empty()) {
            EXPECT_TRUE(contains(t.out, "products: 2 listed")) << t.out;
            EXPECT_TRUE(contains(t.out, "54      \"0\"")) << t.out;
            continue;
        }
        EXPECT_EQ(t.out, "") << r.file;
        EXPECT_EQ(t.err.rfind("ovekfw: " + path(r.file) + r.err, 0), 0u) << t.err;
        EXPECT_EQ(std::count(t.err.begin(), t.err.end(), '\n'), 1) << t.err;
    }
}

// The agent removes an image it is done with from its upload folder, and
// only there: an image the manager named elsewhere stays.
TEST_F(FirmwareE2E, ARefusedImageLeavesTheUploadFolderAndOnlyThat) {
    ASSERT_NO_FATAL_FAILURE(make_image("QM-910"));
    ToolResult up = ovekctl({"upgrade", path("fw.img")});
    ASSERT_EQ(up.status, 1) << up.out << up.err;
    EXPECT_TRUE(contains(up.err, "refused the image")) << up.err;
    EXPECT_TRUE(read_file(agent_.root() + "/mnt/ramdisk/fw.img").empty()) << "the refused image stays in the RAM disk";
    write_file(agent_.root() + "/mnt/ramdisk/other", "someone's");

    write_file(agent_.root() + "/home/fw.img", read_file(path("fw.img")));
    manager::Options o;
    o.port = port_;
    o.source = "127.0.0.2";
    manager::Result<manager::Session> s = manager::Session::open(o);
    ASSERT_TRUE(s.ok()) << s.error().text;
    ASSERT_TRUE(s->login("admin", "ovek").ok());
    for (const char* named : {"/home/fw.img", "/mnt/ramdisk/../../home/fw.img", "/mnt/ramdisk/missing.img"}) {
        manager::Result<manager::UpgradeResult> r =
            manager::upgrade_start(*s, named, [](const std::string&) {}, std::chrono::milliseconds(20000));
        ASSERT_TRUE(r.ok()) << named << ": " << r.error().text;
        EXPECT_EQ(r->kind, manager::UpgradeResult::Kind::refused) << named;
    }
    EXPECT_FALSE(read_file(agent_.root() + "/home/fw.img").empty()) << "an image outside the upload folder was removed";
    EXPECT_EQ(read_file(agent_.root() + "/mnt/ramdisk/other"), "someone's");
}

TEST_F(FirmwareE2E, ABlockOnlyImageKeepsTheConnectionUntilTheRestart) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"block", "new", path("cfg.bin")}, {"block", "add", path("cfg.bin"), "kernel_ver", "ip", "4.2.0.0"}}) {
        ASSERT_EQ(ovekfw(args).status, 0);
    }
    ASSERT_EQ(ovekfw({"pack", "-o", path("cfg.img"), "--product", "any", "--config", path("cfg.bin")}).status, 0);
    std::string mtd1 = flash(1);
    ToolResult up = ovekctl({"upgrade", path("cfg.img")});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_TRUE(contains(up.out, "Now upgrade the new configuration file.\nUpgrade the firmware is OK. Rebooting\n"))
        << up.out;
    EXPECT_TRUE(contains(up.out, "version 4.2 (kernel_ver 4.2.0.0)")) << up.out;
    EXPECT_TRUE(flash(1) == mtd1);
}

TEST_F(FirmwareE2E, ToolArgumentsAreCheckedBeforeAnythingIsWritten) {
    // Six bytes will do as an entry's data, but are too short for --config and no block for
    // "show", so one file serves several rows.
    write_file(path("k.bin"), "kernel");
    struct Row {
        std::vector<std::string> args;
        const char* err;
    };
    const Row rows[] = {
        {{"pack", "-o", path("x.img"), "k:1:" + path("k.bin")}, "pack needs --product"},
        {{"pack", "-o", path("x.img"), "--product", "QM-999", "k:1:" + path("k.bin")}, "unknown product QM-999"},
        {{"pack", "-o", path("x.img"), "--product", "any", "k:" + path("k.bin")}, "an entry is NAME:MTD:FILE"},
        {{"pack", "-o", path("x.img"), "--product", "any", "--config", path("k.bin")}, "must be exactly 8192 bytes"},
        {{"pack", "-o", path("x.img"), "--product", "any", "k:1:" + path("missing")}, "cannot read"},
        {{"block", "show", path("k.bin")}, "not a boot-loader block"},
    };
    // EXPECT lets the loop run through the remaining rows after a failure. Each row needs both a
    // nonzero status and its own message, so a refusal for another reason does not pass.
    for (const Row& r : rows) {
        ToolResult t = ovekfw(r.args);
        EXPECT_NE(t.status, 0) << r.err;
        EXPECT_TRUE(contains(t.err, r.err)) << t.err;
    }
    struct stat st;
    // Every pack row names x.img as its output, so one check after the loop covers them all.
    EXPECT_NE(stat(path("x.img").c_str(), &st), 0);
    ASSERT_EQ(ovekfw({"block", "new", path("b.bin")}).status, 0);
    EXPECT_NE(ovekfw({"block", "new", path("b.bin")}).status, 0);  // never overwritten
    // These steps depend on their order: "set" fails while the variable is absent, "add" fails
    // once it exists, and 256 is over the limit of an address field. The final "set" succeeds, and
    // "show" must print its value.
    EXPECT_NE(ovekfw({"block", "set", path("b.bin"), "kernel_ver", "1.0.0.0"}).status, 0);
    ASSERT_EQ(ovekfw({"block", "add", path("b.bin"), "kernel_ver", "ip", "1.0.0.0"}).status, 0);
    EXPECT_NE(ovekfw({"block", "add", path("b.bin"), "kernel_ver", "ip", "1.0.0.0"}).status, 0);
    EXPECT_NE(ovekfw({"block", "set", path("b.bin"), "kernel_ver", "1.0.0.256"}).status, 0);
    ASSERT_EQ(ovekfw({"block", "set", path("b.bin"), "kernel_ver", "1.2.3.4"}).status, 0);
    EXPECT_TRUE(contains(ovekfw({"block", "show", path("b.bin")}).out, "kernel_ver = 1.2.3.4"));
}

TEST_F(FirmwareE2E, UpgradeRefusesALocalFileThatIsNoImageBeforeConnecting) {
    write_file(path("empty.img"), "");
    // Three kinds of bad path: a missing file, an empty one and a directory. The message must name
    // the path given.
    for (const std::string& f : {path("missing.img"), path("empty.img"), work_}) {
        ToolResult r = ovekctl({"upgrade", f});
        EXPECT_EQ(r.status, 1) << f;
        EXPECT_TRUE(contains(r.err, f)) << r.err;
    }
    // The log must be wholly empty, so this also relies on the agent's start logging no command.
    EXPECT_EQ(read_file(agent_.root() + "/sim/commands.log"), "");  // not even tag 50
}

TEST(UploadDirectory, TheDirectoryIsTheFirstQuotedTextOf51) {
    EXPECT_EQ(manager::parse_upload_dir("\"/mnt/ramdisk\" ovekctl"), "/mnt/ramdisk");
    EXPECT_EQ(manager::parse_upload_dir("\"/mnt/ramdisk\" "), "/mnt/ramdisk");
    // Empty quotes give an empty string, which is a result; nullopt is kept for text with no
    // opening or no closing quote, as in the two cases below.
    EXPECT_EQ(manager::parse_upload_dir("\"\" x"), "");
    EXPECT_EQ(manager::parse_upload_dir("/mnt/ramdisk x"), std::nullopt);
    EXPECT_EQ(manager::parse_upload_dir("\"/mnt/ramdisk"), std::nullopt);
}

}  // namespace
