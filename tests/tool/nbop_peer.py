"""What the small NBOP peers of the tool's tests share: a listener on
127.0.0.1 that prints its URL, Requests read off a connection, Replies
framed, and one connection served after another until Ctrl-C or 60 s
without one, so that no run can leave a peer behind.
"""
import signal
import socket
import struct
import sys
from collections import namedtuple

WAIT_S = 60

Request = namedtuple("Request", "request_id response_expected key operation args")


def stop_on_ctrl_c():
    # Ctrl-C stops a peer even started in the background of a script, which
    # ignores SIGINT for its children.
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))


def listen(key="Echo"):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(WAIT_S)
    print(f"iiop://127.0.0.1:{listener.getsockname()[1]}/{key}", flush=True)
    return listener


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


def read_request(conn):
    """The next message: a Request, or None for any other type."""
    header = read_exactly(conn, 12)
    if header[:4] != b"NBOP" or header[6] != 1:
        sys.exit("not a little-endian NBOP message")
    (size,) = struct.unpack_from("<I", header, 8)
    body = read_exactly(conn, size)
    if header[7] != 0:
        return None
    contexts, request_id = struct.unpack_from("<II", body, 0)
    if contexts != 0:
        sys.exit("service contexts are not expected here")
    key, at = counted(body, 9)
    operation, at = counted(body, at)
    _principal, at = counted(body, at)
    return Request(request_id, body[8], key, operation, body[at:])


def reply(request_id, results):
    """A successful Reply carrying `results`, framed."""
    body = struct.pack("<III", 0, request_id, 0) + results
    return b"NBOP\x01\x00\x01\x01" + struct.pack("<I", len(body)) + body


def serve_connections(listener, serve):
    """serve(conn) for one connection after another, until none comes."""
    while True:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            break
        conn.settimeout(WAIT_S)
        try:
            serve(conn)
        except (EOFError, socket.timeout, ConnectionError):
            pass
        conn.close()
