#!/usr/bin/env python3
"""Loopback servers for the tests.

  testservers.py http --dir D --port-file F [--cert C --key K [--client-ca CA]] [--basic U:P | --digest U:P]
                     [--log L] [--control C]
  testservers.py ftp  --dir D --port-file F [--user U --password P] [--control C]
  testservers.py tftp-short --dir D --port-file F

Each binds 127.0.0.1 on a free port and writes the port number to the port file once it
listens. The HTTP server also knows a few special paths:
  /drop/<file>      announces the whole file, sends half of it and closes the connection
  /stall/<file>     sends half of the file, then goes silent
  /trickle/<file>   sends the file in ten pieces, 0.3 s apart
  /drip/<file>      sends the file one byte every 0.2 s (for at most 60 s)
  /redirect?to=URL  answers 302 with Location URL
Every other file is served with an ETag (from its modification time and size) and a
Last-Modified, honours "Range: bytes=N-" with If-Range, and answers 304 to an If-None-Match
or If-Modified-Since that still holds. The HTTP and FTP servers read a control file (--control)
before each request, lines of key=value; a new "generation" line starts the counts of
requests per file again:
  cuts=N,M,...      the first request of a file ends after byte N of the file (counted from the
                    file's start, whatever the range), the second after byte M, later ones whole
  ignore_range=1    answer 200 with the whole file to a Range
  bad_range=1       answer a Range with 206 but the whole file, Content-Range from byte 0
  etag=0            send no ETag; last_modified=0: no Last-Modified
  swap_after=K      from the (K+1)-th request of a file on, serve <file>.v2 when it exists
  refuse_rest=1     (FTP) refuse REST
  date_skew=S       the Date of answers is S seconds ahead of this machine's clock (default 5, so
                    a file a test has just written has a Last-Modified the phone may keep)
The tftp-short server announces each file's true size (tsize) but ends the transfer after
half of it, with a short block, as a server that loses the file mid-transfer would.
"""
import argparse
import email.utils
import base64
import hashlib
import re
import http.server
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

REALM = "zapr-test"


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, path)


def split_params(text):
    # Comma-separated key=value pairs; values may be quoted and hold commas.
    out, key, val, quoted, cur, in_val = {}, "", "", False, "", False
    for ch in text + ",":
        if ch == '"':
            quoted = not quoted
        elif ch == "=" and not quoted and not in_val:
            key, cur, in_val = cur.strip(), "", True
        elif ch == "," and not quoted:
            if key:
                out[key] = cur.strip().strip('"')
            key, cur, in_val = "", "", False
        else:
            cur += ch
    return out


def read_control(path):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key:
                    out[key] = value
    except (OSError, TypeError):
        pass
    return out


def count_request(state, control, name):
    # A new plan (its generation line) counts the requests of each file from 0 again.
    with state.count_lock:
        if state.generation != control.get("generation"):
            state.generation = control.get("generation")
            state.counts = {}
        n = state.counts.get(name, 0)
        state.counts[name] = n + 1
    return n


class Counts:
    def __init__(self):
        self.count_lock = threading.Lock()
        self.generation = None
        self.counts = {}


def cut_for(control, n):
    cuts = [int(c) for c in control.get("cuts", "").split(",") if c.strip()]
    return cuts[n] if n < len(cuts) else None


def served_path(control, path, n):
    swap = int(control.get("swap_after", "0") or 0)
    if swap and n >= swap and os.path.exists(path + ".v2"):
        return path + ".v2"
    return path


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Handler(http.server.SimpleHTTPRequestHandler):
    server_version = "ZaprTest/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def record(self):
        log = self.server.options.log
        if not log:
            return
        auth = self.headers.get("Authorization", "")
        h = self.headers
        with self.server.log_lock, open(log, "a") as f:
            f.write("%s %s ua=%s auth=%s range=%s if-range=%s inm=%s ims=%s\n" % (
                self.command, self.path, h.get("User-Agent", ""), auth.split(" ", 1)[0], h.get("Range", ""),
                h.get("If-Range", ""), h.get("If-None-Match", ""), h.get("If-Modified-Since", "")))

    def deny(self, challenge):
        self.send_response(401)
        self.send_header("WWW-Authenticate", challenge)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def authorised(self):
        opts = self.server.options
        auth = self.headers.get("Authorization", "")
        if opts.basic:
            expected = "Basic " + base64.b64encode(opts.basic.encode()).decode()
            if auth == expected:
                return True
            self.deny('Basic realm="%s"' % REALM)
            return False
        if opts.digest:
            user, password = opts.digest.split(":", 1)
            if auth.startswith("Digest "):
                p = split_params(auth[7:])
                ha1 = md5("%s:%s:%s" % (user, REALM, password))
                ha2 = md5("%s:%s" % (self.command, p.get("uri", "")))
                want = md5(":".join([ha1, p.get("nonce", ""), p.get("nc", ""), p.get("cnonce", ""),
                                     p.get("qop", ""), ha2]))
                if p.get("username") == user and p.get("nonce") in self.server.nonces and \
                        p.get("response") == want:
                    return True
            nonce = secrets.token_hex(16)
            self.server.nonces.add(nonce)
            self.deny('Digest realm="%s", qop="auth", nonce="%s", algorithm=MD5' % (REALM, nonce))
            return False
        return True

    def local_file(self, rel):
        return os.path.join(self.server.options.dir, urllib.parse.unquote(rel).lstrip("/"))

    def send_part(self, rel, mode):
        try:
            with open(self.local_file(rel), "rb") as f:
                data = f.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "drip":
            for i in range(min(len(data), 300)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(0.2)
            self.close_connection = True
            return
        if mode == "trickle":
            step = max(1, (len(data) + 9) // 10)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(0.3)
            return
        self.wfile.write(data[:len(data) // 2])
        self.wfile.flush()
        if mode == "stall":
            time.sleep(30)
        self.close_connection = True

    def not_modified(self, etag, mtime):
        inm = self.headers.get("If-None-Match")
        if inm is not None:
            return etag is not None and etag in [t.strip() for t in inm.split(",")]
        ims = self.headers.get("If-Modified-Since")
        if ims is None or mtime is None:
            return False
        try:
            return int(mtime) <= email.utils.parsedate_to_datetime(ims).timestamp()
        except (TypeError, ValueError):
            return False

    def range_start(self, control, etag, lastmod):
        rng = self.headers.get("Range")
        if not rng or control.get("ignore_range") == "1":
            return None
        m = re.match(r"bytes=(\d+)-$", rng.strip())
        if_range = self.headers.get("If-Range")
        if not m or (if_range is not None and if_range not in (etag, lastmod)):
            return None
        return int(m.group(1))

    def date_time_string(self, timestamp=None):
        if timestamp is None:
            timestamp = time.time() + getattr(self, "date_skew", 0.0)
        return super().date_time_string(timestamp)

    def serve_file(self, path):
        control = read_control(self.server.options.control)
        self.date_skew = float(control.get("date_skew", "5"))
        n = count_request(self.server.requests_seen, control, path)
        path = served_path(control, path, n)
        try:
            f = open(path, "rb")
        except OSError:
            self.send_error(404)
            return
        with f:
            st = os.fstat(f.fileno())
            size = st.st_size
            etag = '"%x-%x"' % (st.st_mtime_ns, size) if control.get("etag", "1") == "1" else None
            mtime = st.st_mtime if control.get("last_modified", "1") == "1" else None
            lastmod = self.date_time_string(int(mtime)) if mtime is not None else None
            if self.not_modified(etag, mtime):
                self.send_response(304)
                self.validators(etag, lastmod)
                self.end_headers()
                return
            start = self.range_start(control, etag, lastmod)
            if start is not None and start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if start is not None and control.get("bad_range") == "1":
                self.send_response(206)
                self.send_header("Content-Range", "bytes 0-%d/%d" % (size - 1, size))
                start = 0
            elif start is not None:
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
            else:
                self.send_response(200)
                start = 0
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size - start))
            self.send_header("Accept-Ranges", "bytes")
            self.validators(etag, lastmod)
            self.end_headers()
            cut = cut_for(control, n)
            end = size if cut is None else max(start, min(cut, size))
            self.send_body(f, start, end)
            if end < size:
                self.close_connection = True

    def validators(self, etag, lastmod):
        if etag:
            self.send_header("ETag", etag)
        if lastmod:
            self.send_header("Last-Modified", lastmod)

    def send_body(self, f, start, end):
        # sendfile keeps the server out of the way when the client's speed is measured.
        self.wfile.flush()
        if isinstance(self.connection, ssl.SSLSocket):
            f.seek(start)
            left = end - start
            while left > 0:
                piece = f.read(min(left, 65536))
                if not piece:
                    break
                self.wfile.write(piece)
                left -= len(piece)
            self.wfile.flush()
            return
        offset = start
        while offset < end:
            sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, end - offset)
            if sent <= 0:
                break
            offset += sent

    def do_GET(self):
        self.record()
        if not self.authorised():
            return
        url = urllib.parse.urlsplit(self.path)
        for mode in ("drop", "stall", "trickle", "drip"):
            prefix = "/%s/" % mode
            if url.path.startswith(prefix):
                self.send_part(url.path[len(prefix):], mode)
                return
        if url.path == "/redirect":
            target = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = self.local_file(url.path)
        if os.path.isfile(path):
            self.serve_file(path)
            return
        super().do_GET()

    def copyfile(self, source, outputfile):
        if isinstance(self.connection, ssl.SSLSocket):
            return super().copyfile(source, outputfile)
        outputfile.flush()
        self.connection.sendfile(source)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def run_http(opts):
    server = Server(("127.0.0.1", 0), lambda *a, **k: Handler(*a, directory=opts.dir, **k))
    server.options = opts
    server.log_lock = threading.Lock()
    server.nonces = set()
    server.requests_seen = Counts()
    if opts.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(opts.cert, opts.key)
        if opts.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(opts.client_ca)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    write_port(opts.port_file, server.server_address[1])
    server.serve_forever()


def run_ftp(opts):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    auth = DummyAuthorizer()
    if opts.user:
        auth.add_user(opts.user, opts.password or "", opts.dir, perm="elr")
    else:
        auth.add_anonymous(opts.dir)
    seen = Counts()

    class CutFile:
        # Ends, as a cut link would look to the reader, after the planned byte of the file.
        def __init__(self, f, cut):
            self.f, self.cut = f, cut
            self.name = f.name
            self.closed = False

        def seek(self, pos, whence=0):
            return self.f.seek(pos, whence)

        def read(self, size=-1):
            pos = self.f.tell()
            if self.cut is not None:
                size = max(0, self.cut - pos) if size < 0 else max(0, min(size, self.cut - pos))
            return self.f.read(size)

        def close(self):
            self.closed = True
            self.f.close()

    class Handler(FTPHandler):
        use_sendfile = False

        def ftp_REST(self, line):
            if read_control(opts.control).get("refuse_rest") == "1":
                self.respond("502 REST not implemented.")
                return
            return super().ftp_REST(line)

        def ftp_SIZE(self, path):
            control = read_control(opts.control)
            real_size = self.fs.getsize
            self.fs.getsize = lambda name: real_size(served_path(control, name, seen.counts.get(path, 0)))
            try:
                return super().ftp_SIZE(path)
            finally:
                self.fs.getsize = real_size

        def ftp_RETR(self, file):
            control = read_control(opts.control)
            n = count_request(seen, control, file)
            real_open = self.fs.open
            cut = cut_for(control, n)
            self.fs.open = lambda name, mode: CutFile(real_open(served_path(control, name, n), mode), cut)
            try:
                return super().ftp_RETR(file)
            finally:
                self.fs.open = real_open

    handler = Handler
    handler.authorizer = auth
    server = FTPServer(("127.0.0.1", 0), handler)
    write_port(opts.port_file, server.socket.getsockname()[1])
    server.serve_forever()


def run_tftp_short(opts):
    import socket
    import struct
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    write_port(opts.port_file, sock.getsockname()[1])
    while True:
        packet, peer = sock.recvfrom(2048)
        if struct.unpack("!H", packet[:2])[0] != 1:  # only read requests
            continue
        fields = packet[2:].split(b"\0")
        name = fields[0].decode()
        options = {fields[i].decode().lower(): fields[i + 1].decode() for i in range(2, len(fields) - 1, 2)}
        with open(os.path.join(opts.dir, os.path.basename(name)), "rb") as f:
            data = f.read()
        blksize = int(options.get("blksize", "512"))
        tid = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tid.bind(("127.0.0.1", 0))
        tid.settimeout(2)
        oack = b"\0\x06" + b"tsize\0" + str(len(data)).encode() + b"\0"
        if "blksize" in options:
            oack += b"blksize\0" + str(blksize).encode() + b"\0"
        tid.sendto(oack, peer)
        try:
            tid.recvfrom(2048)  # ACK of the options
            half = data[: len(data) // 2]
            # Whole blocks of the first half, then one short block that ends the transfer.
            pieces = [half[i:i + blksize] for i in range(0, len(half), blksize)]
            if pieces and len(pieces[-1]) == blksize:
                pieces.append(b"")
            for number, piece in enumerate(pieces, 1):
                tid.sendto(struct.pack("!HH", 3, number & 0xFFFF) + piece, peer)
                tid.recvfrom(2048)
        except socket.timeout:
            pass
        tid.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["http", "ftp", "tftp-short"])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--client-ca")
    ap.add_argument("--basic")
    ap.add_argument("--digest")
    ap.add_argument("--log")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--control")
    opts = ap.parse_args()
    if opts.kind == "http":
        run_http(opts)
    elif opts.kind == "ftp":
        run_ftp(opts)
    else:
        run_tftp_short(opts)


if __name__ == "__main__":
    main()
