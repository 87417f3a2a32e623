"""Headless Chromium driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: Chromium reads commands on its descriptor 3 and
writes answers and events on 4, each a JSON text ended by a NUL byte), with
Python's standard library only: no WebDriver, no websocket.

    with Chromium() as c:
        page = c.page()
        page.call("Page.addScriptToEvaluateOnNewDocument", source="...")
        page.navigate("http://127.0.0.1:8080/")
        page.evaluate("document.title")
"""
import json
import os
import shutil
import subprocess
import tempfile
import time


class CdpError(Exception):
    pass


class Chromium:
    def __init__(self, binary="/usr/bin/chromium", size="1280,900"):
        self.profile = tempfile.mkdtemp(prefix="ovek-chromium.")
        # Our ends: we write to_chrome[1], read from_chrome[0]; Chromium gets the others as 3 and 4.
        to_chrome = os.pipe()
        from_chrome = os.pipe()
        self.out_fd, self.in_fd = to_chrome[1], from_chrome[0]
        child_in, child_out = to_chrome[0], from_chrome[1]

        def fds():
            # Through descriptors above both, so that neither is overwritten before it is moved.
            a, b = os.dup(child_in), os.dup(child_out)
            a, b = os.dup2(a, 100), os.dup2(b, 101)
            os.dup2(a, 3)
            os.dup2(b, 4)
            os.close(a)
            os.close(b)

        args = [binary, "--headless=new", "--remote-debugging-pipe", "--no-sandbox", "--disable-gpu",
                "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--user-data-dir=" + self.profile, "--window-size=" + size, "about:blank"]
        self.proc = subprocess.Popen(args, preexec_fn=fds, pass_fds=(3, 4), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(child_in)
        os.close(child_out)
        self.buf = b""
        self.next_id = 0
        self.events = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("Browser.close")
            except (CdpError, OSError):
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for fd in (self.out_fd, self.in_fd):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self.buf:
            if time.monotonic() > deadline:
                raise CdpError("Chromium did not answer in time")
            chunk = os.read(self.in_fd, 1 << 20)
            if not chunk:
                raise CdpError("Chromium closed its pipe")
            self.buf += chunk
        text, self.buf = self.buf.split(b"\0", 1)
        return json.loads(text)

    def send(self, method, session=None, timeout=60, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            n = os.write(self.out_fd, data)
            data = data[n:]
        deadline = time.monotonic() + timeout
        while True:
            m = self._read_message(deadline)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise CdpError(f"{method}: {m['error']}")
                return m.get("result", {})
            if "method" in m:
                self.events.append(m)

    def page(self):
        """The first page target, attached (flat session)."""
        for _ in range(100):
            targets = self.send("Target.getTargets")["targetInfos"]
            pages = [t for t in targets if t["type"] == "page"]
            if pages:
                break
            time.sleep(0.05)
        else:
            raise CdpError("Chromium opened no page")
        session = self.send("Target.attachToTarget", targetId=pages[0]["targetId"], flatten=True)["sessionId"]
        return Page(self, session, pages[0]["targetId"])

    def renderer_pids(self):
        """Chromium's processes (the browser and its children), for their memory."""
        out = [self.proc.pid]
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if ppid in out:
                out.append(int(pid))
        return out


class Page:
    def __init__(self, chrome, session, target):
        self.c, self.session, self.target = chrome, session, target
        self.call("Page.enable")
        self.call("Runtime.enable")

    def call(self, method, timeout=60, **params):
        return self.c.send(method, session=self.session, timeout=timeout, **params)

    def navigate(self, url):
        return self.call("Page.navigate", url=url)

    def evaluate(self, expression, timeout=60):
        """The value of expression; a promise is waited for."""
        r = self.call("Runtime.evaluate", timeout=timeout, expression=expression, awaitPromise=True,
                      returnByValue=True)
        if "exceptionDetails" in r:
            raise CdpError(f"{expression[:60]}…: {r['exceptionDetails']}")
        return r["result"].get("value")
