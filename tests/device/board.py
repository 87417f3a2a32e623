"""The emulated board for the device tests: Debian's ARM kernel under
qemu-system-arm with the agent started from the board's boot files.

A Board is one qemu child of this process. Its folder keeps what a device
keeps across a restart (the NOR flash and the /etc disk, both files), the
console's log, the console shell's socket and one unix socket per serial port.
Nothing reaches beyond this machine: the management NIC is slirp with
restrict=on and a single forwarded port on 127.0.0.1; the other NIC is on a
user-space vde hub (unix sockets only).

Configuration comes from the environment ctest sets: OVEK_BOARD_ENV (the
board.env that scripts/device/board-image.sh writes), OVEKCTL, OVEKAGENT and
OVEKFW (host binaries), OVEK_DEVICE_WORK (a folder for the runs) and
OVEK_DEVICE_PHASES (a file that collects timings for the phase table).
"""
import os
import sys
import random
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

PASSWORD = "ovek"
MGMT_MAC = "52:54:00:12:34:56"


def board_env():
    env = {}
    with open(os.environ["OVEK_BOARD_ENV"]) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                env[k] = v
    return env


def tool(name):
    return os.environ[name]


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


def record_phase(name, seconds):
    path = os.environ.get("OVEK_DEVICE_PHASES")
    if path:
        with open(path, "a") as f:
            f.write("%s\t%.2f\n" % (name, seconds))


class Result:
    def __init__(self, status, out, err, seconds):
        self.status, self.out, self.err, self.seconds = status, out, err, seconds

    def __repr__(self):
        return "status %d after %.1f s\nstdout:\n%s\nstderr:\n%s" % (self.status, self.seconds, self.out, self.err)


def run_ovekctl(args, timeout=60, port=None, host="127.0.0.1", user="admin", password=PASSWORD, stdin=None):
    """ovekctl with only the environment it needs (no user's settings)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("OVEK_")}
    env["XDG_CONFIG_HOME"] = "/nonexistent"
    env["OVEK_PASSWORD"] = password
    cmd = [tool("OVEKCTL"), "-H", host, "-u", user]
    if port is not None:
        cmd += ["-p", str(port)]
    t0 = time.monotonic()
    try:
        p = subprocess.run(cmd + list(args), env=env, input=stdin, capture_output=True, text=True,
                           timeout=timeout)
        return Result(p.returncode, p.stdout, p.stderr, time.monotonic() - t0)
    except subprocess.TimeoutExpired as e:
        return Result(-1000, e.stdout or "", (e.stderr or "") + "\n(killed after %d s)" % timeout,
                      time.monotonic() - t0)


class Hub:
    """A vde hub (user space, unix sockets only) the boards' second NICs share."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "hub")
        # Its standard input stays open: the switch ends at end of input.
        with open(os.path.join(folder, "hub.log"), "w") as log:
            self.proc = subprocess.Popen(["vde_switch", "--hub", "-f", "/dev/null", "--sock", self.path],
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.path, "ctl")):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("vde_switch did not start (see %s/hub.log)" % folder)
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Board:
    SERIAL_PORTS = 4

    def __init__(self, folder, name="board", flash="nor", hub=None, lan_mac="52:54:00:00:01:01", lanip=None,
                 langw=None, fallback=True):
        self.env = board_env()
        self.folder = os.path.join(folder, name)
        os.makedirs(self.folder, exist_ok=True)
        self.name, self.flash, self.hub = name, flash, hub
        self.lan_mac, self.lanip, self.langw, self.fallback = lan_mac, lanip, langw, fallback
        self.port = free_port()
        self.proc = None
        self.flash_file = os.path.join(self.folder, "flash.img")
        self.etc_file = os.path.join(self.folder, "etc.img")
        if flash == "nor" and not os.path.exists(self.flash_file):
            shutil.copyfile(self.env["NOR_IMG"], self.flash_file)
        if not os.path.exists(self.etc_file):
            shutil.copyfile(self.env["ETC_IMG"], self.etc_file)
        self.console_log = os.path.join(self.folder, "console.log")

    def sock(self, what):
        return os.path.join(self.folder, what + ".sock")

    # -- starting and stopping --------------------------------------------------------------------------
    def start(self):
        """Starts qemu (powering the board on); returns at once."""
        for s in ["con", "monitor"] + ["ttyS%d" % i for i in range(self.SERIAL_PORTS)]:
            if os.path.exists(self.sock(s)):
                os.unlink(self.sock(s))
        words = ["console=ttyAMA0", "quiet", "loglevel=3", "ovek.flash=" + self.flash, "ovek.host=" + self.name]
        if self.lanip:
            words.append("ovek.lanip=" + self.lanip)
        if self.langw:
            words.append("ovek.langw=" + self.langw)
        if self.fallback:
            words.append("ovek.fallback=1")
        serial = []
        for i in range(self.SERIAL_PORTS):
            serial += ["-chardev", "socket,id=s%d,path=%s,server=on,wait=off" % (i, self.sock("ttyS%d" % i))]
        serial += ["-device", "pci-serial-4x," + ",".join("chardev%d=s%d" % (i + 1, i)
                                                           for i in range(self.SERIAL_PORTS))]
        cmd = ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "256", "-smp", "1",
               "-kernel", self.env["VMLINUZ"], "-initrd", self.env["INITRAMFS"], "-append", " ".join(words),
               "-display", "none",
               "-monitor", "unix:%s,server=on,wait=off" % self.sock("monitor"),
               "-chardev", "socket,id=con,path=%s,server=on,wait=off,logfile=%s,logappend=on"
               % (self.sock("con"), self.console_log),
               "-serial", "chardev:con",
               "-netdev", "user,id=mgmt,restrict=on,hostfwd=tcp:127.0.0.1:%d-10.0.2.15:7000" % self.port,
               "-device", "virtio-net-device,netdev=mgmt,mac=" + MGMT_MAC,
               "-drive", "if=none,id=etc,format=raw,file=" + self.etc_file,
               "-device", "virtio-blk-device,drive=etc"] + serial
        if self.hub:
            cmd += ["-netdev", "vde,id=lan,sock=" + self.hub.path,
                    "-device", "virtio-net-device,netdev=lan,mac=" + self.lan_mac]
        if self.flash == "nor":
            cmd += ["-drive", "if=pflash,unit=1,format=raw,file=" + self.flash_file]
        self.booted_at = time.monotonic()
        with open(os.path.join(self.folder, "qemu.log"), "a") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def console_tail(self, lines=40):
        try:
            with open(self.console_log, errors="replace") as f:
                text = f.read().replace("\r", "")
        except OSError:
            return "(no console log)"
        return "\n".join(text.split("\n")[-lines:])

    def console_size(self):
        try:
            return os.path.getsize(self.console_log)
        except OSError:
            return 0

    def console_since(self, offset):
        with open(self.console_log, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace").replace("\r", "")

    def login_once(self, timeout=5):
        return run_ovekctl(["-t", str(timeout), "login"], port=self.port, timeout=timeout + 10)

    def wait_agent(self, timeout=90):
        """Waits until the agent takes a login through the forwarded port;
        a board that does not get there fails with its console's last lines."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.proc is not None and self.proc.poll() is not None:
                break
            last = self.login_once()
            if last.status == 0:
                return time.monotonic()
            time.sleep(0.3)
        why = "qemu exited with status %s" % self.proc.returncode if self.proc and self.proc.poll() is not None \
            else "no login within %d s (last try: %r)" % (timeout, last)
        raise AssertionError("board %s did not come up: %s\n--- console's last lines:\n%s"
                             % (self.name, why, self.console_tail()))

    def boot(self, timeout=90):
        self.start()
        up = self.wait_agent(timeout)
        record_phase("boot: qemu start -> agent login (%s)" % self.name, up - self.booted_at)
        return up - self.booted_at

    def monitor(self, command):
        """One command on qemu's monitor (system_reset, quit, ...)."""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.sock("monitor"))
            s.settimeout(5)
            s.recv(4096)
            s.sendall((command + "\n").encode())
            time.sleep(0.2)
            try:
                return s.recv(65536).decode(errors="replace")
            except socket.timeout:
                return ""

    # -- the console shell ------------------------------------------------------------------------------
    def sh(self, command, timeout=30):
        """Runs command on the board's console shell; returns (status, output).
        The output is tagged line by line, so that the kernel's and the
        agent's own lines on the same console are left out."""
        assert "\n" not in command, "the console shell takes one line"
        tag = "Q%08d" % random.randrange(10 ** 8)
        out_file = "/tmp/.sh.%s" % tag
        line = ("{ %s ;} </dev/null >%s 2>&1; echo %sB $?; awk '{ print \"%s:\" $0 }' %s; echo %sE; rm -f %s\n"
                % (command, out_file, tag, tag, out_file, tag, out_file))
        deadline = time.monotonic() + timeout
        buf = b""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.sock("con"))
            s.settimeout(0.5)
            s.sendall(line.encode())
            while time.monotonic() < deadline:
                try:
                    b = s.recv(65536)
                except socket.timeout:
                    continue
                if not b:
                    break
                buf += b
                text = buf.decode(errors="replace").replace("\r", "")
                if re.search(r"(^|\n)%sE\n" % tag, text):
                    m = re.search(r"(^|\n)%sB (\d+)\n" % tag, text)
                    lines = [l[len(tag) + 1:] for l in text.split("\n") if l.startswith(tag + ":")]
                    return int(m.group(2)), "\n".join(lines) + ("\n" if lines else "")
        raise AssertionError("board %s: no answer to %r within %d s\n--- console's last lines:\n%s"
                             % (self.name, command, timeout, self.console_tail()))

    def send(self, line):
        """Types line on the console shell without waiting for an answer
        (a command that restarts the board gives none)."""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.sock("con"))
            s.sendall((line + "\n").encode())
            time.sleep(0.2)

    def check(self, command, timeout=30):
        status, out = self.sh(command, timeout)
        if status != 0:
            raise AssertionError("board %s: %r exited %d:\n%s" % (self.name, command, status, out))
        return out

    def lan_interface(self):
        """The board's NIC on the hub: (number, name), as ovekctl numbers them (eth0 -> 0)."""
        name = self.check("for d in /sys/class/net/eth*; do [ \"$(cat $d/address)\" = %s ] && echo ${d##*/}; done; true"
                          % self.lan_mac).strip()
        return int(name[3:]), name

    def ctl(self, *args, timeout=60, **kw):
        return run_ovekctl(["-t", "20"] + list(args), port=self.port, timeout=timeout, **kw)


class BoardCase(unittest.TestCase):
    """Tests that share boards started once for their class; methods run in
    name order (unittest sorts them), which the restarts at the end rely on."""

    @classmethod
    def work_folder(cls):
        base = os.environ.get("OVEK_DEVICE_WORK") or tempfile.gettempdir()
        os.makedirs(base, exist_ok=True)
        folder = os.path.join(base, cls.__name__)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        return folder

    board = None  # the class's board, when it has one
    hub = None

    @classmethod
    def tearDownClass(cls):
        # The console's last lines say what the board did, passed or failed.
        if cls.board:
            print("--- console's last lines (%s):\n%s" % (cls.board.console_log, cls.board.console_tail(25)),
                  file=sys.stderr)
            cls.board.stop()
        if cls.hub:
            cls.hub.stop()

    def uptime(self):
        return float(self.board.check("cut -d' ' -f1 /proc/uptime"))

    def assertOk(self, result, msg=""):
        self.assertEqual(result.status, 0, "%s\n%r" % (msg, result))


def random_file(path, size, seed):
    data = random.Random(seed).randbytes(size)
    with open(path, "wb") as f:
        f.write(data)
    return data


def make_image(folder, name, entries, product="QM-905", kernel_ver=None):
    """An ovekfw image: entries are (entry name, mtd number, bytes); with
    kernel_ver the image carries a boot-loader block with that version (and
    the same bios_ver and rootdisk_ver)."""
    args = [tool("OVEKFW"), "pack", "-o", os.path.join(folder, name), "--product", product]
    if kernel_ver:
        block = os.path.join(folder, name + ".block")
        if os.path.exists(block):
            os.unlink(block)
        subprocess.run([tool("OVEKFW"), "block", "new", block], check=True, capture_output=True)
        for key in ("kernel_ver", "bios_ver", "rootdisk_ver"):
            subprocess.run([tool("OVEKFW"), "block", "add", block, key, "ip", kernel_ver], check=True,
                           capture_output=True)
        args += ["--config", block]
    for entry, mtd, data in entries:
        path = os.path.join(folder, "%s.%s.bin" % (name, entry))
        with open(path, "wb") as f:
            f.write(data)
        args.append("%s:%d:%s" % (entry, mtd, path))
    subprocess.run(args, check=True, capture_output=True)
    return os.path.join(folder, name)


def md5(data):
    import hashlib
    return hashlib.md5(data).hexdigest()


def file_md5(path):
    import hashlib
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()
