"""ovekweb over many sites: G gateway agents, each on a loopback address of
its own (127.0.2.K) on a throw-away simulated device, N devices played at
each by ovek_gateway_bench --hold --net 10+K (so every device has an address
of its own, 127.(10+K).x.y), and one ovekweb over all of them from a sites
file. Measures the time until ovekweb's fleet lists every device online,
ovekweb's CPU and memory with the fleet reporting every 5 seconds, the
time and size of GET /metrics and GET /api/fleet, and the first full fleet
table in headless Chromium (from the start of navigation to the first frame
that finds every row in the table), driven over the DevTools protocol on a
pipe (cdp_pipe.py), with ovekweb's CPU and memory while the page loads.

usage: run_sites.py [-g GATEWAYS] [-n DEVICES_PER_GATEWAY] [--steady S] [--loads L] [--pages DIR] [--ovekweb BIN] [BUILD]
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_web_gateway import FULL_TABLE_PROBE, Lines, Usage, fail  # noqa: E402
from cdp_pipe import CdpError, Chromium  # noqa: E402

# Waits in the page for the probe's full table: [full table, rows in, first event] in ms from navigation start.
WAIT_FULL = """new Promise((done) => { (function wait() {
  if (window.__fullTable) {
    const m = performance.getEntriesByName('fleet-full');
    return done([window.__fullTable, window.__rowsIn, m.length ? m[0].startTime : 0,
                 performance.memory ? performance.memory.usedJSHeapSize : 0]);
  }
  setTimeout(wait, 5);
})(); })"""


def table_loads(url, total, loads, web_usage, hold):
    """Each load's [full table, rows in, first event, JS heap], ovekweb's CPU over them and its share while
    the last page then stays open for hold seconds (its event stream carrying the fleet's reports), its memory."""
    out = []
    with Chromium() as c:
        page = c.page()
        page.call("Page.addScriptToEvaluateOnNewDocument", source=FULL_TABLE_PROBE % (total, total))
        c0, t0 = web_usage.cpu(), time.monotonic()
        for _ in range(loads):
            page.navigate("about:blank")
            page.navigate(url)
            for _ in range(50):
                try:
                    r = page.evaluate(WAIT_FULL, timeout=180)
                    if r:
                        break
                except CdpError:  # evaluated in the page being left
                    time.sleep(0.05)
            else:
                fail("the fleet table never showed every row")
            out.append(r)
        cpu = (web_usage.cpu() - c0, time.monotonic() - t0)
        c1 = web_usage.cpu()
        time.sleep(hold)
        open_cpu = (web_usage.cpu() - c1) / hold * 100
        chrome_kib = 0
        for pid in c.renderer_pids():
            try:
                with open(f"/proc/{pid}/status") as f:
                    chrome_kib += int(next(line for line in f if line.startswith("VmRSS")).split()[1])
            except (OSError, StopIteration):
                pass
    return out, cpu, open_cpu, web_usage.rss_kib(), chrome_kib


def get(url):
    t0 = time.monotonic()
    with urllib.request.urlopen(url, timeout=60) as r:
        body = r.read()
    return time.monotonic() - t0, body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    ap.add_argument("-g", type=int, default=10, help="gateways (sites), default 10")
    ap.add_argument("-n", type=int, default=1000, help="devices per gateway, default 1000")
    ap.add_argument("--steady", type=float, default=30, help="seconds of reporting measured (default 30)")
    ap.add_argument("--ovekweb", help="this ovekweb binary (default: the build's)")
    ap.add_argument("--pages", help="ovekweb's pages from this folder (default: the build's)")
    ap.add_argument("--loads", type=int, default=5, help="loads of the fleet page in Chromium (default 5; 0: none)")
    a = ap.parse_args()
    b = os.path.abspath(a.build)
    agent_bin, web_bin, player_bin = f"{b}/ovekagent", a.ovekweb or f"{b}/web/ovekweb", f"{b}/bench/gateway/ovek_gateway_bench"
    for p in (agent_bin, web_bin, player_bin):
        if not os.access(p, os.X_OK):
            fail(f"{p} missing: ninja -C {b} ovekagent ovekweb ovek_gateway_bench")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tmp = tempfile.mkdtemp(prefix="ovek-sites.")
    children = []
    try:
        env = {k: v for k, v in os.environ.items() if k != "OVEK_ADMIN_PASSWORD"}
        sites = []
        for k in range(1, a.g + 1):
            addr = f"127.0.2.{k}"
            os.makedirs(f"{tmp}/gw{k}/conf")
            with open(f"{tmp}/gw{k}/conf/config", "w") as f:
                f.write("login_timeout -1\nserver_udp_port 0\nlog_target stderr\n")
            port = int(subprocess.check_output([player_bin, "--free-port"], text=True))
            log = open(f"{tmp}/gw{k}/agent.log", "w")
            agent = subprocess.Popen([agent_bin, "-r", f"{tmp}/gw{k}/root", "-c", f"{tmp}/gw{k}/conf", "-l", addr,
                                      "-p", str(port)], stdout=log, stderr=subprocess.STDOUT, env=env)
            children.append(agent)
            sites.append((f"site{k:02d}", addr, port, agent))
        for name, addr, port, agent in sites:
            for _ in range(200):
                if f"listening on {addr} port" in open(f"{tmp}/gw{name[4:].lstrip('0')}/agent.log").read():
                    break
                if agent.poll() is not None:
                    fail(f"gateway {name} ended")
                time.sleep(0.05)
        with open(f"{tmp}/sites", "w") as f:
            for name, addr, port, _ in sites:
                f.write(f"{name} {addr}:{port}\n")
        players = []
        t0 = time.monotonic()
        for k, (name, addr, port, _) in enumerate(sites, 1):
            p = subprocess.Popen([player_bin, "--hold", "-H", addr, "-p", str(port), "-n", str(a.n), "--net",
                                  str(10 + k)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=open(f"{tmp}/player{k}.log", "w"), text=True)
            children.append(p)
            players.append((p, Lines(p.stdout)))
        for p, out in players:
            if out.get(300, "the devices (ready)") != f"ready {a.n}":
                fail("a device player did not get ready")
        connected = time.monotonic() - t0
        web = subprocess.Popen([web_bin, "--listen", "127.0.0.1:0", "--sites", f"{tmp}/sites"] +
                               (["--pages", a.pages] if a.pages else []),
                               stdout=subprocess.PIPE, stderr=open(f"{tmp}/ovekweb.log", "w"), text=True)
        children.append(web)
        url = Lines(web.stdout).get(10, "ovekweb's URL").split()[-1]
        total = a.g * a.n
        t0 = time.monotonic()
        while True:
            _, body = get(url + "api/fleet")
            rows = json.loads(body)["devices"]
            if len(rows) == total and all(r["online"] for r in rows):
                break
            if time.monotonic() - t0 > 300:
                fail(f"fleet incomplete: {len(rows)} rows")
            time.sleep(0.5)
        complete = time.monotonic() - t0
        u = Usage("ovekweb", web.pid)
        u.rss_kib()
        rss_full = u.last_rss
        c0 = u.cpu()
        time.sleep(a.steady)
        cpu = (u.cpu() - c0) / a.steady * 100
        rss_steady = u.rss_kib()
        scrape = []
        for _ in range(10):
            dt, body = get(url + "metrics")
            scrape.append(dt)
        metrics_bytes, metrics_lines = len(body), body.count(b"\n")
        c0 = u.cpu()
        t_scr = time.monotonic()
        for _ in range(10):
            get(url + "metrics")
        scrape_cpu_ms = (u.cpu() - c0) / 10 * 1000
        fleet_t = []
        for _ in range(5):
            dt, body = get(url + "api/fleet")
            fleet_t.append(dt)
        fleet_bytes = len(body)
        rss_after = u.rss_kib()
        if a.loads:
            tables, table_cpu, open_cpu, table_rss, chrome_kib = table_loads(url, total, a.loads, u, a.steady)
        print(f"sites: {a.g} gateways x {a.n} played devices = {total}, {os.cpu_count()} CPUs, build {b}")
        print(f"devices connected and described: {connected:.1f} s; ovekweb's fleet complete {complete:.1f} s after its start")
        print(f"ovekweb RSS with the whole fleet: {rss_full[0] / 1024:.1f} MiB; after {a.steady:.0f} s of reports "
              f"({total / 5:.0f} reports/s): {rss_steady[0] / 1024:.1f} MiB (peak {rss_steady[1] / 1024:.1f})")
        print(f"ovekweb CPU while the fleet reports: {cpu:.1f}% of one CPU")
        print(f"GET /metrics: median {statistics.median(scrape) * 1000:.0f} ms, max {max(scrape) * 1000:.0f} ms, "
              f"{metrics_bytes / 1024:.0f} KiB, {metrics_lines} lines; ovekweb CPU {scrape_cpu_ms:.0f} ms per scrape")
        print(f"GET /api/fleet: median {statistics.median(fleet_t) * 1000:.0f} ms, {fleet_bytes / 1024:.0f} KiB")
        print(f"ovekweb RSS after the scrapes: {rss_after[0] / 1024:.1f} MiB (peak {rss_after[1] / 1024:.1f})")
        if a.loads:
            full = [t[0] for t in tables]
            print(f"first full table in headless Chromium, {total} rows: median {statistics.median(full):.0f} ms, "
                  f"min {min(full):.0f}, max {max(full):.0f} over {len(full)} loads (the first a cold start)")
            for i, (t_full, t_in, t_event, heap) in enumerate(tables, 1):
                print(f"  load {i}: first event {t_event:.0f} ms, rows in {t_in:.0f} ms, full table {t_full:.0f} ms, "
                      f"JS heap {heap / 1048576:.0f} MiB")
            print(f"ovekweb while the page loads: {table_cpu[0] / len(full) * 1000:.0f} ms of CPU a load "
                  f"({table_cpu[0] / table_cpu[1] * 100:.0f}% of one CPU over the loads), RSS {table_rss[0] / 1024:.1f} MiB "
                  f"(peak {table_rss[1] / 1024:.1f}); Chromium's processes {chrome_kib / 1024:.0f} MiB")
            print(f"ovekweb CPU with the page open {a.steady:.0f} s (its stream carrying the reports): "
                  f"{open_cpu:.1f}% of one CPU")
        print(f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    finally:
        for c in reversed(children):
            if c.poll() is None:
                c.terminate()
        for c in children:
            try:
                c.wait(10)
            except subprocess.TimeoutExpired:
                c.kill()
                c.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
