#!/usr/bin/env python3
"""An NBOP peer on 127.0.0.1 whose connections take a second to open, and
whose answers come at once.

Its accept queue is kept full (one connection of its own, never taken) until
a client is seen waiting for its connection (SYN_SENT in /proc/net/tcp): the
client's first SYN has then been dropped, and its connection opens with the
retry, after the system's initial retransmission timeout of a second. Then
every Request that expects a reply is answered with the octet 1 (TRUE, as
_is_a answers). Prints its URL and serves clients one after another until
Ctrl-C; it exits on its own after 60 s without a client, so that no run can
leave it behind. Linux only.
"""
import socket
import sys
import time

import nbop_peer

nbop_peer.stop_on_ctrl_c()
WAIT_S = nbop_peer.WAIT_S

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
# A queue of no more than one waiting connection: the filler fills it.
listener.listen(0)
port = listener.getsockname()[1]


def fill_queue():
    filler = socket.create_connection(("127.0.0.1", port), timeout=5)
    # The server's end is queued once the handshake's last ACK is in.
    time.sleep(0.05)
    return filler


def client_waiting():
    """Whether a socket waits for its SYN to be answered by this port."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "02" and int(fields[2].split(":")[1], 16) == port:
                return True
    return False


def serve(conn):
    while True:
        request = nbop_peer.read_request(conn)
        if request is not None and request.response_expected:
            conn.sendall(nbop_peer.reply(request.request_id, b"\x01"))


filler = fill_queue()
print(f"iiop://127.0.0.1:{port}/Echo", flush=True)
idle_since = time.monotonic()
while time.monotonic() - idle_since < WAIT_S:
    if not client_waiting():
        time.sleep(0.01)
        continue
    # Make room: the filler's queued end is taken and closed, and the
    # client's retry finds the queue empty.
    listener.accept()[0].close()
    filler.close()
    listener.settimeout(5)
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        sys.exit("the waiting client did not retry within 5 s")
    conn.settimeout(WAIT_S)
    try:
        serve(conn)
    except (EOFError, socket.timeout, ConnectionError):
        pass
    conn.close()
    filler = fill_queue()
    idle_since = time.monotonic()
