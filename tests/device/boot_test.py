"""The board's boot files: after a restart the agent is started by them (the
board's init does not step in) with its own path and settings folder, and
they apply the stored settings and run the auto-launch programs."""
import sys
import time
import unittest

from board import Board, BoardCase


class BootFiles(BoardCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.work_folder()
        cls.board = Board(cls.folder, "boot", fallback=False)
        try:
            cls.board.boot()
            for args in (("hostname", "booted-7"), ("serial", "set", "1", "baud=57600", "databits=7"),
                         ("autolaunch", "add", "/bin/touch", "/tmp/autolaunched")):
                r = cls.board.ctl(*args)
                assert r.status == 0, r
            # A restart from the console, so that this suite does not rest on
            # ovekctl's reboot.
            cls.mark = cls.board.console_size()
            cls.board.send("sync; echo b > /proc/sysrq-trigger")
            deadline = time.monotonic() + 60
            while "boot files done" not in cls.board.console_since(cls.mark):
                assert time.monotonic() < deadline, "the board did not restart:\n" + cls.board.console_tail()
                time.sleep(0.2)
            time.sleep(1)
        except BaseException:
            cls.tearDownClass()
            raise

    def test_agent_started_by_the_boot_files(self):
        self.board.wait_agent(30)
        cmdline = self.board.check("tr '\\0' ' ' < /proc/$(pidof ovekagent)/cmdline").strip()
        self.assertEqual(cmdline, "/usr/sbin/ovekagent -c /etc")
        self.assertNotIn("started no agent", self.board.console_since(self.mark))

    def test_stored_settings_applied_at_boot(self):
        self.assertEqual(self.board.check("hostname").strip(), "booted-7")
        stty = self.board.check("stty -a -F /dev/ttyM1")
        self.assertIn("speed 57600 baud", stty)
        self.assertIn("cs7", stty)

    def test_autolaunch_programs_run_at_boot(self):
        status, _ = self.board.sh("test -f /tmp/autolaunched")
        self.assertEqual(status, 0, "/tmp/autolaunched missing; /etc/ovekagent.boot:\n"
                         + self.board.check("cat /etc/ovekagent.boot"))


if __name__ == "__main__":
    unittest.main()
