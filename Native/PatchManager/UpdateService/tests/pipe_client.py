#!/usr/bin/env python3
"""A client of the update manager's pipe (an AF_UNIX SEQPACKET socket): sends
one request (UTF-16LE, no byte-order mark, no terminator) and reads the
messages of its answer until Flags is 1, checking each: it parses (xmllint,
when present) and its Length follows the rule of the messages (the length of
the text with the previous Length value, plus one, plus the digits of that).

  pipe_client.py SOCKET REQUEST_FILE [WAIT_SECONDS]

Prints one line per message ("message <n> units=<u> flags=<f>"), then
"closed" when the server dropped the connection, "answered" after Flags 1 or
"silent" when nothing came within the wait. Exit 2 when a message fails a check.
"""
import re
import shutil
import socket
import subprocess
import sys


def check(text):
    if shutil.which("xmllint"):
        r = subprocess.run(["xmllint", "--noout", "-"], input=text.encode("utf-8"), capture_output=True)
        if r.returncode != 0:
            return "not XML: " + r.stderr.decode(errors="replace")
    m = re.search(r"<Length>(\d+)</Length>", text)
    if not m:
        return "no Length"
    value = int(m.group(1))
    units = len(text.encode("utf-16-le")) // 2
    # The final text holds value; the rule was applied to the text with the
    # previous value, whose digits are unknown: one of them must give value.
    for previous in range(1, 7):
        n = units - len(m.group(1)) + previous
        if n + 1 + len(str(n + 1)) == value:
            return None
    return "Length %d does not follow the rule for %d units" % (value, units)


def main():
    path, request = sys.argv[1], open(sys.argv[2], "rb").read()
    wait = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(path)
    try:
        s.send(request)
    except (BrokenPipeError, ConnectionResetError):
        # A server that hangs up on this peer at once may do so before the
        # request is taken.
        print("closed")
        return 0
    s.settimeout(wait)
    n = 0
    while True:
        try:
            data = s.recv(65536)
        except socket.timeout:
            print("silent")
            return 0
        except ConnectionResetError:
            data = b""
        if not data:
            print("closed")
            return 0
        text = data.decode("utf-16-le")
        problem = check(text)
        flags = re.search(r"<Flags>(\d+)</Flags>", text)
        flags = flags.group(1) if flags else "?"
        print("message %d units=%d flags=%s" % (n, len(data) // 2, flags))
        if problem:
            print("bad message: " + problem)
            return 2
        n += 1
        if flags == "1":
            print("answered")
            return 0


if __name__ == "__main__":
    sys.exit(main())
