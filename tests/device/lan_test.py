"""Three boards on one vde hub: the gateway finds both devices by their
answers to its real broadcast (255.255.255.255; no gateways file), and
--via runs commands on each through it. The gateway's local manager is the
board's own ovekctl, on its loopback."""
import sys
import time
import unittest

from board import Board, BoardCase, Hub, record_phase

DEVICES = {"dev1": "192.168.127.11", "dev2": "192.168.127.12"}


class Lan(BoardCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.work_folder()
        cls.hub = Hub(cls.folder)
        cls.boards = [Board(cls.folder, "gw", hub=cls.hub, lan_mac="52:54:00:00:02:01", lanip="192.168.127.1",
                            langw="192.168.127.254")]
        for i, (name, ip) in enumerate(DEVICES.items()):
            cls.boards.append(Board(cls.folder, name, hub=cls.hub, lan_mac="52:54:00:00:02:1%d" % i, lanip=ip,
                                    langw="192.168.127.254"))
        try:
            t0 = time.monotonic()
            for b in cls.boards:
                b.start()
            for b in cls.boards:
                b.wait_agent()
            record_phase("3 boards started together -> 3 agents log in", time.monotonic() - t0)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.gw = cls.boards[0]

    @classmethod
    def tearDownClass(cls):
        for b in cls.boards:
            print("--- %s console's last lines:\n%s" % (b.name, b.console_tail(12)), file=sys.stderr)
            b.stop()
        cls.hub.stop()

    def on_gateway(self, args, timeout=60, host="127.0.0.1"):
        # ovekctl on the gateway board, at its own agent (or, with --via, at
        # the device that host names there).
        return self.gw.sh("OVEK_PASSWORD=ovek ovekctl -H %s -p 7000 -t 20 %s" % (host, args), timeout)

    def test_1_gateway_finds_both_devices_by_broadcast(self):
        self.assertEqual(self.gw.sh("test -e /etc/gateways")[0], 1, "no gateways file on the gateway")
        t0 = time.monotonic()
        status, out = self.on_gateway("devices", timeout=90)
        record_phase("gateway's devices (announce, connect, report)", time.monotonic() - t0)
        self.assertEqual(status, 0, out)
        for name, ip in DEVICES.items():
            self.assertIn(ip, out)
            self.assertIn(name, out)

    def test_2_via_reaches_each_device(self):
        for name, ip in DEVICES.items():
            with self.subTest(name):
                status, out = self.on_gateway("--via 127.0.0.1 -u admin net show 0", host=ip)
                self.assertEqual(status, 0, out)
                self.assertIn(ip, out)
                status, out = self.on_gateway("--via 127.0.0.1 -u admin sysinfo", host=ip)
                self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main()
