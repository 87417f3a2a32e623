"""Upgrades that must not go wrong on the board's NOR flash: images whose
entries do not fit the device are refused before anything is erased; an
upgrade cut off halfway is reported as failed; a device without the RAM-disk
script still takes an image."""
import os
import subprocess
import sys
import threading
import time
import unittest

from board import Board, BoardCase, file_md5, make_image, random_file


class FlashFaults(BoardCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.work_folder()
        cls.board = Board(cls.folder, "flash")
        try:
            cls.board.boot()
        except BaseException:
            cls.tearDownClass()
            raise

    def test_1_entries_that_do_not_fit_are_refused_before_erasing(self):
        mib = 1024 * 1024
        cases = [
            ("larger than its partition", [("kernel", 1, b"\x5a" * (mib + 4096))]),
            ("second entry larger than its partition", [("kernel", 1, b"\x11" * 8192),
                                                        ("user", 3, b"\x22" * (256 * 1024 + 4))]),
            ("aimed at the boot loader (mtd0)", [("kernel", 1, b"\x33" * 8192), ("boot", 0, b"\x44" * 8192)]),
            ("aimed at a missing partition", [("kernel", 1, b"\x55" * 8192), ("extra", 7, b"\x66" * 8192)]),
        ]
        for what, entries in cases:
            with self.subTest(what):
                # A case the board took restarts it; the next starts on a board that is up.
                self.board.wait_agent()
                image = make_image(self.folder, "bad.img", entries, kernel_ver="4.0.0.0")
                before = file_md5(self.board.flash_file)
                up = self.uptime()
                r = self.board.ctl("upgrade", image, timeout=120)
                self.assertNotEqual(r.status, 0, r)
                time.sleep(1)
                self.assertGreater(self.uptime(), up, "the board restarted")
                self.assertEqual(file_md5(self.board.flash_file), before, "flash changed")

    def test_2_upgrade_without_the_ram_disk_script(self):
        # A device whose /mnt/ramdisk is not prepared and has no upramdisk.
        self.board.wait_agent()
        self.board.check("umount /mnt/ramdisk && rmdir /mnt/ramdisk; ! command -v upramdisk")
        kernel = random_file(os.path.join(self.folder, "k2"), 65536, seed=2)
        image = make_image(self.folder, "fw2.img", [("kernel", 1, kernel)], kernel_ver="2.7.0.0")
        mark = self.board.console_size()
        r = self.board.ctl("upgrade", image, timeout=300)
        if r.status != 0:
            # Refused: the board did not restart; its RAM disk is put back for the next test.
            self.board.sh("mkdir -p /mnt/ramdisk && mount -t tmpfs tmpfs /mnt/ramdisk")
        self.assertOk(r)
        self.assertIn("version 2.7", r.out)
        self.assertNotRegex(self.board.console_since(mark), r"upramdisk.*not found")

    def test_3_upgrade_cut_off_halfway_is_reported_as_failed(self):
        self.board.wait_agent()
        mib = 1024 * 1024
        kernel = random_file(os.path.join(self.folder, "k3"), mib, seed=3)
        root = random_file(os.path.join(self.folder, "r3"), mib, seed=4)
        image = make_image(self.folder, "fw3.img", [("kernel", 1, kernel), ("rootdisk", 2, root)],
                           kernel_ver="3.1.0.0")
        mark = self.board.console_size()
        result = {}
        t = threading.Thread(target=lambda: result.update(r=self.board.ctl("upgrade", image, timeout=400)))
        t.start()
        # Power is cut while the root disk is being erased; the board starts
        # again from the same flash.
        deadline = time.monotonic() + 120
        while "[/dev/mtd2] erase" not in self.board.console_since(mark):
            self.assertTrue(t.is_alive(), "the upgrade ended before flashing: %r" % result.get("r"))
            self.assertLess(time.monotonic(), deadline, "flashing did not start:\n" + self.board.console_tail())
            time.sleep(0.05)
        self.board.stop()
        self.board.start()
        t.join()
        r = result["r"]
        self.assertNotEqual(r.status, 0, r)
        self.assertNotRegex(r.out, r"back .*version 3\.1")
        self.assertRegex(r.out + r.err, r"(?i)fail|not .*(installed|changed|complete|confirmed)|unchanged|still", r)


if __name__ == "__main__":
    unittest.main()
