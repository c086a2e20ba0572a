#!/usr/bin/env python3
"""Reads activity records from mailslots, as the web services' readers do.

Binds one datagram socket per mailslot path, writes READY_FILE once they are
all bound, then reads until COUNT records came or SECONDS passed, and writes
one line per record to OUT_FILE in the order the kernel received them:
"<slot index> <level> <record length> <1 if the text ends in a zero character>
<text as UTF-8, hexadecimal>".

Usage: activity_reader.py OUT_FILE READY_FILE COUNT SECONDS SOCKET_PATH...
"""
import os
import select
import socket
import struct
import sys
import time

# Linux's receive time stamps in nanoseconds (not named by every Python).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def main():
    out, ready, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    paths = sys.argv[5:]
    sockets = []
    for path in paths:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        if os.path.exists(path):
            os.unlink(path)
        s.bind(path)
        sockets.append(s)
    with open(ready, "w"):
        pass
    records = []
    end = time.time() + seconds
    while len(records) < count and time.time() < end:
        readable, _, _ = select.select(sockets, [], [], max(0.0, end - time.time()))
        for s in readable:
            data, ancillary, _, _ = s.recvmsg(8192, socket.CMSG_SPACE(16))
            stamp = 0
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds_part, nanoseconds = struct.unpack("qq", value[:16])
                    stamp = seconds_part * 1000000000 + nanoseconds
            level = struct.unpack("<I", data[:4])[0] if len(data) >= 4 else -1
            text = data[4:].decode("utf-16-le", errors="replace")
            records.append((stamp, sockets.index(s), level, len(data), text.endswith("\0"), text.rstrip("\0")))
    for s in sockets:
        s.close()
    for path in paths:
        os.unlink(path)
    records.sort(key=lambda r: r[0])
    with open(out, "w") as f:
        for _, slot, level, length, terminated, text in records:
            f.write(f"{slot} {level} {length} {int(terminated)} {text.encode('utf-8').hex()}\n")


if __name__ == "__main__":
    main()
