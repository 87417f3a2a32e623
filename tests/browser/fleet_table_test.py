#!/usr/bin/env python3
"""The fleet page with ten thousand rows in headless Chromium, driven over the
DevTools protocol on a pipe (no WebDriver): every row is in the table with its
cells, a report changes its row's cell in place, the filter and a heading's
click narrow and reorder the rows, and the "Open a device" list holds every
device once reached for. The rows come from web_fleet_bench (synthetic rows in
ovekweb's own server and pages). Skipped (77) without /usr/bin/chromium.

usage: fleet_table_test.py --bench BUILD/bench/web/web_fleet_bench [-n ROWS]
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "web"))
from cdp_pipe import CdpError, Chromium  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("-n", type=int, default=10000)
    a = ap.parse_args()
    if not os.access("/usr/bin/chromium", os.X_OK):
        print("no /usr/bin/chromium: skipped")
        return 77
    n = a.n
    srv = subprocess.Popen([a.bench, str(n)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    try:
        url = srv.stdout.readline().split()[-1]
        with Chromium() as c:
            page = c.page()
            page.navigate(url)

            def until(expr, what, within=60):
                deadline = time.monotonic() + within
                last = None
                while time.monotonic() < deadline:
                    try:
                        last = page.evaluate(expr)
                        if last:
                            check(True, what)
                            return last
                    except CdpError:
                        pass
                    time.sleep(0.05)
                check(False, f"{what} (last: {last!r})")
                return last

            rows = "document.querySelectorAll('#fleet-rows tr[data-id]')"
            until(f"{rows}.length === {n}", f"all {n} rows in the table")
            check(page.evaluate("Number(document.body.dataset.rows)") == n, "data-rows counts them")
            k = 1234
            dev = f"127.1.{k // 250}.{k % 250 + 2}:7000"
            cells = page.evaluate(f"""[...document.querySelectorAll('tr[data-id="{dev}"] td')]
                                     .map((td) => td.dataset.key + '=' + td.textContent)""")
            check(cells[1] == f"id={dev}" and cells[4] == f"hostname=dev-{k}" and len(cells) == 9,
                  f"the cells of {dev}: {cells}")
            check(page.evaluate(f"""document.querySelector('tr[data-id="{dev}"] td[data-key="id"] a')
                                   .getAttribute('href')""") == f"device.html?d={dev.replace(':', '%3A')}",
                  "the address links the device page")
            before = page.evaluate(f"""document.querySelector('tr[data-id="{dev}"] td[data-key="last_report_ms"]')
                                      .textContent""")
            page.evaluate(f"""window.__row = document.querySelector('tr[data-id="{dev}"]'); true""")
            time.sleep(1.1)  # the report's time is shown to the second
            srv.stdin.write(f"touch {k}\n")
            srv.stdin.flush()
            srv.stdout.readline()
            until(f"""document.querySelector('tr[data-id="{dev}"] td[data-key="last_report_ms"]').textContent
                      !== {before!r}""", "a report changes its row's cell")
            check(page.evaluate(f"""window.__row === document.querySelector('tr[data-id="{dev}"]')"""),
                  "the row is changed in place, not made again")
            page.evaluate("""(() => { const f = document.getElementById('filter'); f.value = 'dev-123';
                             f.dispatchEvent(new Event('input')); return true; })()""")
            # dev-123, dev-1230..1239, dev-12300..12399 (of those there are)
            want = 1 + 10 + max(0, min(n, 12400) - 12300)
            until(f"{rows}.length === {want}", f"the filter leaves {want} rows")
            page.evaluate("""(() => { const f = document.getElementById('filter'); f.value = '';
                             f.dispatchEvent(new Event('input')); return true; })()""")
            until(f"{rows}.length === {n}", "every row again")
            page.evaluate("document.querySelector('#fleet th[data-key=\"hostname\"]').click(); true")
            page.evaluate("document.querySelector('#fleet th[data-key=\"hostname\"]').click(); true")
            first = until(f"""(() => {{ const r = document.querySelector('#fleet-rows tr[data-id]');
                              const h = r && r.querySelector('td[data-key="hostname"]').textContent;
                              return h === 'dev-{n - 1}' && h; }})()""", "sorted by host name, descending")
            check(first == f"dev-{n - 1}", f"the first row after two clicks: {first}")
            page.evaluate("document.getElementById('open-device-id').dispatchEvent(new PointerEvent('pointerdown')); true")
            check(page.evaluate("document.getElementById('open-device-id').options.length") == n,
                  "the device list holds every device once reached for")
    finally:
        srv.stdin.close()
        srv.wait(10)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
