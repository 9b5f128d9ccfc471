"""End-to-end tests of the built quorin-service, run inside the test sandbox.

service_e2e.py CASE SERVICE SOURCE_DIR

Each case starts the program as launchd would and meets it as its users do:
curl on the API socket, a WebSocket client on /events, Debian's OpenVPN
server on 127.0.0.1, the scutil stand-in's store and the log file.
"""
import asyncio
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import websockets

SERVICE, SOURCE = sys.argv[2], sys.argv[3]
SOCKET = "/var/run/quorin.sock"
KEY_FILE = "/var/run/quorin.auth"
PID_FILE = "/var/run/quorin.pid"
LOG_FILE = "/var/log/quorin.log"
SAVED = "/var/lib/quorin-client/profiles/temp"
BUNDLE = "/Applications/Quorin Connect Client.app"
INSTALLED = BUNDLE + "/Contents/Resources/quorin-service"
CALLS = "/var/lib/quorin-standins/calls.log"
PKI = "/tmp/e2e-pki"
ALICE, SECRET = "YWxpY2U=", "c2VjcmV0"  # Base64 of the test server's user and password

START_LINES = [
    "main: Started v2.3.20 0",
    "main: PID init ok.",
    'main: Service starting version="1.0.0.1"',
    "main: Authentication initiated.",
    "main: Check and clean succesfully ran.",
    "main: Profiles sucessfully cleaned.",
    "main: Unix socket created.",
    "main: Unix socket access ok.",
]


def fail(why):
    raise AssertionError(why)


def check(cond, why):
    if not cond:
        fail(why)


def eventually(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.05)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def messages():
    """The log's messages with their fields, without time and level."""
    return [re.sub(r"^\[[^]]*\]\[[A-Z]+\] *", "", line) for line in read(LOG_FILE).splitlines() if line.startswith("[")]


def count(message):
    return sum(1 for m in messages() if m.startswith(message))


def in_order(expected, lines):
    it = iter(lines)
    return all(any(line.startswith(e) for line in it) for e in expected)


class Service:
    """One run of the program; argv0 as launchd would show it (exec -a), limit
    its (soft, hard) limit on open descriptors."""

    runs = 0

    def __init__(self, *args, argv0=None, env=None, limit=None):
        Service.runs += 1
        # A file, not a pipe: nobody reads the console log while it runs.
        self.stderr = "/tmp/service-%d.stderr" % Service.runs
        with open(self.stderr, "w") as err:
            limited = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limit)) if limit else None
            self.proc = subprocess.Popen([argv0 or SERVICE, *args], executable=SERVICE,
                                         stdout=subprocess.DEVNULL, stderr=err, env=env, preexec_fn=limited)

    def resident_mb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1)) / 1024

    def ready(self):
        eventually(lambda: os.path.exists(SOCKET) and api("GET", "/ping")[0] == 200, 10, "the API")
        return self

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the service did not end")


def api(method, path, body=None):
    key = read(KEY_FILE).strip()
    cmd = ["curl", "-sS", "--max-time", "40", "--unix-socket", SOCKET, "-X", method,
           "-H", "User-Agent: quorin", "-H", "Auth-Key: " + key, "-w", "\n%{http_code}"]
    if body is not None:
        cmd += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    out = subprocess.run(cmd + ["http://localhost" + path], capture_output=True, text=True).stdout
    text, _, code = out.rpartition("\n")
    return int(code or 0), text


class Connection(http.client.HTTPConnection):
    """One keep-alive connection to the API, for timing requests without a
    process start each."""

    def __init__(self):
        super().__init__("localhost", timeout=30)
        self.key = read(KEY_FILE).strip()

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(self.timeout)
        self.sock.connect(SOCKET)

    def timed_get(self, path):
        began = time.monotonic()
        self.request("GET", path, headers={"User-Agent": "quorin", "Auth-Key": self.key})
        reply = self.getresponse()
        reply.read()
        check(reply.status == 200, "GET %s: %d" % (path, reply.status))
        return time.monotonic() - began


class Events:
    """The event stream on its own thread: every message, in order."""

    def __init__(self, socket=SOCKET, key_file=KEY_FILE):
        self.got, self.lock, self.open = [], threading.Lock(), threading.Event()
        threading.Thread(target=lambda: asyncio.run(self._run(socket, key_file)), daemon=True).start()
        check(self.open.wait(10), "the event stream did not open")

    async def _run(self, socket, key_file):
        headers = {"Auth-Key": read(key_file).strip()}
        async with websockets.unix_connect(socket, "ws://localhost/events", extra_headers=headers,
                                           user_agent_header="quorin", origin=None) as ws:
            self.open.set()
            try:
                async for message in ws:
                    with self.lock:
                        self.got.append(json.loads(message))
            except websockets.ConnectionClosed:
                pass  # the service has ended

    def outputs(self, profile_id):
        with self.lock:
            return [e["data"]["output"] for e in self.got
                    if e["type"] == "output" and e["data"]["id"] == profile_id]

    def statuses(self, profile_id):
        with self.lock:
            return [e["data"]["status"] for e in self.got
                    if e["type"] == "update" and e["data"] and e["data"]["id"] == profile_id]

    def wait_status(self, profile_id, status, timeout):
        eventually(lambda: status in self.statuses(profile_id), timeout, profile_id + " " + status)


class SlowEvents:
    """An event stream whose client reads 32 KiB every 0.1 s; code is the close code it saw."""

    def __init__(self):
        self.code, self.open, self.done = None, threading.Event(), threading.Event()
        threading.Thread(target=lambda: asyncio.run(self._run()), daemon=True).start()
        check(self.open.wait(10), "the slow event stream did not open")

    async def _run(self):
        headers = {"Auth-Key": read(KEY_FILE).strip()}
        async with websockets.unix_connect(SOCKET, "ws://localhost/events", extra_headers=headers,
                                           user_agent_header="quorin", origin=None, max_queue=1) as ws:
            self.open.set()
            taken = 0
            try:
                while True:
                    taken += len(await ws.recv())
                    if taken >= 32 << 10:
                        taken = 0
                        await asyncio.sleep(0.1)
            except websockets.ConnectionClosed as e:
                self.code = e.code
        self.done.set()


def scutil(*lines):
    return subprocess.run(["/usr/sbin/scutil"], input="open\n" + "".join(l + "\n" for l in lines) + "quit\n",
                          capture_output=True, text=True).stdout


def service_dns():
    primary = re.search(r"PrimaryService : (\S+)", scutil("show State:/Network/Global/IPv4")).group(1)
    return scutil("show State:/Network/Service/%s/DNS" % primary)


def openvpn_server():
    subprocess.run(["/bin/bash", SOURCE + "/tests/support/openvpn_server.sh", PKI], check=True)
    subprocess.Popen(["/usr/sbin/openvpn", "--config", PKI + "/server.conf"], stdout=subprocess.DEVNULL)
    eventually(lambda: "Initialization Sequence Completed" in read(PKI + "/server.log"), 15, "the OpenVPN server")


def profile_body(profile_id, **extra):
    conf = "/var/tmp/%s.ovpn" % profile_id
    with open(conf, "w") as f:
        f.write("the application's copy\n")
    body = {"id": profile_id, "mode": "ovpn", "split_tunnel": True, "conf_path": conf,
            "data": read(PKI + "/client.ovpn"), "username": ALICE, "password": SECRET}
    body.update(extra)
    return body


def run_files(profile_id):
    return sorted(n for n in os.listdir("/tmp/quorin") if n.startswith(profile_id)) if os.path.isdir("/tmp/quorin") else []


def openvpn_clients(profile_id):
    """Pids of the OpenVPN processes running the profile's configuration (zombies are no longer running)."""
    config = ("/tmp/quorin/" + profile_id).encode()
    pids = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
            state = read("/proc/%s/stat" % entry).rpartition(")")[2].split()[0]
        except (OSError, IndexError):
            continue  # ended meanwhile
        if state != "Z" and b"--config" in args[:-1] and args[args.index(b"--config") + 1] == config:
            pids.append(int(entry))
    return pids


# ---- Cases ----

def case_startup():
    # A bad command line: the usage and status 2, after the first entry.
    bad = subprocess.run([SERVICE, "-nonsense"], capture_output=True, text=True)
    check(bad.returncode == 2, "bad option status %d" % bad.returncode)
    check("-dev" in bad.stderr and "development mode" in bad.stderr, "usage: " + bad.stderr)
    check(messages() == ["main: Started v2.3.20 0"], "logged: %s" % messages())
    check(subprocess.run([SERVICE, "-h"], capture_output=True).returncode == 0, "-h")
    os.remove(LOG_FILE)

    first = Service().ready()
    check(in_order(START_LINES, messages()), "start-up lines: %s" % messages())
    check(read(PID_FILE) == str(first.proc.pid), "pid file")
    check(stat.S_IMODE(os.stat(SOCKET).st_mode) == 0o777, "socket mode")
    key = read(KEY_FILE)
    check(re.fullmatch(r"[A-Za-z0-9]{64}", key) and stat.S_IMODE(os.stat(KEY_FILE).st_mode) == 0o644, "key file")
    check(api("GET", "/status") == (200, '{"status":"disconnected"}'), "status %s" % (api("GET", "/status"),))
    check(api("GET", "/nothing")[0] == 404, "unknown path")

    # A second instance takes over: the first one gets SIGINT and shuts down.
    second = Service()
    check(first.wait(10) == 0, "the first instance's status")
    second.ready()
    check(read(PID_FILE) == str(second.proc.pid), "pid file taken over")
    check(read(KEY_FILE) == key, "the key is kept")
    check(count("main: SIGTERM received.") == 1, "the first instance shut down")

    # SIGTERM during start-up, here while a third one waits for the second to
    # go, has its default action.
    third = Service()
    time.sleep(0.5)
    third.signal(signal.SIGTERM)
    check(third.wait(10) == -signal.SIGTERM, "a signal before start-up ended")
    check(second.wait(10) == 0, "the second instance's status")
    check(count("main: Service starting") == 2, "the third one went on")

    # A second SIGTERM during the shutdown changes nothing.
    fourth = Service().ready()
    began = time.monotonic()
    fourth.signal(signal.SIGTERM)
    time.sleep(0.3)
    fourth.signal(signal.SIGTERM)
    check(fourth.wait() == 0, "exit status")
    took = time.monotonic() - began
    check(0.9 <= took < 3, "shutdown took %.2f s" % took)
    check(not os.path.exists(SOCKET), "socket file left")
    check(count("main: SIGTERM received.") == 3, "one shutdown per instance that started")
    check(messages()[-1] == "main: Defer running, without Panic.", "last entry: " + messages()[-1])


def case_failures():
    """Start-up steps that fail: what is logged, and what runs on."""
    def blocked(path):  # a directory that cannot be replaced by a file
        os.makedirs(path + "/in-the-way")

    def run(path, expect_logged, expect_absent):
        blocked(path)
        service = Service()
        check(service.wait(10) == 2, path + ": exit status")
        check("panic: " in read(service.stderr), path + ": the error on standard error")
        check(in_order(expect_logged, messages()), path + ": logged %s" % messages())
        check(not any(m.startswith(expect_absent) for m in messages()), path + ": logged " + expect_absent)
        shutil.rmtree(path)
        os.remove(LOG_FILE)

    run(PID_FILE, ["main: Started v2.3.20 0", "main: PID init failure."], "main: Panic")
    run(KEY_FILE, ["main: Service starting", "main: Failed to init auth", "main: Panic"], "main: Authentication")

    # Whatever remove(3) takes at the socket path goes; a link goes, not what it names.
    target = "/var/tmp/named-by-a-link"
    open(target, "w").close()
    leftovers = {
        "a file": lambda: open(SOCKET, "w").close(),
        "a link": lambda: os.symlink(target, SOCKET),
        "an empty directory": lambda: os.mkdir(SOCKET),
    }
    for what, leave in leftovers.items():
        leave()
        service = Service().ready()
        check(stat.S_ISSOCK(os.lstat(SOCKET).st_mode), what + ": no socket at the path")
        service.signal(signal.SIGTERM)
        check(service.wait() == 0, what + ": exit status")
    check(os.path.exists(target), "the link's target was removed")
    check(count("main: Server error") == 0, "a server error")

    # No socket: the service runs on without its API.
    blocked(SOCKET)
    service = Service()
    eventually(lambda: count("main: Server error") == 1, 10, "the server error")
    check("main: Failed to create unix socket" in read(LOG_FILE), "the error's message")
    check(service.proc.poll() is None, "the service ended")
    service.signal(signal.SIGTERM)
    check(service.wait() == 0, "exit status")


def case_connection():
    openvpn_server()
    dns_before = service_dns()
    service = Service().ready()
    events = Events()
    check(api("POST", "/profileStart", profile_body("e2e1")) == (200, "null"), "profileStart")
    events.wait_status("e2e1", "connected", 20)
    check(events.statuses("e2e1")[0] == "connecting", "first status %s" % events.statuses("e2e1"))
    code, body = api("GET", "/profile")
    check(code == 200 and json.loads(body)["e2e1"]["status"] == "connected", "GET /profile " + body)
    check(json.loads(body)["e2e1"]["server_addr"] == "127.0.0.1", "server address " + body)
    check(api("GET", "/status") == (200, '{"status":"connected"}'), "GET /status")
    dns = service_dns()
    check("10.8.0.1" in dns and "vpn.example" in dns, "VPN DNS applied: " + dns)
    files = run_files("e2e1")
    check(files, "no per-connection files")

    check(api("POST", "/profileStop", {"id": "e2e1"}) == (200, "null"), "profileStop")
    eventually(lambda: events.statuses("e2e1")[-1] == "disconnected" and not run_files("e2e1"), 10, "the clean-up")
    check(service_dns() == dns_before, "DNS put back: " + service_dns())

    # SIGINT with a connection up: the connection is stopped and the socket goes.
    check(api("POST", "/profileStart", profile_body("e2e2")) == (200, "null"), "second profileStart")
    events.wait_status("e2e2", "connected", 20)
    service.signal(signal.SIGINT)
    time.sleep(0.3)
    service.signal(signal.SIGINT)
    check(service.wait() == 0, "exit status")
    check(events.statuses("e2e2")[-1] == "disconnected", "stopped: %s" % events.statuses("e2e2"))
    check(not run_files("e2e2"), "files left: %s" % run_files("e2e2"))
    check(not os.path.exists(SOCKET), "socket file left")
    check(service_dns() == dns_before, "DNS put back at shutdown")
    check(count("main: SIGTERM received.") == 1, "one shutdown")


# Writes FLOOD_LINES numbered lines of 2 kB, 2,000 a second, once /tmp/flood-go exists.
FLOOD_OPENVPN = """#!/usr/bin/python3
import os, signal, sys, time
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
while not os.path.exists("/tmp/flood-go"):
    time.sleep(0.05)
for batch in range(%d // 100):
    sys.stdout.write("".join("flood %%d %%s\\n" %% (batch * 100 + i, "o" * 2000) for i in range(100)))
    sys.stdout.flush()
    time.sleep(0.05)
while True:
    time.sleep(1000)
"""
FLOOD_LINES = 24000


def case_eventflood():
    """A slow event client beside an OpenVPN that floods its output."""
    subprocess.run(["/bin/bash", SOURCE + "/tests/support/openvpn_server.sh", PKI], check=True)
    resources = BUNDLE + "/Contents/Resources/app/resources/"
    for name in ("quorin-openvpn", "quorin-openvpn17", "quorin-openvpn10"):
        os.unlink(resources + name)
        with open(resources + name, "w") as f:
            f.write(FLOOD_OPENVPN % FLOOD_LINES)
        os.chmod(resources + name, 0o755)
    # An address sanitizer keeps what is freed resident in its quarantine:
    # none here, so that resident memory shows what the service holds.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "")
               + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
    service = Service(env=env).ready()
    keeper, slow = Events(), SlowEvents()
    check(api("POST", "/profileStart", profile_body("flood1")) == (200, "null"), "profileStart")
    keeper.wait_status("flood1", "connecting", 10)
    time.sleep(1)
    idle = service.resident_mb()

    open("/tmp/flood-go", "w").close()
    peak, deadline = idle, time.monotonic() + 90
    while len(keeper.outputs("flood1")) < FLOOD_LINES:
        peak = max(peak, service.resident_mb())
        check(time.monotonic() < deadline, "the flood reached the keeping client: %d lines"
              % len(keeper.outputs("flood1")))
        time.sleep(0.1)
    check(slow.done.wait(30) and slow.code == 1008, "the slow client closed with %s" % slow.code)
    # The flood rotates the log file; the console has every line.
    check(read(service.stderr).count("events: Client too slow, stream closed") == 1, "one line for the slow client")
    outputs = keeper.outputs("flood1")
    check(outputs == ["flood %d %s" % (n, "o" * 2000) for n in range(FLOOD_LINES)], "every line once, in order")
    check(peak - idle < 32, "resident %.1f MB during the flood, %.1f MB idle" % (peak, idle))
    # Given back to the system: at once, or by a sanitizer's allocator within 5 s.
    deadline = time.monotonic() + 15
    print("resident: idle %.1f MB, peak %.1f MB, after %.1f MB" % (idle, peak, service.resident_mb()), file=sys.stderr)
    while service.resident_mb() - idle >= 8:
        check(time.monotonic() < deadline, "memory given back: %.1f MB, idle %.1f MB" % (service.resident_mb(), idle))
        time.sleep(0.2)

    check(api("POST", "/profileStop", {"id": "flood1"}) == (200, "null"), "profileStop")

def case_responsive():
    """Quick requests while 20 stops wait for their connections to end."""
    openvpn_server()
    Service().ready()
    ids = ["busy%d" % i for i in range(20)]
    for profile_id in ids:
        check(api("POST", "/profileStart", profile_body(profile_id)) == (200, "null"), "profileStart " + profile_id)
    stopped = {}
    stops = [threading.Thread(target=lambda i=i: stopped.update({i: api("POST", "/profileStop", {"id": i})}))
             for i in ids]
    for stop in stops:
        stop.start()
    time.sleep(0.5)  # every stop has reached the service
    conn = Connection()
    took = sorted(conn.timed_get(path) for _ in range(30) for path in ("/ping", "/status", "/profile"))
    check(all(stop.is_alive() for stop in stops), "the stops ended before the requests did")
    p99 = took[len(took) * 99 // 100]
    check(p99 < 0.05, "p99 %.1f ms while 20 stops run" % (p99 * 1000))
    for stop in stops:
        stop.join()
    check(all(stopped[i] == (200, "null") for i in ids), "the stops: %s" % stopped)

    # A stop answers once OpenVPN has ended; the clean-up follows.
    def statuses():
        return {i: p["status"] for i, p in json.loads(api("GET", "/profile")[1]).items()}
    eventually(lambda: set(statuses().values()) == {"disconnected"}, 10, "every profile disconnected")


def case_descriptors():
    """Short of descriptors for a while, the API pauses and serves on."""
    # A soft limit below the hard one is raised at start-up.
    service = Service(limit=(64, 4096)).ready()
    check(re.search(r"Max open files +4096 +4096", read("/proc/%d/limits" % service.proc.pid)), "limit not raised")
    service.signal(signal.SIGTERM)
    check(service.wait() == 0, "exit status")

    # UBSan's type checks need descriptors of their own and would report
    # each new one while there are none.
    with open("/tmp/no-type-checks", "w") as f:
        f.write("vptr_check:*\n")
    os.environ["UBSAN_OPTIONS"] = "suppressions=/tmp/no-type-checks"
    service = Service(limit=(64, 64)).ready()
    held = [socket.socket(socket.AF_UNIX) for _ in range(100)]
    for c in held:
        c.connect(SOCKET)
    time.sleep(0.5)
    for c in held:
        c.close()
    check(api("GET", "/ping")[0] == 200, "GET /ping after the descriptors came back")
    # Logged once every I/O thread has accepted again: more connections
    # reach the ones the first request did not.
    eventually(lambda: api("GET", "/ping")[0] == 200 and count("web: Accept failed, paused") >= 1, 10,
               "the pause logged")
    service.signal(signal.SIGTERM)
    check(service.wait() == 0, "exit status")


def case_selfremoval():
    # Started from the bundle while the bundle is gone: it removes itself.
    receipts = ["/private/var/db/receipts/com.quorin.pkg.Quorin.bom", "/Library/LaunchDaemons/com.quorin.service.plist"]
    for path in receipts:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()
    shutil.rmtree(BUNDLE)
    gone = Service(argv0=INSTALLED)
    check(gone.wait(10) == 0, "exit status after self-removal")
    check(not any(map(os.path.exists, receipts)), "installation left")
    check(sum("kextunload" in line for line in read(CALLS).splitlines()) == 2, "kext unloads: " + read(CALLS))
    check("main: Check and clean succesfully ran." not in messages(), "start-up went on")

    # From the bundle with the bundle there: POST /stop arms the clean-up watcher.
    os.makedirs(BUNDLE + "/Contents/Resources")
    service = Service(argv0=INSTALLED).ready()
    check(api("POST", "/stop") == (200, "null"), "POST /stop")
    shutil.rmtree(BUNDLE)
    check(service.wait(15) == 0, "exit status after the watcher's clean-up")
    check(count("main: SIGTERM received.") == 0, "no shutdown sequence")


def case_autostart():
    """An imported profile saved for autostart, a kill -9, and a wake."""
    openvpn_server()
    service = Service().ready()
    events = Events()
    check(api("POST", "/profileStart", profile_body("auto1", autostart=True, reconnect=True)) == (200, "null"),
          "profileStart")
    events.wait_status("auto1", "connected", 20)
    saved = read(SAVED + "/auto1")
    check(len(saved) > 28, "saved imported profile")
    service.proc.kill()
    service.wait()
    # Keys of the killed run stay in the store until the next start clears them.
    scutil("d.init", "d.add Addresses * 10.9.9.9", "set State:/Network/Quorin/Connection/stale")
    check("No such key" not in scutil("show State:/Network/Quorin/Connection/stale"), "planted key")

    began = time.monotonic()
    service = Service().ready()
    events = Events()
    events.wait_status("auto1", "connected", 50)
    took = time.monotonic() - began
    check(30 < took < 50, "autostart after %.1f s" % took)
    check(read(SAVED + "/auto1") == saved, "the saved file is kept")
    check("No such key" in scutil("show State:/Network/Quorin/Connection/stale"), "stale keys cleared")

    # A wake: the process stopped for 11 s, more than 60 s after its start.
    time.sleep(max(0, began + 62 - time.monotonic()))
    service.signal(signal.SIGSTOP)
    time.sleep(11)
    service.signal(signal.SIGCONT)
    eventually(lambda: count("watch: Wakeup restarting...") == 1, 10, "the wake restart")
    connected = events.statuses("auto1").count("connected")
    eventually(lambda: events.statuses("auto1").count("connected") == connected + 1, 30, "the reconnect")
    check(count("watch: Wakeup restarting...") == 1, "one restart for one wake")
    service.signal(signal.SIGTERM)
    check(service.wait() == 0, "exit status")


def case_orphans():
    """A kill -9 with a connection up: the next instance ends the run left behind before it starts anything."""
    openvpn_server()
    dns_before = service_dns()
    service = Service().ready()
    events = Events()
    check(api("POST", "/profileStart", profile_body("orph1", autostart=True)) == (200, "null"), "profileStart")
    events.wait_status("orph1", "connected", 20)
    left = openvpn_clients("orph1")
    check(len(left) == 1, "OpenVPN clients: %s" % left)
    service.proc.kill()
    service.wait()
    check(openvpn_clients("orph1") == left and "orph1.auth" in run_files("orph1"), "the run outlives its service")

    service = Service().ready()
    check(not openvpn_clients("orph1"), "the old OpenVPN still runs: %s" % openvpn_clients("orph1"))
    check(not run_files("orph1"), "files left: %s" % run_files("orph1"))
    check(service_dns() == dns_before, "DNS put back: " + service_dns())
    check(count("profile: Stopping leftover run") == 1, "logged: %s" % messages())

    # The saved profile starts again, once, and ends with the instance.
    events = Events()
    events.wait_status("orph1", "connected", 50)
    for _ in range(3):
        check(len(openvpn_clients("orph1")) == 1, "OpenVPN clients: %s" % openvpn_clients("orph1"))
        time.sleep(1)
    service.signal(signal.SIGTERM)
    check(service.wait() == 0, "exit status")
    check(not openvpn_clients("orph1") and not run_files("orph1"), "left after the shutdown")


def case_systemprofile():
    """A stored system profile started by the watcher, refreshed from its sync server first."""
    openvpn_server()
    with open(PKI + "/verify.sh", "w") as f:  # a system profile's user is "quorin"
        f.write('#!/bin/bash\n[[ $(sed -n 1p "$1") == quorin && $(sed -n 2p "$1") == secret ]]\n')
    sync = PKI + "/sync"
    subprocess.run(["/bin/bash", SOURCE + "/service/sprofile/testdata/sync_fixture.sh", sync], check=True)
    client = read(PKI + "/client.ovpn")
    fresh = client + "# refreshed\n"  # the stored one names no reachable server
    config = {"token": "tok", "secret": "s3cret", "log": sync + "/requests.jsonl",
              "listeners": [{"name": "a", "addr": "127.0.0.2", "port": 443, "cert": sync + "/sync.crt",
                             "key": sync + "/sync.key", "tls": "default"}],
              "routes": {"/key/sync/org1/user1/srv1/h1": {"conf": fresh}}}
    with open(sync + "/server.json", "w") as f:
        json.dump(config, f)
    server = subprocess.Popen(["/usr/bin/python3", SOURCE + "/service/sprofile/testdata/sync_server.py",
                               sync + "/server.json"], stdout=subprocess.PIPE, text=True)
    check(server.stdout.readline().strip() == "ready", "the sync server")
    stored = {"id": "sys1", "name": "System", "last_mode": "ovpn", "organization_id": "org1", "user_id": "user1",
              "server_id": "srv1", "sync_hosts": ["https://sync-a.test"], "sync_hash": "h1", "sync_token": "tok",
              "sync_secret": "s3cret", "split_tunnel": True, "ovpn_data": "client\nremote 127.0.0.9 1194\n",
              "password": SECRET}
    os.makedirs("/var/lib/quorin-client/profiles", exist_ok=True)
    conf = "/var/lib/quorin-client/profiles/sys1.conf"
    with open(conf, "w") as f:
        json.dump(stored, f)

    service = Service().ready()
    events = Events()
    events.wait_status("sys1", "connected", 30)
    requests = [json.loads(line) for line in read(sync + "/requests.jsonl").splitlines()]
    check(any(r.get("event") == "request" and r["signed"] for r in requests), "signed sync request: %s" % requests)
    committed = json.loads(read(conf))
    check(committed["ovpn_data"].startswith(fresh),
          "merged and committed: " + committed["ovpn_data"])
    code, body = api("GET", "/sprofile")
    check(code == 200 and "sys1" in body, "GET /sprofile " + body)
    code, log = api("GET", "/sprofile/sys1/log")
    check(code == 200 and "Initialization Sequence Completed" in log, "the profile's log: " + log[-500:])
    # OpenVPN may go on writing to it, but what it wrote before is gone.
    check(api("DELETE", "/sprofile/sys1/log") == (200, "null"), "DELETE the log")
    check("Initialization Sequence Completed" not in api("GET", "/sprofile/sys1/log")[1], "log cleared")
    service.signal(signal.SIGTERM)
    check(service.wait() == 0, "exit status")
    server.kill()


def case_dev():
    """scripts/dev.sh as the README shows it: a connection to its OpenVPN server, its events and its DNS
    in the stand-in's store, the disconnection, and Ctrl-C."""
    dev_dir = "/var/tmp/dev"
    env = {k: v for k, v in os.environ.items() if k != "QUORIN_SANDBOX_CAPS"}  # its own sandbox gets the usual
    env["QUORIN_DEV_DIR"] = dev_dir
    with open("/tmp/dev.stderr", "w") as err:
        dev = subprocess.Popen(["/bin/bash", SOURCE + "/scripts/dev.sh"], env=env, stdout=subprocess.DEVNULL, stderr=err)
    sock, key_file = dev_dir + "/quorin.sock", dev_dir + "/quorin.auth"

    def q(path, *args):
        cmd = ["curl", "-sS", "--max-time", "40", "--unix-socket", sock, "-H", "User-Agent: quorin",
               "-H", "Auth-Key: " + read(key_file).strip(), *args, "http://localhost" + path]
        return subprocess.run(cmd, capture_output=True, text=True).stdout

    def dns():
        return subprocess.run([os.environ["QUORIN_STANDINS_BIN"] + "/scutil"],
                              input="open\nshow State:/Network/Global/DNS\nquit\n", capture_output=True, text=True,
                              env=dict(os.environ, QUORIN_STANDINS_DIR=dev_dir + "/standins")).stdout

    try:
        announced = "dev: the service listens on " + sock
        eventually(lambda: announced in read("/tmp/dev.stderr") or dev.poll() is not None, 60, "the announcement")
        check(dev.poll() is None, "dev.sh ended")
        check("Initialization Sequence Completed" in read(dev_dir + "/openvpn.log"), "the server's log")
        dns_before = dns()
        events = Events(sock, key_file)
        started = q("/profileStart", "-H", "Content-Type: application/json", "-d", "@" + dev_dir + "/profile.json")
        check(started == "null", "profileStart: " + started)
        events.wait_status("dev", "connected", 20)
        check(events.statuses("dev")[0] == "connecting", "statuses %s" % events.statuses("dev"))
        check("10.8.0.1" in dns() and "vpn.example" in dns(), "the VPN's DNS: " + dns())
        check("alice" in read(dev_dir + "/openvpn.log"), "the server's log names the user")

        check(q("/profileStop", "-H", "Content-Type: application/json", "-d", '{"id":"dev"}') == "null", "profileStop")
        eventually(lambda: events.statuses("dev")[-1] == "disconnected", 20, "the disconnection")
        eventually(lambda: dns() == dns_before, 10, "the DNS put back")
        dev.send_signal(signal.SIGINT)
        check(dev.wait(30) == 0, "dev.sh's status")
    except BaseException:
        print("---- dev.sh's standard error, the service's log among it:\n" + read("/tmp/dev.stderr"), file=sys.stderr)
        raise
    finally:
        if dev.poll() is None:
            dev.kill()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    try:
        CASES[sys.argv[1]]()
    except BaseException:
        print("---- the service's log, last lines:\n" + "\n".join(read(LOG_FILE).splitlines()[-80:]), file=sys.stderr)
        raise
    print("ok")
