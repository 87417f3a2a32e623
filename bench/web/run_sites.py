"""ovekweb over many sites: G gateway agents, each on a loopback address of
its own (127.0.2.K) on a throw-away simulated device, N devices played at
each by ovek_gateway_bench --hold --net 10+K (so every device has an address
of its own, 127.(10+K).x.y), and one ovekweb over all of them from a sites
file. Measures the time until ovekweb's fleet lists every device online,
ovekweb's CPU and memory with the fleet reporting every 5 seconds, and the
time and size of GET /metrics and GET /api/fleet.

usage: run_sites.py [-g GATEWAYS] [-n DEVICES_PER_GATEWAY] [--steady S] [BUILD]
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
from run_web_gateway import Lines, Usage, fail  # noqa: E402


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
    a = ap.parse_args()
    b = os.path.abspath(a.build)
    agent_bin, web_bin, player_bin = f"{b}/ovekagent", f"{b}/web/ovekweb", f"{b}/bench/gateway/ovek_gateway_bench"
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
        web = subprocess.Popen([web_bin, "--listen", "127.0.0.1:0", "--sites", f"{tmp}/sites"],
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
        print(f"sites: {a.g} gateways x {a.n} played devices = {total}, {os.cpu_count()} CPUs, build {b}")
        print(f"devices connected and described: {connected:.1f} s; ovekweb's fleet complete {complete:.1f} s after its start")
        print(f"ovekweb RSS with the whole fleet: {rss_full[0] / 1024:.1f} MiB; after {a.steady:.0f} s of reports "
              f"({total / 5:.0f} reports/s): {rss_steady[0] / 1024:.1f} MiB (peak {rss_steady[1] / 1024:.1f})")
        print(f"ovekweb CPU while the fleet reports: {cpu:.1f}% of one CPU")
        print(f"GET /metrics: median {statistics.median(scrape) * 1000:.0f} ms, max {max(scrape) * 1000:.0f} ms, "
              f"{metrics_bytes / 1024:.0f} KiB, {metrics_lines} lines; ovekweb CPU {scrape_cpu_ms:.0f} ms per scrape")
        print(f"GET /api/fleet: median {statistics.median(fleet_t) * 1000:.0f} ms, {fleet_bytes / 1024:.0f} KiB")
        print(f"ovekweb RSS after the scrapes: {rss_after[0] / 1024:.1f} MiB (peak {rss_after[1] / 1024:.1f})")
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
