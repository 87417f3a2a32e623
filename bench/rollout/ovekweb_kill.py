#!/usr/bin/env python3
"""A rollout on ovekweb's Rollouts interface over played devices, ovekweb
killed (SIGKILL) once a share of them is upgraded, started again on the same
data folder and the rollout resumed with the password given again.

  ovekweb_kill.py --ovekweb BIN --pages DIR --devices LIST --image IMG --data DIR
                  [--kill-at 0.4] [--parallel 32] [policy options]

LIST is the player's --list file ("HOST:PORT model=..." lines). Prints one
"key value" line per figure: the first run's wall time, the devices' states
at the kill, how long the new ovekweb took to serve, the resumed run's wall
time and its outcome.
"""
import argparse
import http.client
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time


class Ovekweb:
    def __init__(self, binary, pages, data, devices, log):
        args = [binary, "--listen", "127.0.0.1:0", "--data", data, "--pages", pages]
        for d in devices:
            args += ["--device", d]
        self.log = open(log, "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"serving http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            raise SystemExit("ovekweb did not start: " + line)
        self.port = int(m.group(1))
        self.serving = time.monotonic() - self.started
        self.cookie = self.csrf = ""

    def request(self, method, path, body=None, ctype="application/json"):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = {"Cookie": self.cookie, "X-CSRF-Token": self.csrf}
        if body is not None:
            headers["Content-Type"] = ctype
            if ctype == "application/json":
                body = json.dumps(body)
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        if method == "GET" and path == "/api/session":
            self.cookie = r.getheader("Set-Cookie", "").split(";")[0]
        c.close()
        try:
            return r.status, json.loads(data)
        except ValueError:
            return r.status, data

    def session(self):
        status, body = self.request("GET", "/api/session")
        self.csrf = body["csrf"]

    def until_online(self, n, within=120):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            status, body = self.request("GET", "/api/fleet")
            if status == 200 and sum(1 for d in body["devices"] if d.get("online")) >= n:
                return time.monotonic() - self.started
            time.sleep(0.2)
        raise SystemExit("the fleet did not come online")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.kill()


def states(data):
    db = sqlite3.connect("file:" + data + "/rollouts.db?mode=ro", uri=True)
    out = dict(db.execute("SELECT state, count(*) FROM targets WHERE rollout=1 GROUP BY state").fetchall())
    checked = db.execute("SELECT count(*) FROM targets WHERE rollout=1 AND reason LIKE 'checked after a restart%'").fetchone()[0]
    again = db.execute("SELECT count(DISTINCT device) FROM transitions WHERE rollout=1 AND note LIKE '%started again'").fetchone()[0]
    db.close()
    return out, checked, again


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ovekweb", required=True)
    ap.add_argument("--pages", required=True)
    ap.add_argument("--devices", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--kill-at", type=float, default=0.4)
    ap.add_argument("--parallel", default="32")
    ap.add_argument("--canary", default="10")
    ap.add_argument("--wave", default="10%")
    ap.add_argument("--success", default="80%")
    ap.add_argument("--max-fail", default="5%")
    ap.add_argument("--retries", default="0")
    a = ap.parse_args()
    devices = [line.split()[0] for line in open(a.devices) if line.strip()]
    n = len(devices)
    log = a.data + "-ovekweb"

    w = Ovekweb(a.ovekweb, a.pages, a.data, devices, log + "1.log")
    w.session()
    print("first_fleet_online_s %.1f" % w.until_online(n))
    status, up = w.request("POST", "/api/rollouts/image?name=fw.img", open(a.image, "rb").read(),
                           "application/octet-stream")
    if status != 200:
        raise SystemExit("upload: %s %s" % (status, up))
    plan = {"image": up["image"], "canary": a.canary, "wave": a.wave, "success": a.success,
            "max_fail": a.max_fail, "parallel": a.parallel, "retries": a.retries,
            "user": "admin", "password": "x"}
    t0 = time.monotonic()
    status, made = w.request("POST", "/api/rollouts", plan)
    if status != 201:
        raise SystemExit("create: %s %s" % (status, made))
    rid = made["id"]
    while True:
        status, r = w.request("GET", "/api/rollouts/%d" % rid)
        c = r["counts"]
        if c["succeeded"] + c["current"] >= a.kill_at * n or not r["running"]:
            break
        time.sleep(0.1)
    w.kill()
    t1 = time.monotonic()
    held, _, _ = states(a.data)
    print("killed_after_s %.1f" % (t1 - t0))
    print("at_kill " + " ".join("%s=%d" % kv for kv in sorted(held.items())))

    w2 = Ovekweb(a.ovekweb, a.pages, a.data, devices, log + "2.log")
    print("restart_serving_s %.2f" % w2.serving)
    w2.session()
    status, lst = w2.request("GET", "/api/rollouts")
    one = lst["rollouts"][0]
    print("listed state=%s interrupted=%s needs_password=%s" % (one["state"], one["interrupted"], one["needs_password"]))
    t2 = time.monotonic()
    status, res = w2.request("POST", "/api/rollouts/%d/resume" % rid, {"user": "admin", "password": "x"})
    if status != 202:
        raise SystemExit("resume: %s %s" % (status, res))
    while True:
        status, r = w2.request("GET", "/api/rollouts/%d" % rid)
        if status == 200 and not r["running"]:
            break
        time.sleep(0.2)
    t3 = time.monotonic()
    w2.stop()
    end, checked, again = states(a.data)
    print("resumed_wall_s %.1f" % (t3 - t2))
    print("total_wall_s %.1f" % (t1 - t0 + t3 - t2))
    print("resumed_state %s %s" % (r["state"], r["reason"]))
    print("at_end " + " ".join("%s=%d" % kv for kv in sorted(end.items())))
    print("checked_by_version %d" % checked)
    print("started_again %d" % again)


if __name__ == "__main__":
    main()
