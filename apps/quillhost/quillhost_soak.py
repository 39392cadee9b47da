#!/usr/bin/env python3
"""Soak drive of a real quillhost's loopback server from Linux.

Installs quillhost with the demo's settings, the sample module and a page into
BUILD/soak, starts it in a Wine prefix of its own (BUILD/wineprefix-soak, created on
first use) whose wineserver runs in the foreground with its output in BUILD/soak, and
drives the server with bounded clients of every kind:

  sequential   one request after another
  concurrent   8 clients side by side
  reset        reads the whole reply, then resets the connection
  half-close   sends the request, shuts its sending side, reads the reply
  no-read      sends the request and closes without reading
  half-request sends half a request and waits until the server drops it
  beside idle  one request while 30 connections are open and send nothing

Requests go to /CallLocal (core and sample module), /GetIcon and a static page. It
prints requests per second, failures, whether the wineserver survived, and quillhost's
handle count and private bytes before and after. The exit code is 0 only when every
client of every kind got what it should and the wineserver is alive at the end.

  quillhost_soak.py --build BUILD [--short]

--short is the bounded drive the test suite runs (a few thousand connections).
"""
import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOKEN = "quillhost-soak-page"
VERSION_REPLY = b'"2026.12.12.100"'

TARGETS = [
    (b"/CallLocal?method=core.GetFullVersion", VERSION_REPLY),
    (b"/CallLocal?method=sample.GetInfo", b'"method":"GetInfo"'),
    (b"/GetIcon?filename=report.txt", b"BM"),
    (b"/offline.html", TOKEN.encode()),
]
CONNECT_TIMEOUT_S = 10
READ_TIMEOUT_S = 20
HANDLE_SLACK = 32
PRIVATE_SLACK_BYTES = 8 << 20
HALF_REQUEST_BOUND_S = 60  # the server drops a stalled request after its own time-out


def request_bytes(target):
    return b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=CONNECT_TIMEOUT_S)
    s.settimeout(READ_TIMEOUT_S)
    return s


def read_all(s):
    chunks = []
    while True:
        data = s.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


def reply_ok(reply, expected):
    return reply.startswith(b"HTTP/1.1 200 OK\r\n") and expected in reply.partition(b"\r\n\r\n")[2]


def plain(port, i):
    target, expected = TARGETS[i % len(TARGETS)]
    with connect(port) as s:
        s.sendall(request_bytes(target))
        return reply_ok(read_all(s), expected)


def reset_after_read(port, i):
    target, expected = TARGETS[i % len(TARGETS)]
    s = connect(port)
    try:
        s.sendall(request_bytes(target))
        ok = reply_ok(read_all(s), expected)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        s.close()  # with a zero linger time: a reset
    return ok


def half_close(port, i):
    target, expected = TARGETS[i % len(TARGETS)]
    with connect(port) as s:
        s.sendall(request_bytes(target))
        s.shutdown(socket.SHUT_WR)
        return reply_ok(read_all(s), expected)


def no_read(port, i):
    target, _ = TARGETS[i % len(TARGETS)]
    with connect(port) as s:
        s.sendall(request_bytes(target))
    return True


def half_request(port, i):
    whole = request_bytes(TARGETS[i % len(TARGETS)][0])
    with connect(port) as s:
        s.settimeout(HALF_REQUEST_BOUND_S)
        s.sendall(whole[: len(whole) // 2])
        try:
            # Dropped: closed with no answer or with an error status, never served.
            return not read_all(s).startswith(b"HTTP/1.1 200")
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.done = 0
        self.failed = 0
        self.first_error = ""

    def run(self, client, port, count, start=0):
        for i in range(start, start + count):
            try:
                ok = client(port, i)
                error = "" if ok else "wrong reply"
            except OSError as e:
                ok, error = False, repr(e)
            with self.lock:
                self.done += 1
                if not ok:
                    self.failed += 1
                    if not self.first_error:
                        self.first_error = error


def drive(name, client, port, clients, per_client):
    tally = Tally()
    threads = [threading.Thread(target=tally.run, args=(client, port, per_client, k * per_client))
               for k in range(clients)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - began
    rate = tally.done / seconds if seconds > 0 else 0.0
    note = f"  first failure: {tally.first_error}" if tally.failed else ""
    print(f"{name:<28} {tally.done:>7} {rate:>9.0f} {tally.failed:>8}{note}", flush=True)
    return tally.failed == 0 and tally.done == clients * per_client


class Soak:
    def __init__(self, build):
        self.build = build
        self.folder = os.path.join(build, "soak")
        self.env = dict(os.environ)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy",
                     "NO_PROXY", "DISPLAY"):
            self.env.pop(name, None)
        self.env.update(WINEPREFIX=os.path.join(build, "wineprefix-soak"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d", LC_ALL="C.UTF-8")
        self.server = None
        self.host = None

    def wine(self, *args, **kwargs):
        return subprocess.run(["wine", *args], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)

    def install(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(os.path.join(self.folder, "webpage"))
        copies = [("apps/quillhost/quillhost.exe", "quillhost.exe"),
                  ("testing/statlog/statlog.dll", "statlog.dll"),
                  ("testing/sample_module/sample_module.dll", "sample.dll")]
        for source, name in copies:
            shutil.copy(os.path.join(self.build, source), os.path.join(self.folder, name))
        for name in ("wardenhive.ini", "wardenhive.xml"):
            shutil.copy(os.path.join(TOP, "demo", name), self.folder)
        with open(os.path.join(self.folder, "webpage", "offline.html"), "w") as page:
            page.write(f"<html><body>{TOKEN}</body></html>\n")

    def start(self):
        prefix = self.env["WINEPREFIX"]
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            print(f"soak: creating Wine prefix {prefix}", flush=True)
            self.wine("wineboot", "-i")
            subprocess.run(["wineserver", "-w"], env=self.env)
            self.wine("reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d",
                      "null", "/f")
            subprocess.run(["wineserver", "-w"], env=self.env)
        # The prefix's server in the foreground, so that an abort shows in its output and
        # its survival is the survival of this process.
        self.server_log = open(os.path.join(self.folder, "wineserver.log"), "w")
        self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=self.server_log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.wine("cmd", "/c", "exit")  # the prefix's resident helpers, started here
        self.host_log = open(os.path.join(self.folder, "quillhost.log"), "w")
        self.host = subprocess.Popen(["wine", os.path.join(self.folder, "quillhost.exe")],
                                     env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.host_log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            for port in list(range(9090, 9200)) + [9500]:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/offline.html",
                                                timeout=1) as reply:
                        if TOKEN.encode() in reply.read():
                            return port
                except OSError:
                    pass
            if self.host.poll() is not None:
                break
            time.sleep(0.5)
        return None

    def figures(self):
        """quillhost's (handles, threads, private bytes), or None."""
        result = subprocess.run(
            ["wine", os.path.join(self.build, "testing/process_figures/process_figures.exe"),
             "quillhost.exe"], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
            timeout=60)
        lines = result.stdout.decode(errors="replace").split()
        if result.returncode != 0 or len(lines) < 4:
            return None
        return int(lines[1]), int(lines[2]), int(lines[3])

    def server_alive(self):
        return self.server is not None and self.server.poll() is None

    def stop(self):
        if self.server_alive():
            subprocess.run(["wineserver", "-k"], env=self.env)
        for process in (self.host, self.server):
            if process is None:
                continue
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def beside_idle(port, idle_count=30):
    """Seconds one request takes while idle_count connections are open and send nothing,
    or None when it got no right answer."""
    idle = []
    try:
        for _ in range(idle_count):
            idle.append(connect(port))
        began = time.monotonic()
        ok = plain(port, 0)
        seconds = time.monotonic() - began
    except OSError:
        return None
    finally:
        for s in idle:
            s.close()
    return seconds if ok else None


def settle_figures(soak):
    # A few reads a second apart; the last one counts (pages freed by the last requests
    # and worker threads that are still ending settle meanwhile).
    last = None
    for _ in range(3):
        time.sleep(1)
        last = soak.figures() or last
    return last


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--short", action="store_true", help="the bounded drive of the tests")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    if args.short:
        plan = [("sequential", plain, 1, 600), ("concurrent 8 x 150", plain, 8, 150),
                ("reset after read", reset_after_read, 4, 150), ("half-close", half_close, 2, 100),
                ("close without reading", no_read, 2, 100), ("warm-up again", plain, 1, 200)]
        stalled = 2
    else:
        plan = [("sequential", plain, 1, 20000), ("concurrent 8 x 2500", plain, 8, 2500),
                ("reset after read", reset_after_read, 4, 1000), ("half-close", half_close, 4, 1000),
                ("close without reading", no_read, 4, 1000), ("sequential again", plain, 1, 2000)]
        stalled = 3

    soak = Soak(build)
    soak.install()
    ok = True
    try:
        port = soak.start()
        if port is None:
            print("soak: quillhost did not answer (see build/soak/quillhost.log)")
            return 1
        print(f"soak: quillhost answers on 127.0.0.1:{port}")
        print(f"{'clients':<28} {'requests':>7} {'req/s':>9} {'failures':>8}")
        ok = drive("warm-up", plain, port, 1, 200)
        before = settle_figures(soak)

        # Stalled clients hold workers until the server's request time-out while the others
        # go on (fewer of them than the server has workers).
        stalled_result = {}
        stalled_thread = threading.Thread(
            target=lambda: stalled_result.update(ok=drive("half request, waits", half_request,
                                                          port, stalled, 1)))
        stalled_thread.start()
        for name, client, clients, per_client in plan:
            ok = drive(name, client, port, clients, per_client) and ok
            if not soak.server_alive():
                break
        stalled_thread.join()
        ok = stalled_result.get("ok", False) and ok
        waited = beside_idle(port)
        if waited is None:
            print("request beside 30 idle connections: NO ANSWER")
            ok = False
        else:
            print(f"request beside 30 idle connections: {waited * 1000:.0f} ms")

        alive = soak.server_alive()
        after = settle_figures(soak) if alive else None
        print(f"wineserver alive at the end: {'yes' if alive else 'NO'}")
        for label, figures in (("before", before), ("after", after)):
            if figures:
                print(f"quillhost {label:<7} handles {figures[0]:>6}   threads {figures[1]:>4}"
                      f"   private bytes {figures[2] / 1048576:7.2f} MiB")
            else:
                print(f"quillhost {label:<7} no figures")
        ok = ok and alive and before is not None and after is not None
        if before and after:
            # Nothing may grow with the request count: a handle or a few hundred bytes kept
            # per request would show as thousands of handles or megabytes here.
            if after[0] > before[0] + HANDLE_SLACK:
                print(f"soak: handles grew by {after[0] - before[0]}")
                ok = False
            if after[2] > before[2] + PRIVATE_SLACK_BYTES:
                print(f"soak: private bytes grew by {(after[2] - before[2]) / 1048576:.2f} MiB")
                ok = False
    finally:
        soak.stop()
    with open(os.path.join(soak.folder, "wineserver.log"), errors="replace") as log:
        if "Assertion" in log.read():
            print("soak: the wineserver aborted (see build/soak/wineserver.log)")
            ok = False
    print("soak: " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
