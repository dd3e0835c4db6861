#!/usr/bin/env python3
"""An NBOP peer on 127.0.0.1 that answers "count" but forgets every other
Request, as a servant that lost them would: each count's reply is one more
than the last, whatever came in between. Prints its URL, serves one
connection after another until Ctrl-C, and exits on its own after 60 s
without a connection, so that no run can leave it behind.
"""
import signal
import socket
import struct
import sys

# Ctrl-C stops it, even started in the background of a script, which
# ignores SIGINT for its children.
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))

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


def serve(conn, counts):
    while True:
        header = read_exactly(conn, 12)
        if header[:4] != b"NBOP" or header[6] != 1:
            sys.exit("not a little-endian NBOP message")
        (size,) = struct.unpack_from("<I", header, 8)
        body = read_exactly(conn, size)
        if header[7] != 0:
            continue
        (contexts,) = struct.unpack_from("<I", body, 0)
        if contexts != 0:
            sys.exit("service contexts are not expected here")
        (request_id,) = struct.unpack_from("<I", body, 4)
        response_expected = body[8]
        _key, at = counted(body, 9)
        operation, at = counted(body, at)
        if operation != b"count\0" or not response_expected:
            continue
        counts[0] += 1
        reply = struct.pack("<III", 0, request_id, 0) + struct.pack("<I", counts[0])
        conn.sendall(b"NBOP\x01\x00\x01\x01" + struct.pack("<I", len(reply)) + reply)


# One connection after another, until Ctrl-C or 60 s pass without one.
counts = [0]
while True:
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        break
    conn.settimeout(60)
    try:
        serve(conn, counts)
    except (EOFError, socket.timeout, ConnectionError):
        pass
    conn.close()
