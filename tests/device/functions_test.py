"""Every function of the agent on the board's real kernel, checked against
the kernel's own view through the console shell. One board; the tests that
restart it come last."""
import os
import re
import socket
import subprocess
import sys
import time
import unittest

from board import (Board, BoardCase, Hub, file_md5, make_image, md5, random_file, record_phase, run_ovekctl,
                   tool)

LANIP = "192.168.127.21"


class Functions(BoardCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.work_folder()
        cls.hub = Hub(cls.folder)
        cls.board = Board(cls.folder, "fn", hub=cls.hub, lanip=LANIP)
        try:
            cls.board.boot()
        except BaseException:
            cls.tearDownClass()
            raise

    def ctl(self, *args, **kw):
        return self.board.ctl(*args, **kw)

    def test_01_login_lists_the_function_menu(self):
        r = self.ctl("login")
        self.assertOk(r)
        for entry in ("1 Networking", "28 Serial Port", "21 System", "22 File Manager", "24 Programs/Processes"):
            self.assertIn(entry, r.out)

    def test_02_network_show_and_set_on_the_board_network(self):
        n, name = self.board.lan_interface()
        r = self.ctl("net", "show", str(n))
        self.assertOk(r)
        self.assertIn(LANIP, r.out)
        self.assertOk(self.ctl("net", "set", str(n), "address", "192.168.127.99", "netmask", "255.255.255.0"))
        self.assertIn("inet addr:192.168.127.99", self.board.check("ifconfig " + name))
        r = self.ctl("net", "show", str(n))
        self.assertIn("192.168.127.99", r.out)
        # The management connection (the other NIC) is untouched.
        self.assertOk(self.ctl("login"))
        self.assertIn("inet addr:10.0.2.15", self.board.check("ifconfig eth%d" % (1 - n)))

    def test_03_dns(self):
        self.assertOk(self.ctl("dns", "set", "10.0.2.3", "192.168.127.53"))
        conf = self.board.check("cat /etc/resolv.conf")
        self.assertRegex(conf, r"nameserver\s+10\.0\.2\.3")
        self.assertRegex(conf, r"nameserver\s+192\.168\.127\.53")
        r = self.ctl("dns", "show")
        self.assertIn("10.0.2.3", r.out)
        self.assertIn("192.168.127.53", r.out)

    def test_04_serial_settings_reach_the_uart(self):
        cases = [
            ("baud=115200 databits=7 parity=even stopbits=2 flow=hw",
             ["speed 115200 baud", "cs7", " parenb", "-parodd", " cstopb", " crtscts"]),
            ("baud=9600 databits=8 parity=odd stopbits=1 flow=none",
             ["speed 9600 baud", "cs8", " parenb", " parodd", "-cstopb", "-crtscts", "-ixon"]),
            ("baud=38400 databits=8 parity=none stopbits=1 flow=sw",
             ["speed 38400 baud", "-parenb", " ixon"]),
        ]
        for settings, words in cases:
            with self.subTest(settings=settings):
                self.assertOk(self.ctl("serial", "set", "1", *settings.split()))
                stty = " " + self.board.check("stty -a -F /dev/ttyM1").replace("\n", " ")
                for w in words:
                    self.assertIn(w, stty)
                shown = self.ctl("serial", "show", "1")
                self.assertOk(shown)
                self.assertIn(settings.split()[0].split("=")[1], shown.out)

    def test_05_serial_data_both_ways(self):
        self.assertOk(self.ctl("serial", "set", "2", "baud=115200", "databits=8", "parity=none", "stopbits=1",
                               "flow=none"))
        payload = bytes(range(256)) * 4
        with socket.socket(socket.AF_UNIX) as far:
            far.connect(self.board.sock("ttyS2"))
            far.settimeout(10)
            self.board.check("stty -F /dev/ttyM2 raw -echo; (head -c %d /dev/ttyM2 > /tmp/rx &)" % len(payload))
            time.sleep(0.5)
            far.sendall(payload)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                if self.board.check("stat -c %s /tmp/rx").strip() == str(len(payload)):
                    break
                time.sleep(0.3)
            self.assertEqual(self.board.check("md5sum < /tmp/rx").split()[0], md5(payload))
            self.board.check("printf 'from the board\\001\\377' > /dev/ttyM2")
            got = b""
            while len(got) < 16:
                got += far.recv(64)
            self.assertEqual(got, b"from the board\x01\xff")

    def test_06_serial_list_shows_only_ports_with_a_uart(self):
        # ttyM4 is a node of the 8250 driver with no UART behind it.
        self.assertIn("ttyS4", self.board.check("ls -l /dev/ttyM4"))
        r = self.ctl("serial", "show")
        self.assertOk(r)
        rows = [l for l in r.out.splitlines() if re.match(r"\s*\d+\s", l)]
        ports = [int(l.split()[0]) for l in rows]
        self.assertEqual(ports, [0, 1, 2, 3], r.out)
        for l in rows:
            self.assertNotRegex(l, r"\b0 baud|\b5 data", r.out)

    def test_07_serial_mode_the_driver_cannot_set_is_refused(self):
        before = self.ctl("serial", "show", "3")
        r = self.ctl("serial", "set", "3", "mode=2")
        self.assertNotEqual(r.status, 0, "the UART has no interface-mode request:\n%r" % r)
        self.assertTrue(r.err.strip() or r.out.strip(), "a refusal says why")
        after = self.ctl("serial", "show", "3")
        self.assertEqual(before.out, after.out)

    def test_10_clock_set_and_read(self):
        self.assertOk(self.ctl("time", "set", "2030-01-02T03:04:05"))
        self.assertEqual(self.board.check("date +%Y-%m-%d").strip()[:4], "2030")
        r = self.ctl("time")
        self.assertOk(r)
        self.assertIn("2030-01-02", r.out)

    def test_11_rtc_read_and_written_from_the_clock(self):
        self.assertOk(self.ctl("time", "sync-rtc"))
        self.assertIn("2030", self.board.check("hwclock -r"))
        r = self.ctl("rtc")
        self.assertOk(r)
        self.assertIn("2030", r.out)

    def test_12_time_zone(self):
        zones = self.ctl("tz", "list")
        self.assertOk(zones)
        rows = [l for l in zones.out.splitlines() if re.match(r"\s*\*?\s*\d+\s", l) and "*" not in l]
        number, name = re.match(r"\s*(\d+)\s+(.*)", rows[len(rows) // 2]).groups()
        self.assertOk(self.ctl("tz", "set", number))
        shown = self.ctl("tz", "show")
        self.assertIn(name.split()[-1], shown.out)
        self.assertRegex(self.board.check("cat /etc/clock"), r"^TZ=")

    def test_13_host_name_as_the_kernel_has_it(self):
        self.assertOk(self.ctl("hostname", "lab-7"))
        self.assertEqual(self.board.check("hostname").strip(), "lab-7")
        self.assertEqual(self.board.check("cat /proc/sys/kernel/hostname").strip(), "lab-7")
        r = self.ctl("hostname")
        self.assertIn("lab-7", r.out)

    def test_14_processes_listed(self):
        pid = self.board.check("setsid sleep 4321 </dev/null >/dev/null 2>&1 & echo $!").strip()
        r = self.ctl("ps")
        self.assertOk(r)
        rows = [l for l in r.out.splitlines() if l.split()[:1] == [pid]]
        # A row names the program; its arguments are not part of it.
        self.assertTrue(rows and rows[0].split()[-1] == "sleep", "pid %s (sleep 4321) not listed:\n%r" % (pid, r))
        self.assertTrue(any("ovekagent" in l for l in r.out.splitlines()), r.out)

    def test_15_process_killed(self):
        pid = self.board.check("setsid sleep 4322 </dev/null >/dev/null 2>&1 & echo $!").strip()
        self.assertOk(self.ctl("kill", pid))
        time.sleep(0.3)
        status, _ = self.board.sh("kill -0 %s" % pid)
        self.assertNotEqual(status, 0, "pid %s still runs" % pid)

    def test_16_autolaunch_edited(self):
        self.assertOk(self.ctl("autolaunch", "add", "/bin/touch", "/tmp/autolaunched"))
        r = self.ctl("autolaunch", "list")
        self.assertIn("/bin/touch /tmp/autolaunched", r.out)
        self.assertIn("/bin/touch /tmp/autolaunched", self.board.check("cat /etc/ovekagent.boot"))
        self.assertOk(self.ctl("autolaunch", "clear"))
        self.assertNotIn("/tmp/autolaunched", self.board.check("cat /etc/ovekagent.boot"))

    def test_17_users_and_groups_in_the_board_files(self):
        self.assertOk(self.ctl("groups", "add", "lab"))
        self.assertRegex(self.board.check("cat /etc/group"), r"(?m)^lab:x:\d+:")
        self.assertIn("lab", self.ctl("groups").out)
        self.assertOk(self.ctl("users", "add", "tester", "lab"))
        self.assertRegex(self.board.check("cat /etc/passwd"), r"(?m)^tester:x:")
        self.assertRegex(self.board.check("cat /etc/shadow"), r"(?m)^tester:[^:!*]+:")
        self.assertIn("tester", self.ctl("users").out)
        self.assertOk(run_ovekctl(["-t", "20", "login"], port=self.board.port, user="tester", password="tester"))
        self.assertOk(self.ctl("users", "del", "tester"))
        self.assertNotIn("tester", self.board.check("cat /etc/passwd /etc/shadow"))
        self.assertOk(self.ctl("groups", "del", "lab"))
        self.assertNotRegex(self.board.check("cat /etc/group"), r"(?m)^lab:")

    def test_18_put_and_get_byte_for_byte(self):
        local = os.path.join(self.folder, "put.bin")
        data = random_file(local, 300001, seed=18)
        self.assertOk(self.ctl("put", local, "/tmp/put.bin"))
        self.assertEqual(self.board.check("md5sum /tmp/put.bin").split()[0], md5(data))
        back = os.path.join(self.folder, "got.bin")
        self.assertOk(self.ctl("get", "/tmp/put.bin", back))
        with open(back, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_19_same_commands_on_the_board_and_the_simulated_device(self):
        """Times one command list on the board and on the x86-64 agent with a
        simulated device; the ratio goes into the phase table."""
        local = os.path.join(self.folder, "ratio.bin")
        random_file(local, 300000, seed=19)
        commands = [["login"], ["net", "list"], ["net", "show", "0"], ["net", "show", "1"], ["dns", "show"],
                    ["serial", "show"], ["time"], ["rtc"], ["tz", "show"], ["hostname"], ["sysinfo"], ["ls", "/"],
                    ["users"], ["groups"], ["autolaunch", "list"], ["put", local, "/tmp/ratio.bin"],
                    ["get", "/tmp/ratio.bin", local + ".back"], ["ls", "/tmp"]]
        sim = os.path.join(self.folder, "sim")
        os.makedirs(os.path.join(sim, "conf"), exist_ok=True)
        with open(os.path.join(sim, "conf", "config"), "w") as f:
            f.write("server_udp_port 0\n")
        port = __import__("board").free_port()
        env = dict(os.environ, OVEK_ADMIN_PASSWORD="ovek")
        agent = subprocess.Popen([tool("OVEKAGENT"), "-r", os.path.join(sim, "root"), "-c",
                                  os.path.join(sim, "conf"), "-p", str(port)], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while run_ovekctl(["-t", "2", "login"], port=port).status != 0:
                self.assertLess(time.monotonic(), deadline, "the simulated agent did not start")
                time.sleep(0.2)
            times = {}
            for where, p in (("board", self.board.port), ("simulated", port)):
                t0 = time.monotonic()
                for c in commands:
                    self.assertOk(run_ovekctl(["-t", "20"] + c, port=p), "%s: %s" % (where, c))
                times[where] = time.monotonic() - t0
        finally:
            agent.terminate()
            agent.wait()
        record_phase("%d ovekctl commands on the board" % len(commands), times["board"])
        record_phase("the same on the simulated device (x86-64)", times["simulated"])
        record_phase("ratio board / simulated (x)", times["board"] / times["simulated"])

    # -- these restart the board ----------------------------------------------------------------------
    def upgrade_image(self):
        kernel = random_file(os.path.join(self.folder, "zImage"), 300001, seed=30)
        root = random_file(os.path.join(self.folder, "root.img"), 524288, seed=31)
        image = make_image(self.folder, "fw.img", [("kernel", 1, kernel), ("rootdisk", 2, root)],
                           kernel_ver="2.6.0.1")
        return image, kernel, root

    def test_30_upgrade_flashes_restarts_and_reports_its_version(self):
        image, kernel, root = self.upgrade_image()
        mark = self.board.console_size()
        t0 = time.monotonic()
        r = self.ctl("upgrade", image, timeout=300)
        record_phase("upgrade (%d kB image), flash, restart, back" % (os.path.getsize(image) // 1000),
                     time.monotonic() - t0)
        type(self).upgrade_console = self.board.console_since(mark)
        type(self).upgrade_result = r
        self.assertOk(r)
        self.board.wait_agent()
        self.assertEqual(self.board.check("head -c %d /dev/mtd1 | md5sum" % len(kernel)).split()[0], md5(kernel))
        self.assertEqual(self.board.check("head -c %d /dev/mtd2 | md5sum" % len(root)).split()[0], md5(root))
        # The boot-loader block as the flash file holds it.
        with open(self.board.flash_file, "rb") as f:
            f.seek(2560 * 1024)
            block = f.read(8192)
        path = os.path.join(self.folder, "block-after.bin")
        with open(path, "wb") as f:
            f.write(block)
        shown = subprocess.run([tool("OVEKFW"), "block", "show", path], capture_output=True, text=True)
        self.assertEqual(shown.returncode, 0, shown.stdout + shown.stderr)
        self.assertRegex(shown.stdout, r"kernel_ver\b.*2\.6\.0\.1")

    def test_31_upgrade_reports_the_new_version(self):
        r = getattr(self, "upgrade_result", None)
        self.assertIsNotNone(r, "no upgrade ran")
        self.assertIn("version 2.6", r.out, r)
        self.assertNotIn("cannot be read", r.out + r.err)

    def test_32_upgrade_runs_no_missing_script(self):
        console = getattr(self, "upgrade_console", None)
        self.assertIsNotNone(console, "no upgrade ran")
        self.assertNotRegex(console, r"upramdisk.*not found", console)

    def test_33_refused_image_leaves_flash_untouched(self):
        image = make_image(self.folder, "other.img", [("kernel", 1, b"\x01" * 4096)], product="QM-901",
                           kernel_ver="3.0.0.0")
        before = file_md5(self.board.flash_file)
        uptime = float(self.board.check("cut -d' ' -f1 /proc/uptime"))
        r = self.ctl("upgrade", image, timeout=120)
        self.assertNotEqual(r.status, 0, r)
        time.sleep(1)
        self.assertGreater(float(self.board.check("cut -d' ' -f1 /proc/uptime")), uptime, "the board restarted")
        self.assertEqual(file_md5(self.board.flash_file), before)
        self.assertOk(self.ctl("login"))

    def test_40_reboot(self):
        t0 = time.monotonic()
        r = self.ctl("reboot", "--yes", timeout=200)
        record_phase("ovekctl reboot --yes", time.monotonic() - t0)
        self.board.wait_agent()
        uptime = float(self.board.check("cut -d' ' -f1 /proc/uptime"))
        self.assertLess(uptime, time.monotonic() - t0 + 1, "the board did not restart")
        self.assertOk(r)
        self.assertNotIn("did not restart", r.out + r.err)


if __name__ == "__main__":
    unittest.main()
