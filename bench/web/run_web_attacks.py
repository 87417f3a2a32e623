#!/usr/bin/python3
"""ovekweb under the attacks of a local party: resident memory (VmRSS, peak
VmHWM) of ovekweb while (a) one chunked upload of BIG MiB is sent with a
session and its CSRF token, logged in to the device or not, (b) eight parallel
uploads of 60 MiB with no device login, (c) 80 event streams are held, and
whether a plain request is still answered then.
usage: run_web_attacks.py OVEKWEB OVEKAGENT [BIG_MIB]
Everything runs on loopback in a temporary folder; both programs are children."""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

web_bin, agent_bin = sys.argv[1], sys.argv[2]
big = int(sys.argv[3]) if len(sys.argv) > 3 else 600


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, proc):
    for _ in range(200):
        if proc.poll() is not None:
            sys.exit(f"{proc.args[0]} ended early")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def status_kib(pid):
    out = {}
    try:
        f = open(f"/proc/{pid}/status")
    except OSError:
        return {"VmRSS": 0}
    with f:
        for line in f:
            m = re.match(r"(VmRSS|VmHWM):\s+(\d+) kB", line)
            if m:
                out[m.group(1)] = int(m.group(2))
    return out


tmp = tempfile.mkdtemp(prefix="ovekweb-attacks-")
os.makedirs(f"{tmp}/root")
os.makedirs(f"{tmp}/conf")
dport, wport = free_port(), free_port()
agent = subprocess.Popen([agent_bin, "-r", f"{tmp}/root", "-c", f"{tmp}/conf", "-p", str(dport)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wait_port(dport, agent)
web = subprocess.Popen([web_bin, "--listen", f"127.0.0.1:{wport}", "--device", f"127.0.0.1:{dport}"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wait_port(wport, web)
host = f"127.0.0.1:{wport}"


def request(method, path, cookie="", csrf="", body=b"", timeout=30):
    s = socket.create_connection(("127.0.0.1", wport), timeout)
    h = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
    if cookie:
        h += f"Cookie: {cookie}\r\n"
    if csrf:
        h += f"X-CSRF-Token: {csrf}\r\n"
    if body:
        h += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    s.sendall(h.encode() + b"\r\n" + body)
    data = b""
    while True:
        try:
            c = s.recv(65536)
        except socket.timeout:
            break
        if not c:
            break
        data += c
    s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode(errors="replace"), rest


def session():
    head, body = request("GET", "/api/session")
    cookie = re.search(r"Set-Cookie: ([^;]+)", head).group(1)
    return cookie, json.loads(body)["csrf"]


def chunked_upload(cookie, csrf, mib, out):
    s = socket.create_connection(("127.0.0.1", wport), 120)
    h = (f"POST /api/dev/upload?device=127.0.0.1:{dport}&path=/home/big.bin HTTP/1.1\r\nHost: {host}\r\n"
         f"Cookie: {cookie}\r\nX-CSRF-Token: {csrf}\r\nTransfer-Encoding: chunked\r\n"
         "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n")
    s.sendall(h.encode())
    chunk = b"%x\r\n" % (1 << 20) + b"\xa5" * (1 << 20) + b"\r\n"
    sent = 0
    try:
        for _ in range(mib):
            s.sendall(chunk)
            sent += 1
        s.sendall(b"0\r\n\r\n")
    except OSError:
        pass
    try:
        data = s.recv(4096)
    except OSError:
        data = b""
    out.append((sent, data.split(b"\r\n", 1)[0].decode(errors="replace")))
    s.close()


def peak_during(fn):
    stop = [False]
    peak = [0]

    def sample():
        while not stop[0]:
            peak[0] = max(peak[0], status_kib(web.pid).get("VmRSS", 0))
            time.sleep(0.02)
    t = threading.Thread(target=sample)
    t.start()
    fn()
    time.sleep(0.3)
    stop[0] = True
    t.join()
    return peak[0]


def report(label, peak):
    print(f"{label}: peak VmRSS {peak // 1024} MiB, after {status_kib(web.pid)['VmRSS'] // 1024} MiB")


try:
    print(f"at rest: VmRSS {status_kib(web.pid)['VmRSS'] // 1024} MiB")
    cookie, csrf = session()
    out = []
    report(f"(a) one chunked upload of {big} MiB, no device login",
           peak_during(lambda: chunked_upload(cookie, csrf, big, out)))
    print(f"    sent {out[0][0]} MiB, answer {out[0][1]!r}")

    out = []

    def eight():
        ts = [threading.Thread(target=chunked_upload, args=(*session(), 60, out)) for _ in range(8)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    report("(b) eight parallel chunked uploads of 60 MiB, no device login", peak_during(eight))
    print(f"    answers {sorted(set(a for _, a in out))}")

    cookie, csrf = session()
    login = json.dumps({"device": f"127.0.0.1:{dport}", "user": "admin", "password": "ovek"}).encode()
    head, body = request("POST", "/api/login", cookie, csrf, login)
    m = re.search(r"Set-Cookie: ([^;]+)", head)
    if m:
        cookie = m.group(1)
    csrf = json.loads(body).get("csrf", csrf)
    out = []
    report(f"(a') one chunked upload of {big} MiB, logged in",
           peak_during(lambda: chunked_upload(cookie, csrf, big, out)))
    print(f"    sent {out[0][0]} MiB, answer {out[0][1]!r}")

    streams = []
    statuses = {}

    def hold():
        sessions = [session() for _ in range(10)]
        for i in range(80):
            s = socket.create_connection(("127.0.0.1", wport), 5)
            s.sendall((f"GET /api/fleet/events HTTP/1.1\r\nHost: {host}\r\n"
                       f"Cookie: {sessions[i % 10][0]}\r\n\r\n").encode())
            streams.append(s)
        for s in streams:
            try:
                line = s.recv(4096).split(b"\r\n", 1)[0].decode()
            except OSError:
                line = "no answer"
            statuses[line] = statuses.get(line, 0) + 1
        t0 = time.time()
        try:
            head, _ = request("GET", "/api/fleet", timeout=5)
            took = f"{head.splitlines()[0]!r} in {time.time() - t0:.2f} s" if head else \
                f"no answer within {time.time() - t0:.1f} s"
        except OSError as e:
            took = f"no answer ({e})"
        print(f"    with the streams held, GET /api/fleet: {took}")
    report("(c) 80 event streams held (10 sessions)", peak_during(hold))
    print(f"    stream answers {statuses}")
    for s in streams:
        s.close()
finally:
    web.terminate()
    agent.terminate()
    web.wait()
    agent.wait()
    subprocess.run(["rm", "-rf", tmp])
