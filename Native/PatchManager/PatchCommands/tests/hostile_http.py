#!/usr/bin/env python3
"""A hostile HTTP peer for the download tests, on a free loopback port.

    hostile_http.py PORT RECEIVED_FILE SCHEMES

It listens on 127.0.0.1:PORT and appends every byte it receives to
RECEIVED_FILE. It is at once:

- a proxy that answers every proxy request (an absolute URL) with 407 and
  challenges (but a URL with /pass/ in it, answered 200 at once) of the comma-separated SCHEMES (Basic, Digest, NTLM,
  Negotiate); an NTLM or Negotiate answer gets the next leg of its
  handshake, so that a client holding a password would send it;
- the server of its own proxy script at /proxy.pac, naming itself;
- an origin server whose bodies run over what was declared:
  /endless/NAME a chunked body that never ends, /oversize/N/NAME a body of N
  bytes with that Content-Length, /overlength/N/NAME a Content-Length of N
  followed by four times as many bytes, /exact/N/NAME N bytes as declared.
"""
import base64
import os
import socket
import socketserver
import struct
import sys
import threading
import time

RECEIVED_LOCK = threading.Lock()


def ntlm_challenge():
    # A type 2 message with a target name and target information, enough
    # for a client to answer with its NTLMv2 response.
    target = "HOSTILE".encode("utf-16-le")
    info = struct.pack("<HH", 2, len(target)) + target + struct.pack("<HH", 0, 0)
    flags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00080000 | 0x00800000 | 0x00010000
    header_len = 48
    message = b"NTLMSSP\x00" + struct.pack("<I", 2)
    message += struct.pack("<HHI", len(target), len(target), header_len)
    message += struct.pack("<I", flags)
    message += b"\x01\x23\x45\x67\x89\xab\xcd\xef"
    message += b"\x00" * 8
    message += struct.pack("<HHI", len(info), len(info), header_len + len(target))
    return base64.b64encode(message + target + info).decode()


class Handler(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        self.connection.settimeout(30)

    def record(self, data):
        with RECEIVED_LOCK:
            with open(self.server.received, "ab") as f:
                f.write(data)

    def send(self, status, reason, headers, body=b""):
        lines = ["HTTP/1.1 %d %s" % (status, reason)] + headers
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        self.wfile.flush()

    def handle(self):
        try:
            while self.one_request():
                pass
        except (OSError, ValueError):
            pass

    def one_request(self):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            line = self.rfile.readline(65537)
            if not line:
                return False
            head += line
            if head == b"\r\n":
                head = b""
        self.record(head)
        text = head.decode("latin-1")
        request_line = text.split("\r\n", 1)[0].split(" ")
        if len(request_line) < 2:
            return False
        target = request_line[1]
        authorization = ""
        for line in text.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "proxy-authorization":
                authorization = value.strip()
        if target.startswith("http://") or target.startswith("https://"):
            if "/pass/" in target:
                body = b"passed"
                self.send(200, "OK", ["Content-Length: %d" % len(body)], body)
                return True
            return self.challenge(authorization)
        return self.origin(target)

    def challenge(self, authorization):
        schemes = self.server.schemes
        word = authorization.split(" ", 1)[0].lower()
        offered = []
        if word == "ntlm" and "NTLM" in schemes:
            offered.append("Proxy-Authenticate: NTLM " + ntlm_challenge())
        elif word == "negotiate" and "Negotiate" in schemes:
            offered.append("Proxy-Authenticate: Negotiate " + ntlm_challenge())
        else:
            for scheme in schemes:
                if scheme == "Basic":
                    offered.append('Proxy-Authenticate: Basic realm="hostile"')
                elif scheme == "Digest":
                    offered.append('Proxy-Authenticate: Digest realm="hostile", '
                                   'nonce="0123456789abcdef", qop="auth", algorithm=MD5')
                else:
                    offered.append("Proxy-Authenticate: " + scheme)
        body = b"proxy authentication required"
        self.send(407, "Proxy Authentication Required",
                  offered + ["Content-Length: %d" % len(body), "Content-Type: text/plain"], body)
        return True

    def origin(self, target):
        parts = target.split("/")
        if target == "/proxy.pac":
            body = ('function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%d"; }\n'
                    % self.server.server_address[1]).encode()
            self.send(200, "OK", ["Content-Length: %d" % len(body)], body)
            return True
        if len(parts) >= 3 and parts[1] == "endless":
            self.send(200, "OK", ["Transfer-Encoding: chunked"])
            chunk = b"e" * 65536
            while True:
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
        if len(parts) >= 4 and parts[1] in ("oversize", "overlength", "exact"):
            declared = int(parts[2])
            sent = declared * 4 if parts[1] == "overlength" else declared
            self.send(200, "OK", ["Content-Length: %d" % declared, "Connection: close"])
            left = sent
            while left > 0:
                n = min(left, 65536)
                self.wfile.write(b"o" * n)
                left -= n
            self.wfile.flush()
            return False
        body = b"not here"
        self.send(404, "Not Found", ["Content-Length: %d" % len(body)], body)
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def end_with_parent():
    # The test that started this peer may die without stopping it: the peer
    # ends with it.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    threading.Thread(target=end_with_parent, daemon=True).start()
    port, received, schemes = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    open(received, "ab").close()
    server = Server(("127.0.0.1", port), Handler)
    server.received = received
    server.schemes = [s for s in schemes.split(",") if s]
    server.serve_forever()


if __name__ == "__main__":
    socket.setdefaulttimeout(30)
    main()
