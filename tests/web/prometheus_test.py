"""Prometheus scrapes ovekweb: a gateway agent on a throw-away simulated
device, devices played at it by ovek_gateway_bench --hold, ovekweb --gateway
with a metrics token, and Debian's prometheus on 127.0.0.1 with a config and
storage folder of its own, scraping every second. The series are checked
through Prometheus' query API; then the gateway stops and its devices must
count as "gateway unreachable", not offline. Exit 77 (skipped) without the
prometheus binary.

usage: prometheus_test.py --agent AGENT --ovekweb OVEKWEB --player PLAYER
"""
import argparse
import json
import os
import shutil
import random
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

GW_ADDR = "127.0.0.10"
DEVICES = 4


def fail(text):
    print(f"prometheus_test.py: FAIL: {text}", file=sys.stderr)
    sys.exit(1)


def free_port():
    # Below the kernel's ephemeral range, so that no outgoing connection of a
    # test running beside this one takes the port before it is listened on.
    for _ in range(500):
        port = random.randrange(20000, 32768)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port between 20000 and 32767")


def wait_for(what, fn, limit=60):
    t0 = time.monotonic()
    last = None
    while time.monotonic() - t0 < limit:
        last = fn()
        if last:
            return last
        time.sleep(0.2)
    fail(f"{what} within {limit} s (last: {last!r})")


def query(prom, expr):
    """The instant vector of expr as [(labels, value)]."""
    url = f"{prom}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.load(r)
    except (urllib.error.URLError, OSError):
        return []
    if body.get("status") != "success":
        fail(f"query {expr}: {body}")
    return [(s["metric"], float(s["value"][1])) for s in body["data"]["result"]]


def scalar(prom, expr):
    r = query(prom, expr)
    return r[0][1] if r else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--ovekweb", required=True)
    ap.add_argument("--player", required=True)
    a = ap.parse_args()
    prometheus = shutil.which("prometheus") or ("/usr/bin/prometheus" if os.access("/usr/bin/prometheus", os.X_OK) else None)
    if not prometheus:
        print("SKIPPED: no prometheus binary (Debian package prometheus; scripts/deps.sh installs it)")
        sys.exit(77)

    tmp = tempfile.mkdtemp(prefix="ovek-prom.")
    children = []
    try:
        os.makedirs(f"{tmp}/conf")
        with open(f"{tmp}/conf/config", "w") as f:
            # No idle timeout, no UDP discovery (the played devices connect by themselves).
            f.write("login_timeout -1\nserver_udp_port 0\nlog_target stderr\n")
        gw_port = free_port()
        env = {k: v for k, v in os.environ.items() if k != "OVEK_ADMIN_PASSWORD"}
        agent_log = open(f"{tmp}/agent.log", "w")
        agent = subprocess.Popen([a.agent, "-r", f"{tmp}/root", "-c", f"{tmp}/conf", "-l", GW_ADDR, "-p",
                                  str(gw_port)], stdout=agent_log, stderr=subprocess.STDOUT, env=env)
        children.append(agent)
        wait_for("the gateway listening", lambda: f"listening on {GW_ADDR} port" in open(f"{tmp}/agent.log").read())

        token = "t0k3n-" + os.urandom(8).hex()
        with open(f"{tmp}/token", "w") as f:
            f.write(token + "\n")
        os.chmod(f"{tmp}/token", 0o600)
        web_port = free_port()
        web = subprocess.Popen([a.ovekweb, "--listen", f"127.0.0.1:{web_port}", "--gateway",
                                f"{GW_ADDR}:{gw_port}", "--metrics-token-file", f"{tmp}/token"],
                               stdout=subprocess.DEVNULL, stderr=open(f"{tmp}/ovekweb.log", "w"))
        children.append(web)
        player = subprocess.Popen([a.player, "--hold", "-H", GW_ADDR, "-p", str(gw_port), "-n", str(DEVICES),
                                   "--net", "3"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=open(f"{tmp}/player.log", "w"))
        children.append(player)

        metrics = f"http://127.0.0.1:{web_port}/metrics"

        def fetch(headers):
            req = urllib.request.Request(metrics, headers=headers)
            try:
                with urllib.request.urlopen(req, timeout=5) as r:
                    return r.status, r.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, ""
            except (urllib.error.URLError, OSError):
                return None, ""

        # Without the token, or with another, ovekweb gives nothing away.
        wait_for("ovekweb answering", lambda: fetch({})[0] is not None)
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": token}):
            status, _ = fetch(headers)
            if status != 401:
                fail(f"/metrics with {headers} answered {status}, not 401")
        status, text = fetch({"Authorization": f"Bearer {token}"})
        if status != 200 or "# TYPE ovekweb_devices gauge" not in text:
            fail(f"/metrics with the token: {status}\n{text[:500]}")

        prom_port = free_port()
        with open(f"{tmp}/prometheus.yml", "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: ovekweb
    scrape_interval: 1s
    scrape_timeout: 1s
    authorization:
      type: Bearer
      credentials_file: {tmp}/token
    static_configs:
      - targets: ['127.0.0.1:{web_port}']
""")
        prom = subprocess.Popen([prometheus, f"--config.file={tmp}/prometheus.yml",
                                 f"--storage.tsdb.path={tmp}/data", f"--web.listen-address=127.0.0.1:{prom_port}",
                                 "--log.level=warn"],
                                stdout=subprocess.DEVNULL, stderr=open(f"{tmp}/prometheus.log", "w"))
        children.append(prom)
        p = f"http://127.0.0.1:{prom_port}"

        wait_for("Prometheus scraping ovekweb (up == 1)", lambda: scalar(p, 'up{job="ovekweb"}') == 1.0, 60)
        online = wait_for(f"{DEVICES} devices online in Prometheus",
                          lambda: scalar(p, 'sum(ovekweb_devices{state="online"})') == DEVICES or None, 60)
        by = query(p, 'ovekweb_devices{state="online"}')
        labels = by[0][0]
        if labels.get("site") != f"{GW_ADDR}:{gw_port}" or labels.get("model") != "QM-905-ZT" or \
                labels.get("version") != "V1.0.0.0":
            fail(f"ovekweb_devices labels: {labels}")
        # Every played device reports every 5 seconds: memory and disk from its report, a recent age.
        wait_for("every device's memory in Prometheus",
                 lambda: len(query(p, "ovekweb_device_memory_free_bytes")) == DEVICES, 30)
        first = query(p, 'ovekweb_device_memory_free_bytes{device="127.3.0.1:7000"}')
        if not first or first[0][1] != 512000 * 1024:
            fail(f"device 127.3.0.1's free memory: {first} (the player reports 512000 KiB)")
        total = scalar(p, 'ovekweb_device_disk_total_bytes{device="127.3.0.2:7000"}')
        if total != 65536 * 1024:
            fail(f"device 127.3.0.2's disk size: {total} (the player reports 65536 KiB)")
        age = scalar(p, "max(ovekweb_device_last_report_age_seconds)")
        if age is None or not 0 <= age < 12:
            fail(f"the oldest report is {age} s old (devices report every 5 s)")
        # Prometheus' own scrapes are requests ovekweb counts.
        # (Each is counted once answered, so a scrape sees those before it.)
        def gets():
            n = scalar(p, 'sum(ovekweb_http_requests_total{method="GET",code="200"})')
            return n if n and n >= 3 else None
        reqs = wait_for("ovekweb's request counter rising past 3 GETs", gets)
        refused = scalar(p, 'sum(ovekweb_http_requests_total{code="401"})')
        if refused != 4:  # the first answer waited for, then the three refusals
            fail(f"{refused} refused requests counted, not the test's 4")
        if scalar(p, "ovekweb_event_streams_open") != 0:
            fail("an event stream open with no page")

        # The gateway goes: its devices are unknown, not off.
        agent.terminate()
        agent.wait(10)
        wait_for("the devices counted as gateway_unreachable",
                 lambda: scalar(p, 'sum(ovekweb_devices{state="gateway_unreachable"})') == DEVICES or None, 30)
        if scalar(p, 'sum(ovekweb_devices{state="offline"})') != 0:
            fail("devices of an unreachable gateway counted as offline")
        if scalar(p, "sum(ovekweb_device_up)") != 0:
            fail("ovekweb_device_up still 1 with the gateway gone")
        print(f"ok: {int(online)} devices scraped by Prometheus at {p}, {int(reqs)} GETs counted, "
              "gateway_unreachable after the gateway stopped")
    finally:
        for c in reversed(children):
            if c.poll() is None:
                c.terminate()
                try:
                    c.wait(10)
                except subprocess.TimeoutExpired:
                    c.kill()
                    c.wait()
        if os.environ.get("OVEK_KEEP_TMP"):
            print(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
