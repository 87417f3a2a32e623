// Tags 50 and 52 as the dispatcher sees them, and the product id of the device.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vars.h"
#include "firmware/product.h"
#include "firmware/upfirm.h"
#include "fw_fixture.h"
#include "protocol/handler.h"

namespace fwtest {
namespace {

class Commands : public FirmwareTest {};

TEST_F(Commands, UploadDirectoryEchoesThePayloadAfterPreparingTheRamDisk) {
    for (const char* payload : {"manager 7 \"x y\"", ""}) {
        EXPECT_EQ(texts(call(firmware::upfirm_getdir, 50, payload)),
                  std::vector<std::string>{std::string("51 \"/mnt/ramdisk\" ") + payload});
    }
}

// A device without the script "upramdisk" (most systems): the agent makes the
// folder itself and runs nothing; where the device has it, it is run.
TEST_F(Commands, TheRamDiskIsPreparedByTheDevicesScriptOrElseByTheAgent) {
    rmdir(host("/mnt/ramdisk").c_str());
    rmdir(host("/mnt").c_str());
    call(firmware::upfirm_getdir, 50, "x");
    struct stat st;
    EXPECT_EQ(stat(host("/mnt/ramdisk").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(command_log(), "");

    mkdir(host("/usr").c_str(), 0755);
    mkdir(host("/usr/sbin").c_str(), 0755);
    put_file("/usr/sbin/upramdisk", "#!/bin/sh\nmount -t ramfs ramfs /mnt/ramdisk\n");
    chmod(host("/usr/sbin/upramdisk").c_str(), 0644);  // not executable: not the shell's command
    call(firmware::upfirm_getdir, 50, "x");
    EXPECT_EQ(command_log(), "");
    chmod(host("/usr/sbin/upramdisk").c_str(), 0755);
    call(firmware::upfirm_getdir, 50, "x");
    EXPECT_EQ(command_log(), "upramdisk\n");
}

TEST_F(Commands, StartWithoutAnArgumentIsIgnored) {
    // Three ways to end up without an argument: nothing, only blanks, and a quote that is never
    // closed.
    for (const char* payload : {"", "   ", "\"unterminated"}) {
        SCOPED_TRACE(payload);
        EXPECT_TRUE(start(payload).empty());
        EXPECT_EQ(console_, "");
    }
}

TEST_F(Commands, OnlyALoggedInManagerReachesTheCommands) {
    // The same connection is used throughout and only its class changes, so the class alone
    // decides whether the commands run.
    conn_->conn_class = core::CONN_REMOTE;
    // Writable arrays are used because the dispatcher is handed the payload as a plain char
    // pointer.
    char p50[] = "x";
    protocol::dispatch_command(conn_, 50, 1, p50);
    char p52[] = "/mnt/ramdisk/fw.img";
    protocol::dispatch_command(conn_, 52, sizeof p52 - 1, p52);
    EXPECT_EQ(unitsupport::read_available(peer_), "");
    EXPECT_EQ(command_log(), "");
    conn_->conn_class = core::CONN_LOGGED_IN;
    protocol::dispatch_command(conn_, 50, 1, p50);
    EXPECT_EQ(texts(unitsupport::parse_frames(unitsupport::read_available(peer_))),
              std::vector<std::string>{"51 \"/mnt/ramdisk\" x"});
}

TEST_F(Commands, ProductIdComesFromTheHardwareIdElseTheDefault) {
    struct Row {
        const char* dev_id;   // content of /dev/id, or null for none
        const char* setting;  // product_id, or null
        uint32_t want;
    };
    // The hardware id is masked before the lookup: 0xABC90300 & 0xFFFFF is 0x90300, the row of the
    // line above it. The setting may be hexadecimal or decimal and counts only when no row
    // matches.
    const Row rows[] = {
        {nullptr, nullptr, 0x19050001},          // the table's default
        {"0x90300\n", nullptr, 0x19030001},      // QM-903
        {"0xABC90300", nullptr, 0x19030001},     // only the low 20 bits count
        {"0x12345", nullptr, 0x19050001},        // no row
        {"not a number", nullptr, 0x19050001},   // unreadable
        {nullptr, "0x19100001", 0x19100001},     // the setting replaces the default
        {"0x12345", "423690241", 423690241},     // also when no row matches
        {"0x90100", "0x19100001", 0x19010001},   // a known hardware id wins
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.dev_id ? r.dev_id : "(no /dev/id)");
        if (r.dev_id)
            put_file("/dev/id", r.dev_id);
        else
            unlink(host("/dev/id").c_str());
        // Each row returns to the defaults, or a product_id set by an earlier row would carry
        // over.
        core::config_defaults();
        core::free_config();
        core::config_defaults();
        if (r.setting) {
            ASSERT_EQ(core::set_var("product_id", r.setting), 0);
        }
        firmware::get_id();
        EXPECT_EQ(firmware::myapid, r.want);
    }
    // One more than 32 bits can hold; negative numbers and model names are refused as well.
    EXPECT_EQ(core::set_var("product_id", "0x100000000"), -1);
    EXPECT_EQ(core::set_var("product_id", "-1"), -1);
    EXPECT_EQ(core::set_var("product_id", "QM-905"), -1);
}

TEST_F(Commands, TheProductTableHasTenRowsAndTheDefaultIsOneOfThem) {
    auto table = firmware::product_table();
    ASSERT_EQ(table.size(), 10u);
    EXPECT_NE(firmware::product_by_id(firmware::default_product_id()), nullptr);
    for (const firmware::Product& p : table) {
        // Lookups use only the low 20 bits, so a table id with higher bits set could never match.
        EXPECT_EQ(p.hardware_id & ~0xFFFFFu, 0u) << p.model;
        // Comparing addresses also proves the hardware ids unique, since two rows sharing one
        // could not both be found.
        EXPECT_EQ(firmware::product_by_hardware(p.hardware_id), &p);
    }
}

}  // namespace
}  // namespace fwtest
