#!/usr/bin/python3
"""Fleet page benchmark: time to the first full table of N devices in headless
Chromium, and the delay from a device's new report at the server to its row
in the browser (median and worst of R reports, with the whole fleet reporting
in between). usage: run_web_fleet.py BUILD [N] [R]"""
import statistics
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

build = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
reports = int(sys.argv[3]) if len(sys.argv) > 3 else 30

srv = subprocess.Popen([f"{build}/bench/web/web_fleet_bench", str(n)], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, text=True)
url = srv.stdout.readline().split()[-1]
o = webdriver.ChromeOptions()
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,900"):
    o.add_argument(a)
d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
try:
    loads = []
    for _ in range(5):
        d.get(url)
        # From the start of navigation to the frame in which every row is in the table.
        ms = d.execute_async_script("""
          const n = arguments[0], done = arguments[1];
          (function poll() {
            if (Number(document.body.dataset.rows) === n) return requestAnimationFrame(() => done(performance.now()));
            setTimeout(poll, 1);
          })();""", n)
        loads.append(ms)
    delays = []
    for r in range(reports):
        k = (r * 37) % n
        cell = f'tr[data-id="{"127.1." + str(k // 250) + "." + str(k % 250 + 2) + ":7000"}"] td[data-key="last_report_ms"]'
        d.execute_script("""
          const cell = document.querySelector(arguments[0]);
          window.__seen = 0;
          new MutationObserver((m, obs) => { window.__seen = Date.now(); obs.disconnect(); })
            .observe(cell, { childList: true, subtree: true, characterData: true });""", cell)
        srv.stdin.write("churn\n")
        srv.stdin.flush()
        srv.stdout.readline()
        time.sleep(0.05)
        d.execute_script("""
          const cell = document.querySelector(arguments[0]);
          window.__seen = 0;
          new MutationObserver((m, obs) => { window.__seen = Date.now(); obs.disconnect(); })
            .observe(cell, { childList: true, subtree: true, characterData: true });""", cell)
        srv.stdin.write(f"touch {k}\n")
        srv.stdin.flush()
        sent = int(srv.stdout.readline().split()[2])
        end = time.time() + 5
        seen = 0
        while time.time() < end and not seen:
            seen = d.execute_script("return window.__seen")
        if seen:
            delays.append(seen - sent)
    print(f"devices: {n}")
    print(f"first full table: median {statistics.median(loads):.0f} ms, worst {max(loads):.0f} ms "
          f"(navigation start to the frame with every row, {len(loads)} loads)")
    print(f"report to row: median {statistics.median(delays):.0f} ms, worst {max(delays):.0f} ms "
          f"({len(delays)} of {reports} reports seen)")
finally:
    d.quit()
    srv.stdin.close()
    srv.wait(10)
