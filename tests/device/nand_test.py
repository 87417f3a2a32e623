"""An upgrade on NAND flash (the stock nandsim module: in RAM, no unlock
support): the missing unlock is no failure, and a failure found before the
first erase refuses the image, with a reply, without a restart."""
import os
import sys
import time
import unittest

from board import Board, BoardCase, make_image, random_file, tool
import subprocess


class Nand(BoardCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.work_folder()
        cls.board = Board(cls.folder, "nand", flash="nand")
        try:
            cls.board.boot()
            # nandsim starts erased at every boot: the factory block goes to
            # the configuration partition first.
            block = os.path.join(cls.folder, "factory.bin")
            subprocess.run([tool("OVEKFW"), "block", "new", block], check=True, capture_output=True)
            for key in ("kernel_ver", "bios_ver", "rootdisk_ver"):
                subprocess.run([tool("OVEKFW"), "block", "add", block, key, "ip", "1.0.0.0"], check=True,
                               capture_output=True)
            r = cls.board.ctl("put", block, "/tmp/factory.bin")
            assert r.status == 0, r
            cls.board.check("cat /tmp/factory.bin > /dev/mtd4")
        except BaseException:
            cls.tearDownClass()
            raise

    def test_1_entry_larger_than_its_partition_refused_without_restart(self):
        self.assertIn('mtd1: 00100000 00004000', self.board.check("cat /proc/mtd"))
        image = make_image(self.folder, "big.img", [("kernel", 1, b"\x77" * (1024 * 1024 + 16384))],
                           kernel_ver="5.0.0.0")
        before = self.board.check("md5sum /dev/mtd1 /dev/mtd4")
        up = self.uptime()
        r = self.board.ctl("upgrade", image, timeout=120)
        self.assertNotEqual(r.status, 0, r)
        self.assertTrue(r.err.strip(), "the refusal reaches the manager:\n%r" % r)
        time.sleep(1)
        self.assertGreater(self.uptime(), up, "the board restarted")
        self.assertEqual(self.board.check("md5sum /dev/mtd1 /dev/mtd4"), before)

    def test_2_flash_without_unlock_is_written(self):
        kernel = random_file(os.path.join(self.folder, "k"), 65536, seed=5)
        image = make_image(self.folder, "fw.img", [("kernel", 1, kernel)], kernel_ver="2.8.0.0")
        mark = self.board.console_size()
        self.board.ctl("upgrade", image, timeout=300)
        # nandsim loses its contents with the restart; what the agent did is on the console.
        console = self.board.console_since(mark)
        self.assertNotIn("unlock fail", console)
        self.assertNotIn("fail !", console)
        self.assertIn("Now upgrade the file [kernel]", console)
        self.assertIn("erase", console)
        self.board.wait_agent()


if __name__ == "__main__":
    unittest.main()
