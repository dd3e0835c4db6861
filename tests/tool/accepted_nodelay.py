#!/usr/bin/env python3
"""Whether a server sets TCP_NODELAY on the connections it accepts.

Usage: accepted_nodelay.py SERVER_PID PORT

Connects to 127.0.0.1:PORT, has one Request answered (so the server has
accepted the connection and set its options), finds the server's end of it
among the descriptors of process SERVER_PID, takes a copy of it
(pidfd_getfd, Linux 5.6 and later; it needs the right to trace the
process), and prints TCP_NODELAY as the server's socket has it: 1 or 0.
Exits 77 when the system does not let it look. Every wait is bounded.
"""
import ctypes
import errno
import os
import socket
import sys

SYS_PIDFD_GETFD = 438  # the same number on every Linux architecture
WAIT_S = 5
# A Request for "echo" on key "abc", which any server answers (with
# OBJECT_NOT_EXIST when it has no such object).
REQUEST = bytes.fromhex("4e424f50 01 00 01 00 1d000000 00000000 01000000 01 03000000 616263"
                        " 05000000 6563686f00 00000000".replace(" ", ""))


def copy_of(pidfd, target):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, target, 0)
    if fd < 0:
        error = ctypes.get_errno()
        if error in (errno.ENOSYS, errno.EPERM, errno.EACCES):
            print("cannot copy the server's descriptors: %s" % os.strerror(error), file=sys.stderr)
            sys.exit(77)
        return None
    return fd


def server_end(pid, pidfd, client):
    """The server's socket whose peer is the client's address, or None."""
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                continue
        except OSError:
            continue
        fd = copy_of(pidfd, int(name))
        if fd is None:
            continue
        s = socket.socket(fileno=fd)
        try:
            if s.type == socket.SOCK_STREAM and s.getpeername() == client:
                return s
        except OSError:
            pass
        s.close()
    return None


def main():
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    if not hasattr(os, "pidfd_open"):
        print("no pidfd_open here", file=sys.stderr)
        sys.exit(77)
    try:
        pidfd = os.pidfd_open(pid)
    except OSError as error:
        print("cannot open the server process: %s" % error, file=sys.stderr)
        sys.exit(77)
    client = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
    client.sendall(REQUEST)
    if not client.recv(65536):
        sys.exit("the server closed the connection without a reply")
    theirs = server_end(pid, pidfd, client.getsockname())
    if theirs is None:
        sys.exit("no socket of process %d is connected to %s" % (pid, client.getsockname()))
    print(theirs.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0 and 1 or 0)


if __name__ == "__main__":
    main()
