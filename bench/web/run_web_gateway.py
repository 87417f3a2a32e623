#!/usr/bin/python3
"""Fleet page benchmark over a real gateway: a gateway agent on a throw-away
simulated device, N devices played by ovek_gateway_bench --hold (each from
its own 127.1.x.y address, reporting every 5 seconds), ovekweb --gateway as
the gateway's local manager, and the fleet page in headless Chromium.

Measures the time to the first full table (navigation start to the frame
after the one that put every row in the table), and the delay from a
device's 98 report leaving the device to the change of its row's "Last
report" cell in the page, with the whole fleet reporting meanwhile; then
whole-fleet requests and every device leaving at once; the gateway's and
ovekweb's CPU and memory during each phase. See README.md.

usage: run_web_gateway.py [-n N] [--loads L] [--samples R] [--steady S]
                          [--fleet-requests K] [--web-first] [BUILD]
"""
import argparse
import json
import os
import queue
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

GW_ADDR = "127.0.0.10"
MARK_BASE_MIB = 700000  # ovek_gateway_bench's marked reports: free memory (700000 + SEQ) MiB
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def fail(text):
    print(f"run_web_gateway.py: {text}", file=sys.stderr)
    sys.exit(1)


def device_id(k):
    # The address the bench's device k comes from, and the default login port.
    return f"127.1.{k // 250}.{k % 250 + 1}:7000"


class Lines:
    """A child's standard output, line by line, with a timeout."""

    def __init__(self, stream):
        self.q = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def get(self, timeout, what):
        try:
            line = self.q.get(timeout=timeout)
        except queue.Empty:
            fail(f"no {what} within {timeout} s")
        if line is None:
            fail(f"the program ended before {what}")
        return line


class Usage:
    """CPU time (utime + stime) and memory of one process, from /proc."""

    def __init__(self, name, pid):
        self.name, self.pid = name, pid
        self.last_cpu, self.last_rss = 0.0, (0, 0)

    # A process that has ended keeps its last reading (the player ends when the devices leave).
    def cpu(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            self.last_cpu = (int(fields[11]) + int(fields[12])) / TICK
        except (OSError, IndexError):
            pass
        return self.last_cpu

    def rss_kib(self):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                v = {k: val for k, _, val in (line.partition(":") for line in f)}
            self.last_rss = int(v["VmRSS"].split()[0]), int(v["VmHWM"].split()[0])
        except (OSError, KeyError, IndexError):
            pass
        return self.last_rss


class Phases:
    """CPU share and memory of the watched processes over named phases."""

    def __init__(self, procs):
        self.procs = procs
        self.rows = []

    def run(self, name, fn):
        c0 = [p.cpu() for p in self.procs]
        t0 = time.monotonic()
        out = fn()
        dt = time.monotonic() - t0
        c1 = [p.cpu() for p in self.procs]
        self.rows.append((name, dt, [(p.name, (b - a) / dt * 100, *p.rss_kib()) for p, a, b in zip(self.procs, c0, c1)]))
        return out

    def print(self):
        for name, dt, procs in self.rows:
            parts = ", ".join(f"{n} {cpu:.1f}% CPU, RSS {rss / 1024:.1f} MiB (peak {hwm / 1024:.1f})"
                              for n, cpu, rss, hwm in procs)
            print(f"  {name} ({dt:.0f} s): {parts}")


def fleet(url):
    with urllib.request.urlopen(url + "api/fleet", timeout=10) as r:
        return json.load(r)["devices"]


def fleet_row(url, id_):
    # One row, so that the timing does not load ovekweb with the whole fleet's JSON each time.
    q = urllib.parse.urlencode({"device": id_})
    with urllib.request.urlopen(f"{url}api/dev/state?{q}", timeout=10) as r:
        return json.load(r)["device"]


def wait_fleet(url, n, limit):
    """Until ovekweb's fleet lists n devices, every one online; seconds taken."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        rows = fleet(url)
        if len(rows) == n and all(d["online"] for d in rows):
            return time.monotonic() - t0
        time.sleep(0.1)
    fail(f"ovekweb's fleet did not list {n} online devices within {limit} s (has {len(rows)})")


def percentile(xs, p):
    s = sorted(xs)
    return s[min(len(s) - 1, max(0, int(round(p / 100 * len(s) + 0.5)) - 1))]


# Installed before the page's own scripts: every frame looks at the table;
# the first frame that finds all rows there (the one after the frame whose
# rendering put them in, so that frame was laid out and painted) is the
# full table. The row count the page keeps in body's data-rows.
FULL_TABLE_PROBE = """
window.__fullTable = 0;
window.__rowsIn = 0;
(function probe() {
  requestAnimationFrame(() => {
    const b = document.body;
    if (b && Number(b.dataset.rows) === %d) {
      window.__fullTable = performance.now();
      return;
    }
    probe();
  });
})();
new MutationObserver(() => {
  const b = document.body;
  if (!window.__rowsIn && b && Number(b.dataset.rows) === %d) window.__rowsIn = performance.now();
}).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-rows'] });
"""

WATCH_CELL = """
const [sel, marks] = arguments;
const cell = document.querySelector(sel);
window.__seen = 0;
if (!cell) return false;
const obs = new MutationObserver(() => {
  const t = cell.textContent;
  if (marks.some((m) => t.includes(m))) {
    window.__seen = performance.timeOrigin + performance.now();
    obs.disconnect();
  }
});
obs.observe(cell, { childList: true, subtree: true, characterData: true });
return true;
"""


def main():
    ap = argparse.ArgumentParser(description="Fleet page benchmark over a gateway agent (see bench/web/README.md)")
    ap.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "..", "build"),
                    help="build directory (default build/ of the checkout; a Release build for figures)")
    ap.add_argument("-n", type=int, default=1000, help="devices (default 1000)")
    ap.add_argument("--loads", type=int, default=5, help="page loads for the first full table (default 5)")
    ap.add_argument("--samples", type=int, default=30, help="marked reports timed to their row (default 30)")
    ap.add_argument("--steady", type=int, default=10,
                    help="seconds of the fleet reporting with no browser, for the CPU figures (default 10)")
    ap.add_argument("--fleet-requests", type=int, default=100,
                    help="GET /api/fleet this many times after the timing, for ovekweb's memory (default 100)")
    ap.add_argument("--web-first", action="store_true",
                    help="start ovekweb before the devices connect (each device's description then "
                         "brings a registry round) and time until its fleet is complete")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    agent_bin = f"{build}/ovekagent"
    player_bin = f"{build}/bench/gateway/ovek_gateway_bench"
    web_bin = f"{build}/web/ovekweb"
    for b in (agent_bin, player_bin, web_bin):
        if not os.access(b, os.X_OK):
            fail(f"{b} is missing; build it first:\n  cmake -S . -B {build} -G Ninja -DCMAKE_BUILD_TYPE=Release\n"
                 f"  ninja -C {build} ovekagent ovekweb ovek_gateway_bench")
    build_type = ""
    try:
        with open(f"{build}/CMakeCache.txt") as f:
            build_type = next((l.split("=", 1)[1].strip() for l in f if l.startswith("CMAKE_BUILD_TYPE:")), "")
    except OSError:
        pass
    if build_type != "Release":
        print(f"note: {build} is not a Release build ({build_type or 'type not set'}); quote figures from a "
              "Release build", file=sys.stderr)

    tmp = tempfile.mkdtemp(prefix="ovek-webgw.")
    children = []
    driver = None

    def more_files():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    try:
        os.makedirs(f"{tmp}/conf")
        with open(f"{tmp}/conf/config", "w") as f:
            # No idle timeout, no UDP discovery (the devices connect by themselves), log on stderr.
            f.write("login_timeout -1\nserver_udp_port 0\nlog_target stderr\n")
        env = {k: v for k, v in os.environ.items() if k != "OVEK_ADMIN_PASSWORD"}
        agent = None
        for _ in range(3):  # a port free when picked may be taken before the agent binds it
            port = int(subprocess.check_output([player_bin, "--free-port"], text=True))
            log = open(f"{tmp}/agent.log", "w")
            agent = subprocess.Popen([agent_bin, "-r", f"{tmp}/root", "-c", f"{tmp}/conf", "-l", GW_ADDR,
                                      "-p", str(port)], stdout=log, stderr=subprocess.STDOUT, env=env,
                                     preexec_fn=more_files)
            children.append(agent)
            for _ in range(100):
                with open(f"{tmp}/agent.log") as f:
                    if f"listening on {GW_ADDR} port" in f.read():
                        break
                if agent.poll() is not None:
                    break
                time.sleep(0.05)
            if agent.poll() is None:
                break
        else:
            fail("the gateway did not start:\n" + open(f"{tmp}/agent.log").read()[-2000:])

        def start_web():
            w = subprocess.Popen([web_bin, "--listen", "127.0.0.1:0", "--gateway", f"{GW_ADDR}:{port}"],
                                 stdout=subprocess.PIPE, stderr=open(f"{tmp}/ovekweb.log", "w"), text=True)
            children.append(w)
            line = Lines(w.stdout).get(10, "ovekweb's URL")
            return w, line.split()[-1]

        def start_player():
            p = subprocess.Popen([player_bin, "--hold", "-H", GW_ADDR, "-p", str(port), "-n", str(a.n)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=open(f"{tmp}/player.log", "w"), text=True)
            children.append(p)
            return p, Lines(p.stdout)

        load0 = os.getloadavg()
        print(f"fleet page over a gateway: {a.n} devices, {os.cpu_count()} CPUs, {os.uname().release}, "
              f"{build_type or 'unknown'} build in {build}")
        print(f"load average at the start: {load0[0]:.2f} {load0[1]:.2f} {load0[2]:.2f}")
        t0 = time.monotonic()
        if a.web_first:
            web, url = start_web()
            player, out = start_player()
        else:
            player, out = start_player()
        if out.get(300, "the devices (ready)") != f"ready {a.n}":
            fail("the device player did not get ready:\n" + open(f"{tmp}/player.log").read()[-2000:])
        connected = time.monotonic() - t0
        if not a.web_first:
            t0 = time.monotonic()
            web, url = start_web()
        complete = wait_fleet(url, a.n, 300)
        if a.web_first:
            print(f"devices connected and described: {connected:.1f} s; ovekweb's fleet complete "
                  f"{time.monotonic() - t0:.1f} s after the first device (started first)")
        else:
            print(f"devices connected and described: {connected:.1f} s; ovekweb's fleet complete "
                  f"{complete:.2f} s after its start")

        phases = Phases([Usage("gateway", agent.pid), Usage("ovekweb", web.pid), Usage("player", player.pid)])
        phases.run("fleet reporting, no browser", lambda: time.sleep(a.steady))

        # Only this script needs Selenium (run_sites.py shares its helpers, not the browser).
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        o = webdriver.ChromeOptions()
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1280,900"):
            o.add_argument(arg)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                               {"source": FULL_TABLE_PROBE % (a.n, a.n)})

        def loads():
            out_ = []
            for _ in range(a.loads):
                driver.get(url)
                t = driver.execute_async_script("""
                  const done = arguments[0];
                  (function wait() {
                    if (window.__fullTable) {
                      const m = performance.getEntriesByName('fleet-full');
                      return done([window.__fullTable, window.__rowsIn, m.length ? m[0].startTime : 0]);
                    }
                    setTimeout(wait, 5);
                  })();""")
                out_.append(t)
            return out_

        driver.set_script_timeout(60)
        table = phases.run("page loads", loads)

        def samples():
            # delays: device to page; at_web: device to ovekweb (the row's
            # last_report_ms, ovekweb's arrival time, while it is still the marked report's).
            delays, at_web, missed = [], [], 0
            for r in range(a.samples):
                k = (r * 37 + 11) % a.n
                seq = r + 1
                marks = [f" {(MARK_BASE_MIB + seq) * 1024}/", f"memory {MARK_BASE_MIB + seq}/"]
                sel = f'tr[data-id="{device_id(k)}"] td[data-key="last_report_ms"]'
                if not driver.execute_script(WATCH_CELL, sel, marks):
                    fail(f"no row {device_id(k)} in the page")
                player.stdin.write(f"report {k}\n")
                player.stdin.flush()
                words = out.get(10, "the player's sent line").split()
                if words[:3] != ["sent", str(k), str(seq)]:
                    fail(f"unexpected answer from the player: {' '.join(words)}")
                sent = int(words[4])
                end = time.monotonic() + 5
                seen = 0
                while time.monotonic() < end and not seen:
                    seen = driver.execute_script("return window.__seen")
                    if not seen:
                        time.sleep(0.002)
                row = fleet_row(url, device_id(k))
                marked = f"{(MARK_BASE_MIB + seq) * 1024}/" in row["last_report"]
                if seen:
                    delays.append(seen - sent)
                    if marked:
                        at_web.append(row["last_report_ms"] - sent)
                else:
                    missed += 1
                    print(f"  report {seq} of {device_id(k)} not seen in the page; ovekweb's row "
                          f"{'has it' if marked else 'has another'}: {row['last_report']}", file=sys.stderr)
                time.sleep(random.uniform(0.2, 0.5))  # not in step with the page's frames
            return delays, at_web, missed

        delays, at_web, missed = phases.run("reports timed to the page", samples)
        if agent.poll() is not None or web.poll() is not None or player.poll() is not None:
            fail("a program ended during the run")

        def whole_fleet():
            # As a script or a second page would ask: the whole fleet's JSON, again and again.
            for _ in range(a.fleet_requests):
                fleet(url)
        if a.fleet_requests:
            phases.run(f"{a.fleet_requests} GET /api/fleet", whole_fleet)

        # Every device leaves at once (the player quits): until ovekweb shows all offline.
        driver.quit()
        driver = None
        web_log_before = os.path.getsize(f"{tmp}/ovekweb.log")

        def leave():
            player.stdin.write("quit\n")
            player.stdin.flush()
            player.wait(30)
            t = time.monotonic()
            while any(d["online"] for d in fleet(url)):
                if time.monotonic() - t > 60:
                    fail("ovekweb still shows devices online 60 s after they all left")
                time.sleep(0.05)
            return time.monotonic() - t
        left = phases.run("all devices leave", leave)
        with open(f"{tmp}/agent.log", errors="replace") as f:
            dropped = [l.strip() for l in f if "output queue" in l]
        with open(f"{tmp}/ovekweb.log", errors="replace") as f:
            f.seek(web_log_before)
            again = [l.strip() for l in f if "registering again" in l]

        def stats(xs):
            return f"min {min(xs):.0f}, median {statistics.median(xs):.0f}, max {max(xs):.0f} ms"

        full = [t[0] for t in table]
        rows_in = [t[1] for t in table]
        reset = [t[2] for t in table]
        print(f"first full table ({a.loads} loads, from navigation start): {stats(full)}")
        print(f"  each load: {', '.join(f'{x:.0f}' for x in full)} ms")
        print(f"  of which the event stream's first event (all rows) arrived at: {stats(reset)}; "
              f"rows in the table at: {stats(rows_in)}")
        if delays:
            print(f"report to row ({len(delays)} of {a.samples} seen, the fleet reporting {a.n / 5:.0f}/s meanwhile): "
                  f"median {statistics.median(delays):.1f}, p90 {percentile(delays, 90):.1f}, "
                  f"max {max(delays):.1f} ms (min {min(delays):.1f})")
            if at_web:
                print(f"  of which device to ovekweb (its arrival time in the row, whole ms; {len(at_web)} samples): "
                      f"median {statistics.median(at_web):.0f}, p90 {percentile(at_web, 90):.0f}, "
                      f"max {max(at_web):.0f} ms")
        if missed:
            print(f"  {missed} marked reports did not reach their row within 5 s")
        print(f"all {a.n} devices leaving at once: ovekweb shows them all offline {left:.2f} s after the last left")
        for l in dropped:
            print(f"  the gateway: {l}")
        for l in again:
            print(f"  {l}")
        print("CPU and memory:")
        phases.print()
        load1 = os.getloadavg()
        print(f"load average at the end: {load1[0]:.2f} {load1[1]:.2f} {load1[2]:.2f}")
    finally:
        if driver:
            driver.quit()
        for c in reversed(children):
            if c.poll() is None:
                c.terminate()
        for c in reversed(children):
            try:
                c.wait(10)
            except subprocess.TimeoutExpired:
                c.kill()
                c.wait()
        if os.environ.get("OVEK_KEEP_TMP"):
            print(f"logs kept in {tmp}", file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
