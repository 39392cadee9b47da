#!/usr/bin/env python3
"""Loopback HTTP server for download tests.

Serves the files of a folder with GET, honouring "Range: bytes=N-" (and "N-M"),
and misbehaves for chosen paths as a rules file says. Every request is appended
to a log file before it is answered, one line each with three tab-separated
fields: the path with its query, the Range header and the If-Modified-Since
header (an absent header is an empty field), e.g. "/a.bin?x=1<TAB>bytes=3000-<TAB>".
"GET /.bytes-sent" (not logged) answers the number of bytes written to clients
so far: status lines, headers and bodies of every other answer. Bytes are counted
before they are written, so once a client has received them they are in the count.

The rules file (JSON, re-read on every request) maps a request path, without
query, to a rule object. Keys of a rule, all optional:
    fail_first: K        answer fail_status to the first K requests for the path
    fail_status: S       status used by fail_first (default 503)
    not_modified: true   answer 304 when If-Modified-Since is present
    redirect: URL        answer 302 with that Location
    no_length: true      send the body without Content-Length, then close
    cut_after: N         send only N body bytes, then close the connection ...
    cut_count: K         ... for the first K answers (default 1; -1 for all)
    die_after: N         send N body bytes of the first answer, then end the server
    stall: true          accept the request and never answer
    last_modified: text  Last-Modified header to send
    block_delay_ms: N    pause N ms after each 64 KiB block of the body
    ignore_range: K      honour Range in the first K requests for the path, then
                         answer 200 with the whole file (0: never honour it)
    range_offset: N      answer the K-th Range for the path with the bytes N
    offset_request: K    further on (its Content-Range says so); K is 1 if absent
    pause_after: N       after N body bytes of each answer, wait until the file
    pause_until: NAME    NAME exists in the served folder (or the server stops)

A newer version of the installation: when the served folder holds "release.json",
a request for "/wardenhive.xml" (with no such file in the folder) answers the manifest of
that version, built from the release description and the files beside it:
    {"date": "2026.12.13", "version": "8", "domains": ["pages.test"],
     "modules": [{"name": "internal_dat", "files": ["wardenhive.xml"]},
                 {"name": "core", "files": ["quillhost.exe", "webpage.dat"]}]}
Each file's url points at this server and its crc is the CRC text of the served file
(lower-case hex); the manifest's own entry has an empty crc, so it is always fetched.
File names use "/" between folders; the manifest gets "\\".
With "signing_key": PEM (a path) in the release description, the publisher's signing tool
(scripts/sign_update.py) adds the sha256 of every served file to the manifest, and
"/wardenhive.xml.sig" answers the manifest's signature by that key.

Usage: test_http_server.py --root DIR --port-file FILE --log FILE [--rules FILE]
                           [--max-seconds N]
The server binds 127.0.0.1 on a free port and writes the port number to the port
file (written whole, then renamed into place). It runs while the port file
exists: the test deletes it to stop the server. It also ends after --max-seconds
(default 900), so a test that crashed leaves nothing running for long.
"""

import argparse
import http.server
import json
import os
import re
import shutil
import tempfile
import threading
import time
import urllib.parse
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import sign_update  # noqa: E402  the publisher's signing tool

COPY_BLOCK = 64 * 1024


class State:
    def __init__(self, root, log_path, rules_path, port_file):
        self.port_file = port_file
        self.sent = 0
        self.root = os.path.realpath(root)
        self.log_path = log_path
        self.rules_path = rules_path
        self.lock = threading.Lock()
        self.counts = {}  # (path, rule name) -> how many times the rule fired
        self.stopping = threading.Event()
        self.manifest_cache = os.path.join(tempfile.mkdtemp(prefix="release-"), MANIFEST)
        self.signature_cache = self.manifest_cache + sign_update.SIGNATURE_SUFFIX

    def release_manifest_file(self, port):
        """A file with the manifest of the release in the served folder, or None."""
        manifest = release_manifest(self.root, port)
        if manifest is None:
            return None
        with self.lock:
            with open(self.manifest_cache + ".tmp", "wb") as f:
                f.write(manifest)
            os.replace(self.manifest_cache + ".tmp", self.manifest_cache)
        return self.manifest_cache

    def release_signature_file(self, port):
        """A file with the signature of the release's manifest, or None when it is unsigned."""
        manifest = release_manifest(self.root, port)
        key = release_signing_key(self.root)
        if manifest is None or not key:
            return None
        signature = sign_update.sign_bytes(manifest, key) + "\n"
        with self.lock:
            with open(self.signature_cache + ".tmp", "w") as f:
                f.write(signature)
            os.replace(self.signature_cache + ".tmp", self.signature_cache)
        return self.signature_cache

    def rule_for(self, path):
        if not self.rules_path:
            return {}
        try:
            with open(self.rules_path, "r", encoding="utf-8") as f:
                return json.load(f).get(path, {})
        except (OSError, ValueError):
            return {}

    def take(self, path, name, limit):
        """True while the rule has fired fewer than limit times (limit -1: always)."""
        with self.lock:
            used = self.counts.get((path, name), 0)
            if limit >= 0 and used >= limit:
                return False
            self.counts[(path, name)] = used + 1
            return True

    def nth(self, path, name):
        """How many times this has been asked for the path, this time included."""
        with self.lock:
            self.counts[(path, name)] = self.counts.get((path, name), 0) + 1
            return self.counts[(path, name)]

    def record(self, fields):
        line = "\t".join(field or "" for field in fields)
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def count_sent(self, size):
        with self.lock:
            self.sent += size

    def finish(self):
        shutil.rmtree(os.path.dirname(self.manifest_cache), ignore_errors=True)
        try:
            os.remove(self.port_file)
        except OSError:
            pass
        try:
            os.close(os.open(self.port_file + ".ended", os.O_CREAT | os.O_WRONLY, 0o644))
        except OSError:
            pass
        os._exit(0)


MANIFEST = "wardenhive.xml"


def crc_text(path):
    crc = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(COPY_BLOCK), b""):
            crc = zlib.crc32(block, crc)
    return "%x" % crc if os.path.getsize(path) else ""


def xml_text(value):
    return (str(value).replace("&", "&amp;").replace('"', "&quot;")
            .replace("<", "&lt;").replace(">", "&gt;"))


def read_release(root):
    try:
        with open(os.path.join(root, "release.json"), "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def release_signing_key(root):
    release = read_release(root)
    return release.get("signing_key") if release else None


def release_manifest(root, port):
    """The manifest of the release described by root/release.json, or None."""
    release = read_release(root)
    if release is None:
        return None
    parts = ['<registry><info sign="test" date="%s" version="%s"><domainlist>'
             % (xml_text(release.get("date", "")), xml_text(release.get("version", "")))]
    for i, domain in enumerate(release.get("domains", []), 1):
        parts.append('<domain%d name="%s"/>' % (i, xml_text(domain)))
    parts.append("</domainlist><modulelist>")
    for m, module in enumerate(release.get("modules", []), 1):
        parts.append('<module%d name="%s"><filelist>' % (m, xml_text(module["name"])))
        for f, name in enumerate(module.get("files", []), 1):
            local = os.path.join(root, *name.split("/"))
            crc = crc_text(local) if name != MANIFEST and os.path.isfile(local) else ""
            url = "http://127.0.0.1:%d/%s" % (port, urllib.parse.quote(name))
            parts.append('<file%d path="%s" url="%s" crc="%s" proxy="0"/>'
                         % (f, xml_text(name.replace("/", "\\")), xml_text(url), crc))
        parts.append("</filelist></module%d>" % m)
    parts.append("</modulelist></info></registry>")
    text = "".join(parts)
    if release.get("signing_key"):
        text = sign_update.add_sha256(text, root)
    return text.encode("utf-8")


class CountingWriter:
    """Counts what a handler writes to its client before writing it."""

    def __init__(self, raw, state):
        self.raw = raw
        self.state = state

    def write(self, data):
        self.state.count_sent(len(data))
        return self.raw.write(data)

    def __getattr__(self, name):
        return getattr(self.raw, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # As production servers do: without it the last short segment of each answer waits
    # for the client's delayed acknowledgement (40 ms on Linux), once per request.
    disable_nagle_algorithm = True
    state = None  # set by main

    def setup(self):
        super().setup()
        self.wfile = CountingWriter(self.wfile, self.state)

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        st = self.state
        if self.path == "/.bytes-sent":
            with st.lock:
                body = str(st.sent).encode()
            self.wfile = self.wfile.raw  # this answer is not counted
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            return
        st.record((self.path, self.headers.get("Range"), self.headers.get("If-Modified-Since")))
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        rule = st.rule_for(path)

        if rule.get("stall"):
            st.stopping.wait()
            self.close_connection = True
            return
        if rule.get("fail_first") and st.take(path, "fail", int(rule["fail_first"])):
            self.send_bare(int(rule.get("fail_status", 503)))
            return
        if rule.get("redirect"):
            self.send_response(302)
            self.send_header("Location", rule["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if rule.get("not_modified") and self.headers.get("If-Modified-Since"):
            self.send_response(304)
            self.end_headers()
            return

        full = os.path.realpath(os.path.join(st.root, path.lstrip("/")))
        if path == "/" + MANIFEST and not os.path.isfile(full):
            # Served like a file, so ranges of it work as for any other.
            full = st.release_manifest_file(self.server.server_address[1]) or full
        if path == "/" + MANIFEST + sign_update.SIGNATURE_SUFFIX and not os.path.isfile(full):
            full = st.release_signature_file(self.server.server_address[1]) or full
        if not (full.startswith(st.root + os.sep) or full in (st.manifest_cache, st.signature_cache)) or \
                not os.path.isfile(full):
            self.send_bare(404)
            return
        size = os.path.getsize(full)
        first, last = 0, size - 1
        status = 200
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range") or "")
        if match and "ignore_range" in rule:
            if not st.take(path, "range", int(rule["ignore_range"])):
                match = None
        if match:
            first = int(match.group(1))
            if match.group(2):
                last = min(int(match.group(2)), size - 1)
            if "range_offset" in rule and st.nth(path, "shift") == rule.get("offset_request", 1):
                shift = int(rule["range_offset"])
                first, last = first + shift, min(last + shift, size - 1)
            if first >= size or first > last:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        length = last - first + 1

        limit = length
        die = False
        if "die_after" in rule and st.take(path, "die", 1):
            limit, die = min(length, int(rule["die_after"])), True
        elif "cut_after" in rule and st.take(path, "cut", int(rule.get("cut_count", 1))):
            limit = min(length, int(rule["cut_after"]))

        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        if rule.get("last_modified"):
            self.send_header("Last-Modified", rule["last_modified"])
        if rule.get("no_length"):
            self.close_connection = True
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

        pause_at = int(rule["pause_after"]) if "pause_after" in rule else -1
        with open(full, "rb") as f:
            f.seek(first)
            left = limit
            while left > 0:
                sent = limit - left
                if sent == pause_at:
                    self.wfile.flush()
                    release = os.path.join(st.root, rule.get("pause_until", ""))
                    while not os.path.exists(release) and not st.stopping.wait(0.02):
                        pass
                step = COPY_BLOCK if sent >= pause_at else pause_at - sent
                block = f.read(min(step, left))
                if not block:
                    break
                self.wfile.write(block)
                left -= len(block)
                if rule.get("block_delay_ms"):
                    self.wfile.flush()
                    time.sleep(int(rule["block_delay_ms"]) / 1000.0)
        self.wfile.flush()
        if die:
            st.finish()
        if limit < length:
            self.close_connection = True

    def send_bare(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--rules")
    parser.add_argument("--max-seconds", type=float, default=900)
    args = parser.parse_args()

    # Started from a Wine program, this process inherits that program's descriptors,
    # such as the pipe a test runner reads: keep none of them open.
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    os.closerange(3, 1024)

    Handler.state = State(args.root, args.log, args.rules, args.port_file)
    # Room for every range of a download to connect at once (the default backlog is 5;
    # a refused connect waits a second before it tries again).
    http.server.ThreadingHTTPServer.request_queue_size = 64
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()

    temp = args.port_file + ".tmp"
    with open(temp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(temp, args.port_file)

    deadline = time.monotonic() + args.max_seconds
    while os.path.exists(args.port_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    Handler.state.stopping.set()
    server.shutdown()
    time.sleep(0.05)
    Handler.state.finish()


if __name__ == "__main__":
    main()
