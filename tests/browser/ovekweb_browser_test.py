#!/usr/bin/env python3
"""Browser tests of ovekweb: a real Chromium, driven by Selenium, against
ovekweb and two simulated devices on loopback. Each test leaves a screenshot
of its last page in the output folder.

usage: ovekweb_browser_test.py --agent BIN --ovekweb BIN --ovekfw BIN --out DIR
Exits 77 (skipped) when Chromium, its driver or Selenium is missing.
"""
import argparse
import os
import re
import shutil
import random
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77


def skip(why):
    print(f"SKIP: {why}; the browser tests need Debian's chromium, chromium-driver and "
          f"python3-selenium (scripts/deps.sh installs them)")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip("selenium cannot be imported by " + sys.executable)

ARGS = None
WAIT = 20  # seconds for anything the page waits for
UPGRADE_WAIT = 60


def free_port(kind=socket.SOCK_STREAM):
    # The agent listens on every address: the port must be free on all.
    # Below the kernel's ephemeral range, so that no outgoing connection of a
    # test running beside this one takes the port before it is listened on.
    for _ in range(500):
        port = random.randrange(20000, 32768)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port between 20000 and 32767")


def loopback_net():
    """127.X.Y of this run: its own per pid, so that parallel runs do not meet.
    Clear of 127.0.0.x (ovekweb, the agents' local parties), 127.1.x (the
    benchmarks) and 127.40-239.0.x (the gateway end-to-end tests)."""
    pid = os.getpid()
    return f"127.{240 + pid % 15}.{1 + pid // 15 % 250}"


def wait_listening(addr, port, proc, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((addr, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_log(path, texts, proc, seconds=10):
    """The first of texts that the log shows, or None when the process ends or time runs out."""
    end = time.time() + seconds
    while time.time() < end:
        with open(path, errors="replace") as f:
            log = f.read()
        for t in texts:
            if t in log:
                return t
        if proc.poll() is not None:
            return None
        time.sleep(0.05)
    return None


class World:
    """A gateway agent and two simulated devices, each on a loopback address of
    its own, and ovekweb as the gateway's local manager: its fleet is what the
    gateway's registry lists."""

    UDP_UP = "start up a udp server at port"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ovekweb-browser-")
        self.procs = []
        self.logs = []
        self.web = None
        self.devices = []  # fleet ids, "ADDRESS:TCP_PORT"
        self.net = loopback_net()
        try:
            self.start()
        except BaseException:
            self.close(keep=True)
            raise

    def start(self):
        nodes = []
        for n in (1, 2):
            # A host name and MAC addresses of each device's own (the simulator's are the
            # same for every device), so that each row shows what its device told the gateway.
            sim = f"{self.dir}/dev{n}/root/sim"
            os.makedirs(sim)
            with open(f"{sim}/hostname", "w") as f:
                f.write(f"ovek-dev{n}\n")
            with open(f"{sim}/interfaces", "w") as f:
                f.write("# name address netmask mac up|down\n"
                        "lo 127.0.0.1 255.0.0.0 00:00:00:00:00:00 up\n"
                        f"eth0 192.168.127.254 255.255.255.0 {self.mac(n)} up\n"
                        f"eth1 192.168.126.254 255.255.255.0 00:90:e8:00:0{n}:02 up\n")
            nodes.append(self.start_agent(f"dev{n}", f"{self.net}.{10 + n}"))
        # The gateway announces itself to the devices its gateways file lists; they
        # connect to it and report.
        gw_addr, gw_tcp, _ = self.start_agent("gateway", f"{self.net}.10", [(a, u) for a, _, u in nodes])
        cmd = [ARGS.ovekweb, "--listen", "127.0.0.1:0", "--gateway", f"{gw_addr}:{gw_tcp}",
               "--data", f"{self.dir}/data"]
        for addr, tcp, _ in nodes:
            cmd += ["--device-port", f"{addr}={tcp}"]
            self.devices.append(f"{addr}:{tcp}")
        self.logs.append(open(f"{self.dir}/ovekweb.log", "w"))
        self.web = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.logs[-1],
                                    stdin=subprocess.DEVNULL, text=True)
        self.procs.append(self.web)
        line = self.web.stdout.readline()
        if not line.startswith("ovekweb: serving "):
            raise RuntimeError("ovekweb did not start: " + line)
        self.url = line.split()[-1]

    @staticmethod
    def mac(n):
        """Device n's eth0 MAC address."""
        return f"00:90:e8:00:0{n}:01"

    def start_agent(self, name, addr, gateways=()):
        """An agent on addr with a TCP and a UDP port of its own: (addr, tcp, udp)."""
        root, conf = f"{self.dir}/{name}/root", f"{self.dir}/{name}/conf"
        os.makedirs(root, exist_ok=True)
        os.makedirs(conf)
        with open(f"{conf}/gateways", "w") as f:
            f.writelines(f"{a} {u}\n" for a, u in gateways)
        # A port picked free may be taken before the agent binds it: pick again.
        for attempt in range(5):
            tcp, udp = free_port(), free_port(socket.SOCK_DGRAM)
            with open(f"{conf}/config", "w") as f:
                f.write(f"log_target stderr\nserver_udp_port {udp}\n")
            log = open(f"{self.dir}/{name}/agent{attempt or ''}.log", "w")
            self.logs.append(log)
            p = subprocess.Popen([ARGS.agent, "-r", root, "-c", conf, "-l", addr, "-p", str(tcp)],
                                 stdout=log, stderr=log, stdin=subprocess.DEVNULL)
            # Without its UDP server an agent runs on, but is never announced to nor announces.
            if (wait_listening(addr, tcp, p)
                    and wait_log(log.name, [self.UDP_UP, "no udp server"], p) == self.UDP_UP):
                break
            p.kill()
            p.wait()
        else:
            raise RuntimeError(f"agent {name} did not start; see {self.dir}")
        self.procs.append(p)
        return addr, tcp, udp

    def sanitizer_reports(self):
        """Lines of a sanitizer report in the agents' and ovekweb's logs."""
        found = []
        for f in self.logs:
            with open(f.name, errors="replace") as log:
                found += [f"{f.name}: {line.rstrip()}" for line in log
                          if "ERROR: AddressSanitizer" in line or "ERROR: LeakSanitizer" in line
                          or "runtime error:" in line]
        return found

    def close(self, keep=False):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.web:
            self.web.stdout.close()
        for f in self.logs:
            f.close()
        Browser.reports = self.sanitizer_reports()
        if not keep and not os.environ.get("OVEK_E2E_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)


class Browser(unittest.TestCase):
    world = None
    driver = None
    reports = []

    @classmethod
    def setUpClass(cls):
        cls.world = World()
        o = webdriver.ChromeOptions()
        o.binary_location = ARGS.chromium
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1280,900", "--no-first-run", "--disable-extensions",
                  "--disable-background-networking", "--disable-sync", "--disable-component-update",
                  f"--user-data-dir={cls.world.dir}/chromium"):
            o.add_argument(a)
        try:
            cls.driver = webdriver.Chrome(service=Service(executable_path=ARGS.chromedriver), options=o)
        except Exception:
            cls.world.close()
            raise
        cls.driver.implicitly_wait(0)

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        if cls.world:
            cls.world.close()

    def tearDown(self):
        name = self.id().split(".")[-1]
        self.driver.save_screenshot(os.path.join(ARGS.out, f"{name}.png"))

    # helpers
    def until(self, cond, seconds=WAIT, what="the page"):
        # Tabs re-render after each change: an element may go between finding and reading it.
        return WebDriverWait(self.driver, seconds, poll_frequency=0.05,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)).until(
            cond, message=f"{what} within {seconds} s")

    def text_of(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css).text

    def open_device(self, device):
        """The device page, logged in as the simulated device's administrator."""
        d = self.driver
        d.get(f"{self.world.url}device.html?d={device}")
        self.until(lambda d: d.find_element(By.ID, "login").is_displayed() or d.find_element(By.ID, "tabs").is_displayed(),
                   what="the login form or the tabs")
        if d.find_element(By.ID, "login").is_displayed():
            d.find_element(By.ID, "login-user").send_keys("admin")
            d.find_element(By.ID, "login-password").send_keys("ovek")
            d.find_element(By.ID, "login-go").click()
        self.until(lambda d: d.find_element(By.ID, "tabs").is_displayed(), what="the tabs after the login")

    def open_tab(self, tab):
        self.driver.find_element(By.ID, f"tab-{tab}").click()
        self.until(lambda d: d.find_element(By.ID, "panel").get_attribute("data-tab") == tab, what=f"tab {tab}")

    # tests, run in name order
    def cell(self, dev, key):
        """The text of a fleet row's cell, or None while the row is not there."""
        cells = self.driver.find_elements(By.CSS_SELECTOR, f'tr[data-id="{dev}"] td[data-key="{key}"]')
        return cells[0].text if cells else None

    def test_1_fleet_shows_both_devices_online(self):
        d = self.driver
        d.get(self.world.url)
        # Both rows come from the gateway's registry: found by its announcements, not named to ovekweb.
        for n, dev in enumerate(self.world.devices, 1):
            self.until(lambda d: self.cell(dev, "online") == "online", what=f"{dev} online in the fleet table")
            self.assertEqual(self.cell(dev, "id"), dev)
            self.assertEqual(self.cell(dev, "hostname"), f"ovek-dev{n}")
            self.assertEqual(self.cell(dev, "mac"), World.mac(n))
            self.assertRegex(self.cell(dev, "model"), r"\S")
            self.assertRegex(self.cell(dev, "version"), r"^\d+\.\d+")
        self.until(lambda d: d.find_element(By.ID, "live").text == "live", what="the live stream")
        # The devices report every few seconds; the gateway relays each report to its manager,
        # and the page reads it as it reads a report of a device watched directly.
        for dev in self.world.devices:
            self.until(lambda d: re.search(r"memory \d+/\d+ MiB free", self.cell(dev, "last_report_ms")),
                       what=f"a report of {dev}")
        # The filter narrows the table to one device.
        d.find_element(By.ID, "filter").send_keys(self.world.devices[1].split(":")[0])
        self.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#fleet-rows tr")) == 1, what="the filtered table")
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, f'tr[data-id="{self.world.devices[1]}"]'))
        d.find_element(By.ID, "filter").clear()
        d.find_element(By.ID, "filter").send_keys(" ")
        self.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#fleet-rows tr")) == 2, what="the whole table again")

    def test_2_login_refused_with_the_agents_text_then_accepted(self):
        d = self.driver
        dev = self.world.devices[0]
        d.get(f"{self.world.url}device.html?d={dev}")
        self.until(lambda d: d.find_element(By.ID, "login").is_displayed(), what="the login form")
        d.find_element(By.ID, "login-user").send_keys("admin")
        d.find_element(By.ID, "login-password").send_keys("wrong")
        d.find_element(By.ID, "login-go").click()
        # The status line says it in plain words; the device's own text is kept, word for word, in its log.
        self.until(lambda d: "wrong user name or password (failed attempts in a row: 1)"
                   in d.find_element(By.ID, "login-status").text, what="the refusal in plain words")
        self.assertIn("Failed to login! Incorrect ID/Pwd. Times: 1", self.text_of("#device-log"))
        d.save_screenshot(os.path.join(ARGS.out, "test_2_login_refused.png"))
        d.find_element(By.ID, "login-password").send_keys("ovek")
        d.find_element(By.ID, "login-go").click()
        self.until(lambda d: d.find_element(By.ID, "tabs").is_displayed(), what="the tabs")
        tabs = [b.get_attribute("data-tab") for b in d.find_elements(By.CSS_SELECTOR, "#tabs button")]
        for t in ("network", "serial", "clock", "system", "processes", "launch", "users", "files", "firmware", "reboot"):
            self.assertIn(t, tabs)
        self.assertIn("logged in as admin", self.text_of("#device-user"))

    def test_3_change_eth1_address_and_read_it_back(self):
        d = self.driver
        self.open_device(self.world.devices[0])
        self.open_tab("network")
        self.until(lambda d: d.find_elements(By.ID, "net-address-1"), what="the eth1 form")
        addr = d.find_element(By.ID, "net-address-1")
        addr.clear()
        addr.send_keys("10.20.30.40")
        d.find_element(By.ID, "net-apply-1").click()
        self.until(lambda d: "10.20.30.40" in d.find_element(By.ID, "net-now-1").text, what="eth1's new address read back")
        self.until(lambda d: "changed" in d.find_element(By.ID, "net-status").text, what="the change's report")
        # A refused value shows the reason and changes nothing.
        addr = d.find_element(By.ID, "net-address-1")
        addr.clear()
        addr.send_keys("10.20.30")
        d.find_element(By.ID, "net-apply-1").click()
        self.until(lambda d: "bad address" in d.find_element(By.ID, "net-status").text, what="the refusal")
        self.assertIn("10.20.30.40", self.text_of("#net-now-1"))

    def test_4_upload_a_file_and_the_bar_reaches_100(self):
        d = self.driver
        local = os.path.join(self.world.dir, "upload.bin")
        with open(local, "wb") as f:
            f.write(os.urandom(400000))
        self.open_device(self.world.devices[0])
        self.open_tab("files")
        path = d.find_element(By.ID, "files-path")
        path.clear()
        path.send_keys("/home")
        d.find_element(By.ID, "files-go").click()
        self.until(lambda d: "in /home" in d.find_element(By.ID, "files-status").text, what="the /home listing")
        d.find_element(By.ID, "upload-file").send_keys(local)
        d.find_element(By.ID, "upload-go").click()
        self.until(lambda d: "uploaded" in d.find_element(By.ID, "files-status").text, what="the upload's end")
        self.assertEqual(d.find_element(By.ID, "files-bar").get_attribute("value"), "100")
        self.assertIn("100%", self.text_of("#files-bar-text"))
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'tr[data-name="upload.bin"]'), what="the file in the listing")
        self.assertIn("390.6 KiB", self.text_of('tr[data-name="upload.bin"]'))

    def test_5_upgrade_and_the_device_comes_back_with_the_new_version(self):
        d = self.driver
        w = self.world.dir
        fw = ARGS.ovekfw
        kernel = os.path.join(w, "kernel.bin")
        with open(kernel, "wb") as f:
            f.write(os.urandom(150001))
        for args in (["block", "new", f"{w}/cfg.bin"],
                     ["block", "add", f"{w}/cfg.bin", "kernel_ver", "ip", "3.4.0.7"],
                     ["pack", "-o", f"{w}/fw.img", "--product", "any", "--config", f"{w}/cfg.bin", f"kernel:1:{kernel}"]):
            subprocess.run([fw] + args, check=True, capture_output=True)
        self.open_device(self.world.devices[1])
        self.open_tab("firmware")
        d.find_element(By.ID, "fw-file").send_keys(f"{w}/fw.img")
        # The first click asks, naming the image; the second writes it.
        d.find_element(By.ID, "fw-go").click()
        self.assertIn("Write fw.img", self.text_of("#fw-go"))
        d.find_element(By.ID, "fw-go").click()
        self.until(lambda d: "back after" in d.find_element(By.ID, "fw-status").text
                   or "error" in d.find_element(By.ID, "fw-status").get_attribute("class"),
                   seconds=UPGRADE_WAIT, what="the device back after the upgrade")
        back_ms = time.time() * 1000  # the device has restarted: its old connections are gone
        self.assertIn("back after", self.text_of("#fw-status"))
        self.assertIn("version 3.4", self.text_of("#fw-version"))
        self.assertIn("The source firmware file context is OK.", self.text_of("#fw-log"))
        self.assertEqual(d.find_element(By.ID, "fw-bar").get_attribute("value"), "100")
        # The device page with the device's lines, before the fleet page that ends the test.
        d.save_screenshot(os.path.join(ARGS.out, "test_5_firmware_page.png"))
        # The fleet shows the new version too, once the gateway has found the device again:
        # its restart ended its connection to the gateway, and ovekweb asks the gateway to
        # search for it while it is missing. A report relayed after the restart shows that
        # the restarted device is the gateway's again (ovekweb's own login after the
        # upgrade sets the version as well, so the version alone would not tell).
        d.get(self.world.url)
        dev = self.world.devices[1]

        def reported_since_restart(d):
            rows = d.execute_script("return fetch('api/fleet').then((r) => r.json()).then((f) => f.devices)")
            return any(r["id"] == dev and r["last_report_ms"] > back_ms for r in rows)

        self.until(lambda d: reported_since_restart(d) and self.cell(dev, "version") == "3.4"
                   and self.cell(dev, "online") == "online",
                   seconds=UPGRADE_WAIT, what="the upgraded device found again by the gateway, with its new version")
        self.assertEqual(self.cell(self.world.devices[0], "online"), "online")
    def test_6_no_cap_on_files_and_the_firmware_limit_is_said_before_the_upload(self):
        d = self.driver
        w = self.world.dir
        # Larger than the 64 MiB a body could once be: it reaches the device whole.
        big = os.path.join(w, "big.bin")
        with open(big, "wb") as f:
            f.truncate(70 << 20)
            f.seek((70 << 20) - 4)
            f.write(b"last")
        self.open_device(self.world.devices[0])
        self.open_tab("files")
        path = d.find_element(By.ID, "files-path")
        path.clear()
        path.send_keys("/home")
        d.find_element(By.ID, "files-go").click()
        self.until(lambda d: "in /home" in d.find_element(By.ID, "files-status").text, what="the /home listing")
        d.find_element(By.ID, "upload-file").send_keys(big)
        d.find_element(By.ID, "upload-go").click()
        self.until(lambda d: "uploaded" in d.find_element(By.ID, "files-status").text
                   or "error" in d.find_element(By.ID, "files-status").get_attribute("class"),
                   seconds=UPGRADE_WAIT, what="the upload's end")
        self.assertIn("big.bin uploaded: 70.0 MiB", self.text_of("#files-status"))
        d.save_screenshot(os.path.join(ARGS.out, "test_6_files_70_mib_uploaded.png"))

        # The firmware page says the device's limit first, and keeps a larger image at home.
        self.open_tab("firmware")
        self.until(lambda d: "at most" in d.find_element(By.ID, "fw-limit").text, what="the image's limit")
        limit = self.text_of("#fw-limit")
        self.assertIn("An image may be at most 2.4 MiB", limit)
        self.assertIn("mtd1 1.0 MiB", limit)
        large = os.path.join(w, "large.img")
        with open(large, "wb") as f:
            f.truncate(3 << 20)
        d.find_element(By.ID, "fw-file").send_keys(large)
        d.find_element(By.ID, "fw-go").click()
        self.until(lambda d: "error" in d.find_element(By.ID, "fw-status").get_attribute("class"), what="the refusal")
        self.assertIn("larger than this device's partitions can hold (2.4 MiB); nothing was sent",
                      self.text_of("#fw-status"))
        self.assertEqual(d.find_element(By.ID, "fw-bar").get_attribute("value"), "0")


    def test_6_fleet_summary_filters_and_the_page_basics(self):
        d = self.driver
        d.get(self.world.url)
        for dev in self.world.devices:
            self.until(lambda d: self.cell(dev, "online") == "online", what=f"{dev} online")
        self.until(lambda d: d.find_element(By.CSS_SELECTOR, "#facet-online b").text == "2", what="2 online in the summary")
        self.assertEqual(self.text_of("#facet-offline b"), "0")
        # One bar per version; a click on it keeps only that version's rows, a second click all.
        # test_5 upgraded the second device to 3.4: two versions, one device each.
        bars = d.find_elements(By.CSS_SELECTOR, "#version-bars .facet.version")
        self.assertEqual(sorted(b.get_attribute("data-version") for b in bars), sorted({self.cell(x, "version") for x in self.world.devices}))
        upgraded = d.find_element(By.CSS_SELECTOR, '#version-bars .facet[data-version="3.4"]')
        self.assertEqual(upgraded.find_element(By.CSS_SELECTOR, ".count").text, "1")
        upgraded.click()
        self.until(lambda d: [r.get_attribute("data-id") for r in d.find_elements(By.CSS_SELECTOR, "#fleet-rows tr[data-id]")]
                   == [self.world.devices[1]], what="only the upgraded device")
        self.assertEqual(d.find_element(By.CSS_SELECTOR, '#version-bars .facet[data-version="3.4"]').get_attribute("aria-pressed"), "true")
        d.save_screenshot(os.path.join(ARGS.out, "test_6_fleet_version_facet.png"))
        d.find_element(By.CSS_SELECTOR, '#version-bars .facet[data-version="3.4"]').click()
        self.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#fleet-rows tr[data-id]")) == 2, what="every row again")
        d.find_element(By.ID, "facet-offline").click()
        self.until(lambda d: "no device matches" in self.text_of("#fleet-rows"), what="no offline device")
        d.save_screenshot(os.path.join(ARGS.out, "test_6_fleet_offline_facet.png"))
        d.find_element(By.ID, "facet-offline").click()
        self.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#fleet-rows tr[data-id]")) == 2, what="every row again")
        # Not reporting for over a minute: none, both report every 5 s.
        d.find_element(By.ID, "facet-silent").click()
        self.until(lambda d: not d.find_elements(By.CSS_SELECTOR, "#fleet-rows tr[data-id]"), what="no silent device")
        self.assertEqual(self.text_of("#facet-silent b"), "0")
        d.find_element(By.ID, "facet-silent").click()
        self.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#fleet-rows tr[data-id]")) == 2, what="every row again")
        # The filter's whole placeholder fits in its box.
        fits = d.execute_script("""
            const f = document.getElementById('filter'), cs = getComputedStyle(f);
            const c = document.createElement('canvas').getContext('2d');
            c.font = cs.font;
            const room = f.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
            return c.measureText(f.placeholder).width <= room;""")
        self.assertTrue(fits, "the filter's placeholder is cut off")
        # Every page has its icon: /favicon.ico is no 404.
        status = d.execute_script("return fetch('/favicon.ico').then((r) => r.status)")
        self.assertEqual(status, 200)
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, 'link[rel="icon"]'))
        d.save_screenshot(os.path.join(ARGS.out, "test_6_fleet_summary.png"))

    def test_7_files_a_missing_folder_is_said_and_deleting_asks_first(self):
        d = self.driver
        self.open_device(self.world.devices[0])
        self.open_tab("files")
        path = d.find_element(By.ID, "files-path")
        path.clear()
        path.send_keys("/nope")
        d.find_element(By.ID, "files-go").click()
        self.until(lambda d: "/nope does not exist" in d.find_element(By.ID, "files-status").text, what="the missing folder said")
        self.assertIn("error", d.find_element(By.ID, "files-status").get_attribute("class"))
        self.assertFalse(d.find_elements(By.ID, "upload-go"), "no upload into a folder that is not there")
        d.save_screenshot(os.path.join(ARGS.out, "test_7_missing_folder.png"))
        # An empty folder says so.
        path = d.find_element(By.ID, "files-path")
        path.clear()
        path.send_keys("/home")
        d.find_element(By.ID, "files-go").click()
        self.until(lambda d: "in /home" in d.find_element(By.ID, "files-status").text, what="the /home listing")
        d.find_element(By.ID, "mkdir-name").send_keys("empty")
        d.find_element(By.ID, "mkdir-go").click()
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'tr[data-name="empty"]'), what="the new folder")
        d.find_element(By.CSS_SELECTOR, 'tr[data-name="empty"] a.dir').click()
        self.until(lambda d: "0 entries in /home/empty" in d.find_element(By.ID, "files-status").text, what="the empty folder")
        self.assertIn("this folder is empty", self.text_of("#panel table"))
        d.find_element(By.ID, "files-up").click()
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'tr[data-name="empty"] .delete'), what="/home again")
        # One click only asks, naming what goes; the folder is still there.
        d.find_element(By.CSS_SELECTOR, 'tr[data-name="empty"] .delete').click()
        self.assertIn("Remove the folder /home/empty?", self.text_of('tr[data-name="empty"] .delete'))
        d.save_screenshot(os.path.join(ARGS.out, "test_7_delete_asks.png"))
        time.sleep(0.5)
        self.assertTrue(os.path.isdir(f"{self.world.dir}/dev1/root/home/empty"))
        d.find_element(By.CSS_SELECTOR, 'tr[data-name="empty"] .delete').click()
        self.until(lambda d: not d.find_elements(By.CSS_SELECTOR, 'tr[data-name="empty"]'), what="the folder gone")
        self.assertFalse(os.path.exists(f"{self.world.dir}/dev1/root/home/empty"))

    def test_8_accounts_and_processes_ask_first_and_spare_what_must_stay(self):
        d = self.driver
        self.open_device(self.world.devices[0])
        self.open_tab("users")
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'li[data-user="admin"]'), what="the users")
        # admin is the one administrator: nothing offers to delete it.
        self.assertFalse(d.find_elements(By.CSS_SELECTOR, 'li[data-user="admin"] button'))
        self.assertIn("last administrator", self.text_of('li[data-user="admin"]'))
        d.find_element(By.ID, "user-name").send_keys("bob")
        d.find_element(By.ID, "user-add").click()
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'button[data-user="bob"]'), what="bob added")
        d.find_element(By.CSS_SELECTOR, 'button[data-user="bob"]').click()
        self.assertIn("Delete user bob", self.text_of('button[data-user="bob"]'))
        # Cancel disarms: bob stays.
        d.find_element(By.CSS_SELECTOR, 'li[data-user="bob"] .cancel').click()
        self.assertEqual(self.text_of('button[data-user="bob"]'), "Delete")
        d.save_screenshot(os.path.join(ARGS.out, "test_8_users.png"))
        self.open_tab("processes")
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#panel tr[data-pid]"), what="the processes")
        for tr in d.find_elements(By.CSS_SELECTOR, "#panel tr[data-pid]"):
            pid, command = tr.get_attribute("data-pid"), tr.find_elements(By.TAG_NAME, "td")[1].text
            if pid == "1" or "ovekagent" in command:
                self.assertFalse(tr.find_elements(By.TAG_NAME, "button"), f"Kill offered on {pid} {command}")
        # (The simulated device lists the host's first 99 processes, which hold no agent: the
        # agent's own row is checked where it shows, init's always.)
        self.assertIn("init", self.text_of('#panel tr[data-pid="1"]'))
        d.save_screenshot(os.path.join(ARGS.out, "test_8_processes.png"))

    def test_9_layout_and_the_system_page_draws_memory(self):
        d = self.driver
        self.open_device(self.world.devices[0])
        self.open_tab("clock")
        self.until(lambda d: d.find_elements(By.ID, "clock-set"), what="the clock tab")
        # A button stands on the line of the inputs, and neighbours do not touch.
        box = lambda i: d.execute_script(f"const r = document.getElementById('{i}').getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];")
        self.assertLess(abs(box("clock-set")[3] - box("clock-time")[3]), 3, "the button's bottom is the input's")
        self.assertGreater(box("clock-sync")[0] - box("clock-set")[2], 4, "the buttons touch")
        # The status line comes right below the card that was used.
        d.find_element(By.ID, "clock-hostname-set").click()
        self.until(lambda d: "host name is now" in self.text_of("#clock-status"), what="the host name set")
        card = d.execute_script("return document.getElementById('clock-hostname').closest('.card').getBoundingClientRect().bottom")
        self.assertLess(box("clock-status")[1] - card, 30, "the status line is far from the form")
        d.save_screenshot(os.path.join(ARGS.out, "test_9_clock.png"))
        # The serial mode is named.
        self.open_tab("serial")
        self.until(lambda d: d.find_elements(By.ID, "serial-mode-0"), what="the serial ports")
        self.assertEqual(d.find_element(By.ID, "serial-mode-0").tag_name, "select")
        self.assertIn("RS-", d.execute_script("const s = document.getElementById('serial-mode-0'); return s.options[s.selectedIndex].text"))
        # Memory as a bar and the reports as charts that grow as reports come.
        self.open_tab("system")
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#system-memory .bar .used"), what="the memory bar")
        self.assertRegex(self.text_of("#system-memory figcaption"), r"used [\d.]+ MiB \(\d+%\)")
        d.save_screenshot(os.path.join(ARGS.out, "test_9_system_memory.png"))
        self.assertFalse(d.find_elements(By.CSS_SELECTOR, "#panel > table tr th:not(:empty)")
                         and "MemFree" in self.text_of("#panel > table"), "meminfo lines as a table")
        self.until(lambda d: int(d.find_element(By.ID, "system-charts").get_attribute("data-samples") or 0) >= 1,
                   what="the charts' first reports")
        first = int(d.find_element(By.ID, "system-charts").get_attribute("data-samples"))
        self.until(lambda d: int(d.find_element(By.ID, "system-charts").get_attribute("data-samples")) > first,
                   seconds=15, what="a new report on the charts")
        drawn = d.execute_script("const c = document.getElementById('chart-memory'); "
                                 "return c.width > 0 && c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((x) => x)")
        self.assertTrue(drawn, "the memory chart is drawn")
        logs = d.get_log("browser") if hasattr(d, "get_log") else []
        self.assertFalse([l for l in logs if "Content Security Policy" in l.get("message", "")], logs)
        d.execute_script("document.getElementById('system-charts').scrollIntoView()")
        d.save_screenshot(os.path.join(ARGS.out, "test_9_system.png"))

    def test_9z_rollout_with_a_canary_and_a_device_whose_flash_fails(self):
        d = self.driver
        w = self.world.dir
        kernel = os.path.join(w, "kernel-r.bin")
        with open(kernel, "wb") as f:
            f.write(os.urandom(60000))
        for args in (["block", "new", f"{w}/cfg-r.bin"],
                     ["block", "add", f"{w}/cfg-r.bin", "kernel_ver", "ip", "3.6.0.1"],
                     ["pack", "-o", f"{w}/rollout.img", "--product", "QM-905", "--config", f"{w}/cfg-r.bin",
                      f"kernel:1:{kernel}"]):
            subprocess.run([ARGS.ovekfw] + args, check=True, capture_output=True)
        canary, broken = self.world.devices
        # The second device's boot-loader block is erased and not written again: it comes back on its old version.
        with open(f"{w}/dev2/root/sim/flash", "w") as f:
            f.write("mtd4 65536 write-fails\n")
        d.get(f"{self.world.url}rollouts.html")
        self.until(lambda d: d.find_element(By.ID, "create").is_displayed(), what="the new rollout form")
        d.find_element(By.ID, "image").send_keys(f"{w}/rollout.img")
        for field, value in (("canary", "1"), ("wave", "1"), ("success", "50%"), ("max_fail", "1"),
                             ("parallel", "1"), ("retries", "0")):
            e = d.find_element(By.ID, field)
            e.clear()
            e.send_keys(value)
        d.find_element(By.ID, "dry-run").click()
        self.until(lambda d: d.find_element(By.ID, "plan").is_displayed(), what="the dry run's waves")
        self.assertIn("2 devices in 2 waves to version 3.6", self.text_of("#plan-title"))
        waves = d.find_elements(By.CSS_SELECTOR, "#plan-waves > li")
        self.assertEqual(len(waves), 2)
        self.assertIn("Wave 1 (canary): 1 device", waves[0].text)
        self.assertIn(canary, waves[0].text)
        self.assertIn(broken, waves[1].text)
        self.assertIn("Nothing has been sent", self.text_of("#create-status"))
        d.save_screenshot(os.path.join(ARGS.out, "test_9z_rollout_dry_run.png"))

        d.find_element(By.ID, "password").send_keys("ovek")
        d.find_element(By.ID, "start").click()
        self.until(lambda d: d.find_element(By.ID, "detail").is_displayed()
                   and len(d.find_elements(By.CSS_SELECTOR, "#wave-bars .wave")) == 2, what="the wave bars")
        self.assertEqual(d.find_element(By.ID, "password").get_attribute("value"), "")
        # While it runs: a bar per wave, a row per device with its state.
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#device-rows tr.st-active, #device-rows tr.st-flashing, "
                                                              "#device-rows tr.st-succeeded"),
                   seconds=UPGRADE_WAIT, what="a device under way")
        d.execute_script("document.getElementById('detail').scrollIntoView()")
        d.save_screenshot(os.path.join(ARGS.out, "test_9z_rollout_running.png"))
        self.until(lambda d: not d.find_element(By.ID, "pause").is_displayed(), seconds=2 * UPGRADE_WAIT,
                   what="the rollout's end")
        self.assertIn("stopped", self.text_of("#detail-state"))
        self.assertIn("succeeded", self.text_of(f'tr[data-device="{canary}"]'))
        self.assertIn("failed", self.text_of(f'tr[data-device="{broken}"]'))
        self.assertIn("not the image's 3.6", self.text_of(f'tr[data-device="{broken}"]'))
        # The failed device's own lines, word for word.
        lines = self.text_of(f'tr[data-lines="{broken}"]')
        self.assertIn("The source firmware file context is OK.", lines)
        segs = d.find_elements(By.CSS_SELECTOR, '#wave-bars .wave[data-wave="1"] .bar span')
        self.assertEqual([s.get_attribute("data-state") for s in segs], ["ok"])
        self.assertIn("1/1 upgraded", self.text_of('#wave-bars .wave[data-wave="1"]'))
        self.assertIn("stopped", self.text_of("#rollout-rows"))
        logs = d.get_log("browser") if hasattr(d, "get_log") else []
        self.assertFalse([l for l in logs if "Content Security Policy" in l.get("message", "")], logs)
        d.execute_script(f"document.querySelector('tr[data-lines=\"{broken}\"]').scrollIntoView()")
        d.save_screenshot(os.path.join(ARGS.out, "test_9z_rollout_failed_device.png"))


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--ovekweb", required=True)
    p.add_argument("--ovekfw", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    p.add_argument("--chromedriver", default=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    ARGS, rest = p.parse_known_args()
    for what, path in (("chromium", ARGS.chromium), ("chromedriver", ARGS.chromedriver)):
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            skip(f"{what} not found at {path}")
    os.makedirs(ARGS.out, exist_ok=True)
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    r = prog.result
    for line in Browser.reports:
        print("sanitizer:", line)
    print(f"{r.testsRun - len(r.failures) - len(r.errors)} passed, {len(r.failures) + len(r.errors)} failed")
    sys.exit(0 if r.wasSuccessful() and not Browser.reports else 1)


if __name__ == "__main__":
    main()
