"""Sends one journal entry of exactly SIZE bytes in its record form, the way
quillpost's large-entry path does (an unlinked file in /dev/shm whose
descriptor travels in an empty datagram), without any limit of quillpost's:
a probe of what journald itself stores.

    python3 tools/send_entry.py SIZE MARK

The entry is PRIORITY=6, PROBE=MARK and a MESSAGE of repeated bytes that
fills it to SIZE."""

import os
import socket
import sys


def entry(size, mark):
    head = b"PRIORITY=6\nPROBE=" + mark.encode() + b"\nMESSAGE\n"
    body = size - len(head) - 8 - 1
    if body < 0:
        raise SystemExit(f"an entry cannot be smaller than {len(head) + 9} bytes")
    return head + body.to_bytes(8, "little") + (b"0123456789abcdef" * (body // 16 + 1))[:body] + b"\n"


def main():
    size, mark = int(sys.argv[1]), sys.argv[2]
    path = f"/dev/shm/probe.{os.getpid()}"
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.unlink(path)
    data = entry(size, mark)
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.sendmsg([], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, fd.to_bytes(4, sys.byteorder))],
                 0, "/run/systemd/journal/socket")
    os.close(fd)


if __name__ == "__main__":
    main()
