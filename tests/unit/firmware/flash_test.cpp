// Phase 2 on the simulated flash: partitions written byte for byte and the
// rest erased, the block's versions carried over with a fresh CRC, skipped
// partitions, checked writes, the connection closed when flashing begins,
// and the reboot sequence.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/loop.h"
#include "core/text.h"
#include "firmware/bootblock.h"
#include "firmware/product.h"
#include "firmware/upfirm.h"
#include "fw_fixture.h"

namespace fwtest {
namespace {

using namespace firmware;

// The braces build the string from four separate chars, so zero bytes are kept: v4(1, 0, 0, 0) has
// length 4, where a C string would end after its first byte.
std::string v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return std::string{char(a), char(b), char(c), char(d)}; }

// Compared as a whole with the command log, so a missing, added or reordered step fails the test.
// The order runs from signalling the processes through taking the network down to the sync, which
// must come before the reboot.
const char* const RebootLog =
    "kill -20 1\nsetpgrp\nkill -19 -1\nkill -1 -1\nkill -15 -1\nkill -9 -1\nifdown -a &> /dev/null\nsync\nreboot\n";

class Flashing : public FirmwareTest {
protected:
    // Reads the start of a partition as a block. EXPECT_GE reports a short file but does not
    // return, so the min keeps the copy inside the bytes that were read.
    Block block_of(const std::string& device_path) {
        Block b;
        std::string bytes = get_file(device_path);
        EXPECT_GE(bytes.size(), BLOCK_SIZE);
        std::memcpy(b.data(), bytes.data(), std::min(bytes.size(), BLOCK_SIZE));
        return b;
    }
    static std::string value(const Block& b, const char* key) {
        uint8_t out[MAX_VALUE_SIZE];
        if (config_get(b, key, out) < 0) return "<none>";
        return std::string(reinterpret_cast<char*>(out), 4);
    }
    // Offset of the entry's type byte inside the block. 0 also stands for a key that is not there,
    // so a missing entry loses every "comes after" comparison.
    static size_t place(const Block& b, const char* key) {
        size_t at = 0;
        return config_walk(b, key, &at) ? at : 0;
    }
    // The partition's expected content: the data, then erased bytes.
    static std::string written(const std::string& data, size_t size) {
        // The data must not be larger than the partition, or the unsigned subtraction wraps. For
        // "abc" on a 262144-byte partition this gives 3 data bytes and 262141 bytes of 0xFF.
        return data + std::string(size - data.size(), '\xFF');
    }
};

// The full path with two partitions and a block. The image's block is not copied to flash as it
// stands: its version entries are merged into the block the device already has, and everything
// else in the device's block survives.
TEST_F(Flashing, WritesPartitionsErasesTheRestCarriesVersionsAndClosesWhenFlashingBegins) {
    // The device's block lacks rootdisk_ver and has something after the block in its erase block.
    Block old = make_block({{5, {"kernel_ver", v4(1, 0, 0, 0)}},
                            {5, {"bootp_my_ip", v4(10, 0, 0, 1)}},
                            {5, {"bios_ver", v4(1, 1, 0, 0)}}});
    // 57344 random bytes fill the 64 KiB erase block behind the 8192-byte block. Rewriting the
    // block erases them too, so they come back only if they were read first and written again.
    std::string tail = random_bytes(65536 - 8192, 9);
    put_file("/dev/mtd4", block_bytes(old) + tail);
    // With 'Z' everywhere, the 0xFF bytes expected behind the kernel can come only from a real
    // erase, not from flash that was blank already.
    put_file("/dev/mtd1", std::string(1024 * 1024, 'Z'));  // not erased before
    std::vector<std::string> before = flash();

    // bootp_my_ip is in both blocks with different values, and the device must keep its own
    // 10.0.0.1. rootdisk_ver is only in the new block and has to be added.
    Block fresh = make_block({{5, {"bootp_my_ip", v4(192, 168, 0, 9)}},  // not a version: stays
                              {5, {"rootdisk_ver", v4(3, 1, 0, 0)}},
                              {5, {"kernel_ver", v4(2, 6, 0, 1)}}});
    TestImage img;
    img.products = {default_product_id()};
    // Both sizes are odd, so neither ends on a word or an erase block boundary: 300001 bytes are
    // four blocks of 65536 and 37857 bytes more. The whole partition is erased all the same.
    std::string kernel = random_bytes(300001, 4), user = random_bytes(5001, 5);
    img.entries.push_back({"kernel", 1, kernel, "", {}, {}, {}});
    img.entries.push_back({"configuration", 4, block_bytes(fresh), "", {}, {}, {}});
    img.entries.push_back({"user", 3, user, "", {}, {}, {}});
    put_file("/mnt/ramdisk/fw.img", build_image(img));

    // The frames stop at the first partition because the connection is closed when its erase
    // begins. The 54 "1" therefore means that flashing has started, not that it succeeded, and
    // later progress appears only on the console.
    EXPECT_EQ(texts(start("/mnt/ramdisk/fw.img")),
              (std::vector<std::string>{"53 Firmware upgrading, please wait.",
                                        "53 Upgrade firmware utility version QM-90X.\n",
                                        "53 To check source firmware file context.\n",
                                        "53 The source firmware file context is OK.\n",
                                        "53 This step will upgrade firmware. All the data on flash will be destroyed.\n",
                                        "53 Format MTD device [/dev/mtd1] ...\n", "53 Sytem will reboot in few minutes.",
                                        "54 1"}));
    EXPECT_TRUE(hung_up_);

    std::vector<std::string> after = flash();
    // mtd0 and mtd2 are named by no entry of the image and must stay byte for byte as they were.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_TRUE(after[1] == written(kernel, 1024 * 1024)) << "mtd1 differs";
    EXPECT_TRUE(after[3] == written(user, 256 * 1024)) << "mtd3 differs";

    Block now = block_of("/dev/mtd4");
    // The merge changes the block's bytes, so the CRC stored in it has to be computed again after
    // the last change.
    EXPECT_EQ(stored_crc(now), block_crc(now));
    EXPECT_EQ(value(now, "kernel_ver"), v4(2, 6, 0, 1));
    // An existing key keeps its offset: only the value bytes are replaced, and the entries behind
    // it do not move.
    EXPECT_EQ(place(now, "kernel_ver"), place(old, "kernel_ver"));  // set in place
    EXPECT_EQ(value(now, "bios_ver"), v4(1, 1, 0, 0));
    EXPECT_EQ(value(now, "bootp_my_ip"), v4(10, 0, 0, 1));
    EXPECT_EQ(value(now, "rootdisk_ver"), v4(3, 1, 0, 0));
    size_t at = place(now, "rootdisk_ver");
    EXPECT_EQ(now[at], 5);  // added as type 5, after the old entries
    EXPECT_GT(at, place(now, "bios_ver"));
    EXPECT_TRUE(after[4].substr(8192) == tail) << "the rest of the erase block was not kept";

    // The number after @ is the end of the erased block in hex, and the percentage is rounded
    // down: 1 MiB has 16 blocks, so block 1 gives 6 (6.25) and block 3 gives 18 (18.75). Each step
    // starts with a carriage return to redraw the same line, and only the last one ends it.
    EXPECT_EQ(console_,
              "Now upgrade the file [kernel].\n"
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ 10000 --  6% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ 20000 -- 12% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ 30000 -- 18% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ 40000 -- 25% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ 50000 -- 31% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ 60000 -- 37% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ 70000 -- 43% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ 80000 -- 50% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ 90000 -- 56% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ a0000 -- 62% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ b0000 -- 68% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ c0000 -- 75% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ d0000 -- 81% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ e0000 -- 87% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ f0000 -- 93% complete."
              "\rMTD device [/dev/mtd1] erase 64 Kibyte @ 100000 -- 100% complete.\n"
              "Now upgrade the file [user].\n"
              "\rMTD device [/dev/mtd3] erase 64 Kibyte @ 10000 -- 25% complete."
              "\rMTD device [/dev/mtd3] erase 64 Kibyte @ 20000 -- 50% complete."
              "\rMTD device [/dev/mtd3] erase 64 Kibyte @ 30000 -- 75% complete."
              "\rMTD device [/dev/mtd3] erase 64 Kibyte @ 40000 -- 100% complete.\n");
    EXPECT_EQ(command_log(), RebootLog);
}

// With no partition to erase there is no early hang-up, so the manager stays connected while the
// block is written and hears the result as a 53 text. No 54 frame is sent on this path when it
// succeeds.
TEST_F(Flashing, AnImageWithOnlyABlockWritesNoPartitionAndClosesTheConnectionBeforeTheRestart) {
    std::vector<std::string> before = flash();
    TestImage img;  // no product list: every device accepts it
    img.entries.push_back({"configuration", 4, block_bytes(make_block({{5, {"kernel_ver", v4(2, 6, 0, 0)}}})), "", {}, {}, {}});
    put_file("/mnt/ramdisk/cfg.img", build_image(img));

    // The argument arrives in quotes, with backslashes as separators and one more at its end, and
    // must still lead to /mnt/ramdisk/cfg.img.
    EXPECT_EQ(texts(start("\"\\mnt\\ramdisk\\cfg.img\\\"")),
              (std::vector<std::string>{"53 Firmware upgrading, please wait.",
                                        "53 Upgrade firmware utility version QM-90X.\n",
                                        "53 To check source firmware file context.\n",
                                        "53 The source firmware file context is OK.\n",
                                        "53 This step will upgrade firmware. All the data on flash will be destroyed.\n",
                                        "53 Now upgrade the new configuration file.\n",
                                        "53 Upgrade the firmware is OK. Rebooting\n"}));
    // A restarting kernel sends nothing: the agent ends the connection itself.
    EXPECT_TRUE(hung_up_);
    std::vector<std::string> after = flash();
    // mtd4 is left out of the loop because its block is rewritten; it is checked by its content
    // below.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(after[i], before[i]) << "mtd" << i;
    Block now = block_of("/dev/mtd4");
    EXPECT_EQ(value(now, "kernel_ver"), v4(2, 6, 0, 0));
    EXPECT_EQ(stored_crc(now), block_crc(now));
    // The erase progress belongs to partitions, so writing the block alone leaves the console
    // empty.
    EXPECT_EQ(console_, "");
    EXPECT_EQ(command_log(), RebootLog);
}

// An image without a configuration entry still causes the device's block to be written again, and
// a wrong CRC on the device does not stop the upgrade.
TEST_F(Flashing, WithoutABlockTheDeviceBlockIsWrittenBackWithAFreshCrc) {
    std::string mtd4 = get_file("/dev/mtd4");
    std::string broken = mtd4;
    // Damages the last byte of the 8192-byte block. The XOR with a nonzero value always changes
    // it, so the comparison with the undamaged copy below can succeed only if the CRC was computed
    // again.
    broken[8191] = static_cast<char>(broken[8191] ^ 0x55);
    put_file("/dev/mtd4", broken);
    TestImage img;
    img.entries.push_back({"kernel", 1, random_bytes(4000, 7), "", {}, {}, {}});
    put_file("/mnt/ramdisk/fw.img", build_image(img));
    std::vector<std::string> t = texts(start("/mnt/ramdisk/fw.img"));
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), "54 1");
    EXPECT_TRUE(get_file("/dev/mtd4") == mtd4) << "the block is not the old one with its CRC";
    EXPECT_EQ(get_file("/dev/mtd1").substr(0, 4000), img.entries[0].data);
}

TEST_F(Flashing, ErasesInTheEraseSizeTheSimulationGives) {
    // Each line of this file names a partition and its erase size; other tests add a third word
    // that selects a failure. At 131072 bytes the 256 KiB partition takes two steps, ending at
    // 20000 and 40000 hex.
    put_file("/sim/flash", "# partition erase-size\nmtd3 131072\n");
    TestImage img;
    img.entries.push_back({"user", 3, "abc", "", {}, {}, {}});
    put_file("/mnt/ramdisk/fw.img", build_image(img));
    start("/mnt/ramdisk/fw.img");
    EXPECT_EQ(console_,
              "Now upgrade the file [user].\n"
              "\rMTD device [/dev/mtd3] erase 128 Kibyte @ 20000 -- 50% complete."
              "\rMTD device [/dev/mtd3] erase 128 Kibyte @ 40000 -- 100% complete.\n");
    EXPECT_TRUE(get_file("/dev/mtd3") == written("abc", 256 * 1024));
}

// A device that cannot take the image, found before anything is erased: the
// manager hears why (53) and that it failed (54 "0"), nothing is written and
// the device keeps running with the agent's own signal handlers.
TEST_F(Flashing, EveryFailureBeforeTheFirstEraseRefusesTheUpgrade) {
    // One reason for refusal. The last three frames of each run are the specific reason, the
    // general failure text and 54 "0".
    struct Row {
        const char* name;
        const char* sim_flash;           // ROOT/sim/flash, or null
        std::vector<TestEntry> entries;  // kernel and user unless given
        std::string why;                 // the 53 line before the failure text
    };
    std::string kernel = random_bytes(1000, 3), user = random_bytes(1000, 4);
    std::vector<TestEntry> both = {{"kernel", 1, kernel, "", {}, {}, {}}, {"user", 3, user, "", {}, {}, {}}};
    TestEntry block_only{"configuration", 4, block_bytes(make_block({{5, {"kernel_ver", v4(9, 9, 0, 0)}}})), "", {}, {}, {}};
    // In most rows the kernel on mtd1 is fine and the fault lies in a later entry or in the
    // block's partition, so every target has to be examined before mtd1 is erased. The size row is
    // one byte over: 262145 against 262144. Only the first partition's unlock counts here, as a
    // later one is unlocked after erasing has begun.
    const Row rows[] = {
        {"second partition answers no MEMGETINFO", "mtd3 65536 info-fails\n", both,
         "Unable to get MTD device [/dev/mtd3] information !\n"},
        {"a partition the device lacks", nullptr,
         {both[0], {"extra", 7, "x", "", {}, {}, {}}}, "Open the file device node [/dev/mtd7] fail !\n"},
        {"the boot loader", nullptr, {both[0], {"boot", 0, "boot", "", {}, {}, {}}},
         "The file [boot] would overwrite the boot loader [/dev/mtd0] !\n"},
        {"larger than its partition", nullptr,
         {both[0], {"user", 3, random_bytes(256 * 1024 + 1, 6), "", {}, {}, {}}},
         "The file [user] is 262145 bytes, larger than MTD device [/dev/mtd3] of 262144 bytes !\n"},
        {"the block's partition answers no MEMGETINFO", "mtd4 65536 info-fails\n", both,
         "Unable to get MTD device information !\n"},
        {"the first partition refuses to unlock", "mtd1 65536 unlock-fails\n", both,
         "\nMTD device [/dev/mtd1] unlock fail !\n"},
        {"a block-only image whose block refuses to unlock", "mtd4 65536 unlock-fails\n", {block_only},
         "Unlock MTD device fail !\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        reseed_flash();
        // Rows without a flash setting must not inherit the failure that the row before them
        // simulated.
        unlink(host("/sim/flash").c_str());
        if (r.sim_flash) put_file("/sim/flash", r.sim_flash);
        std::vector<std::string> before = flash();
        // Installs the agent's handlers in the test process, so that there is something to lose:
        // an upgrade that ignored or reset SIGTERM before refusing would show in the comparison at
        // the end of the row.
        core::install_signals();  // as the agent runs
        struct sigaction agents {};
        sigaction(SIGTERM, nullptr, &agents);
        TestImage img;
        img.entries = r.entries;
        put_file("/mnt/ramdisk/fw.img", build_image(img));
        std::vector<std::string> t = texts(start("/mnt/ramdisk/fw.img"));
        // Has to be an ASSERT: with fewer than three frames the unsigned index t.size() - 3 would
        // wrap and read outside the vector.
        ASSERT_GE(t.size(), 3u);
        EXPECT_EQ(t[t.size() - 3], "53 " + r.why);
        EXPECT_EQ(t[t.size() - 2],
                  "53 Upgrading firmware failed. Please check if the target disk space is enough, and the firmware "
                  "software is correct.");
        EXPECT_EQ(t.back(), "54 0");
        // A refused upgrade leaves the connection open, which is also why all rows can share the
        // one from the fixture.
        EXPECT_FALSE(hung_up_);
        EXPECT_TRUE(flash() == before) << "something was written";
        EXPECT_EQ(command_log(), "");
        struct sigaction now {};
        sigaction(SIGTERM, nullptr, &now);
        EXPECT_EQ(now.sa_handler, agents.sa_handler) << "the agent's own SIGTERM handler is gone";
    }
}

// Flash without lock support (a NOR chip without it, nandsim): the driver
// answers MEMUNLOCK with EOPNOTSUPP, and there is nothing to unlock.
TEST_F(Flashing, FlashWithoutLockSupportIsWrittenAsIfUnlocked) {
    // NOR without unlock (the MTD core's EOPNOTSUPP) and NAND without lock
    // operations (the NAND core's own ENOTSUPP, as on nandsim).
    for (const char* word : {"no-lock", "nand-no-lock"}) {
        SCOPED_TRACE(word);
        reseed_flash();
        // Both the data partition and the block's partition lack lock support, since each is
        // unlocked by a step with its own failure text.
        put_file("/sim/flash", std::string("mtd1 65536 ") + word + "\nmtd4 65536 " + word + "\n");
        // A completed upgrade hangs up, so each pass needs a new logged-in connection. The old far
        // end is closed first, or its descriptor would be lost when peer_ is overwritten.
        if (peer_ >= 0) close(peer_);
        conn_ = unitsupport::connect_socketpair(&peer_, core::CONN_LOGGED_IN);
        TestImage img;
        // 70000 bytes reach into a second erase block (65536 and 4464 more), so the write has to
        // go on past the first.
        std::string kernel = random_bytes(70000, 8);
        img.entries.push_back({"kernel", 1, kernel, "", {}, {}, {}});
        img.entries.push_back(
            {"configuration", 4, block_bytes(make_block({{5, {"kernel_ver", v4(2, 6, 0, 0)}}})), "", {}, {}, {}});
        put_file("/mnt/ramdisk/fw.img", build_image(img));
        std::vector<std::string> t = texts(start("/mnt/ramdisk/fw.img"));
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.back(), "54 1");
        EXPECT_TRUE(get_file("/dev/mtd1") == written(kernel, 1024 * 1024)) << console_;
        EXPECT_EQ(value(block_of("/dev/mtd4"), "kernel_ver"), v4(2, 6, 0, 0)) << console_;
        EXPECT_EQ(console_.find("unlock fail"), std::string::npos) << console_;
        EXPECT_EQ(console_.find("Unlock MTD device fail"), std::string::npos) << console_;
        // reseed_flash empties the log at the start of each pass, so this matches exactly one
        // reboot sequence.
        EXPECT_EQ(command_log(), RebootLog);
    }
}

// Once something is erased there is no way back: a failure is reported, the
// rest is still written and the device restarts. While the manager is still
// connected (an image with only a block) it hears the failure, not "OK".
TEST_F(Flashing, AFailureAfterTheFirstEraseIsReportedAndTheSequenceGoesOn) {
    struct Row {
        const char* sim_flash;
        bool block_only;
        std::string console;
    };
    // In the mtd3 row the kernel is already erased when the unlock fails, so the run goes on where
    // a failed unlock of mtd1 would have refused it. The mtd4 failure appears twice because only
    // the block-only image still has a manager connected to hear it.
    const Row rows[] = {
        {"mtd3 65536 unlock-fails\n", false, "\nMTD device [/dev/mtd3] unlock fail !\n"},
        {"mtd1 65536 erase-fails\n", false, "\nMTD device [/dev/mtd1] erase fail !\n"},
        {"mtd1 65536 write-fails\n", false, "MTD device [/dev/mtd1] write fail !\n"},
        {"mtd4 65536 write-fails\n", false, "Write configuration file fail !\n"},
        {"mtd4 65536 write-fails\n", true, "Write configuration file fail !\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.sim_flash) + (r.block_only ? " (block only)" : ""));
        reseed_flash();
        put_file("/sim/flash", r.sim_flash);
        if (peer_ >= 0) close(peer_);
        conn_ = unitsupport::connect_socketpair(&peer_, core::CONN_LOGGED_IN);
        TestImage img;
        std::string user = random_bytes(1000, 4);
        if (!r.block_only) {
            img.entries.push_back({"kernel", 1, random_bytes(1000, 3), "", {}, {}, {}});
            img.entries.push_back({"user", 3, user, "", {}, {}, {}});
        }
        img.entries.push_back({"configuration", 4, block_bytes(make_block({{5, {"kernel_ver", v4(2, 6, 0, 0)}}})), "", {}, {}, {}});
        put_file("/mnt/ramdisk/fw.img", build_image(img));
        std::vector<std::string> t = texts(start("/mnt/ramdisk/fw.img"));
        EXPECT_NE(console_.find(r.console), std::string::npos) << console_;
        if (!r.block_only) {
            // Compares two truths: the user data must be on mtd3 exactly when the row's failure is
            // not on mtd3. For "mtd1 65536 erase-fails" the right side is true and the data must
            // be there; for "mtd3 65536 unlock-fails" it is false and must not be.
            EXPECT_EQ(get_file("/dev/mtd3").substr(0, 1000) == user, std::string(r.sim_flash).rfind("mtd3", 0) != 0);
        } else {
            ASSERT_GE(t.size(), 2u);
            // The reason goes to the manager as well as to the console, followed by the general
            // failure line in place of the OK text.
            EXPECT_EQ(t[t.size() - 2], "53 " + r.console);
            EXPECT_EQ(t.back(), std::string("53 ") + UPGRADE_FAILED_LINE);
        }
        EXPECT_TRUE(hung_up_);
        // The device restarts after a failure too, with the same sequence as after a success.
        EXPECT_EQ(command_log(), RebootLog);
    }
}

}  // namespace
}  // namespace fwtest
