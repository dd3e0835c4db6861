#!/usr/bin/env python3
"""An NBOP peer on 127.0.0.1 that answers "echo" only once HOLD Requests are
waiting on a connection, then all of them at once, newest first. A client
that keeps HOLD calls in flight gets every reply (matched by request id, not
by order); one that keeps fewer waits in vain. Prints its URL, serves one
connection after another until Ctrl-C, and exits on its own after 60 s
without a connection.
Usage: holding_server.py HOLD
"""
import signal
import socket
import struct
import sys

signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
HOLD = int(sys.argv[1])

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(60)
print(f"iiop://127.0.0.1:{listener.getsockname()[1]}/Echo", flush=True)


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def counted(body, at):
    (length,) = struct.unpack_from("<I", body, at)
    return body[at + 4 : at + 4 + length], at + 4 + length


def serve(conn):
    held = []
    while True:
        header = read_exactly(conn, 12)
        if header[:4] != b"NBOP" or header[6] != 1:
            sys.exit("not a little-endian NBOP message")
        (size,) = struct.unpack_from("<I", header, 8)
        body = read_exactly(conn, size)
        if header[7] != 0 or body[8] == 0:
            continue
        (request_id,) = struct.unpack_from("<I", body, 4)
        _key, at = counted(body, 9)
        _operation, at = counted(body, at)
        _principal, at = counted(body, at)
        held.append((request_id, body[at:]))
        if len(held) < HOLD:
            continue
        out = b""
        for request_id, results in reversed(held):
            reply = struct.pack("<III", 0, request_id, 0) + results
            out += b"NBOP\x01\x00\x01\x01" + struct.pack("<I", len(reply)) + reply
        conn.sendall(out)
        held = []


while True:
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        break
    conn.settimeout(60)
    try:
        serve(conn)
    except (EOFError, socket.timeout, ConnectionError):
        pass
    conn.close()
