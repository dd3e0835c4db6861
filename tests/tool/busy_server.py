#!/usr/bin/env python3
"""An NBOP peer on 127.0.0.1 that other clients seem to keep busy: "ping"
and "count" as the Echo servant has them, pings counted by the ulong token
they carry, but each count without a token finds 1000 more requests than
the last besides those it received, as if others were calling all along.
A client that counts its own pings by the total's growth miscounts here;
one that counts them by its token does not. Prints its URL, serves one
connection after another until Ctrl-C, and exits on its own after 60 s
without a connection.
"""
import signal
import socket
import struct
import sys

signal.signal(signal.SIGINT, lambda *_: sys.exit(0))

OTHERS_PER_COUNT = 1000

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


def token_of(body, at):
    """The ulong token the arguments at `at` start with, or None."""
    return struct.unpack_from("<I", body, at)[0] if at + 4 <= len(body) else None


def serve(conn, tally):
    while True:
        header = read_exactly(conn, 12)
        if header[:4] != b"NBOP" or header[6] != 1:
            sys.exit("not a little-endian NBOP message")
        (size,) = struct.unpack_from("<I", header, 8)
        body = read_exactly(conn, size)
        if header[7] != 0:
            continue
        (request_id,) = struct.unpack_from("<I", body, 4)
        response_expected = body[8]
        _key, at = counted(body, 9)
        operation, at = counted(body, at)
        _principal, at = counted(body, at)
        token = token_of(body, at)
        tally["total"] += 1
        if operation == b"ping\0":
            if token is not None:
                tally[token] = tally.get(token, 0) + 1
            result = b""
        elif operation == b"count\0":
            if token is None:
                tally["total"] += OTHERS_PER_COUNT
                value = tally["total"]
            else:
                value = tally.get(token, 0)
            result = struct.pack("<I", value)
        else:
            continue
        if response_expected:
            reply = struct.pack("<III", 0, request_id, 0) + result
            conn.sendall(b"NBOP\x01\x00\x01\x01" + struct.pack("<I", len(reply)) + reply)


tally = {"total": 0}
while True:
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        break
    conn.settimeout(60)
    try:
        serve(conn, tally)
    except (EOFError, socket.timeout, ConnectionError):
        pass
    conn.close()
