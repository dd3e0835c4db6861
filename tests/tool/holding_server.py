#!/usr/bin/env python3
"""An NBOP peer on 127.0.0.1 that answers "echo" only once HOLD Requests are
waiting on a connection, then all of them at once, newest first. A client
that keeps HOLD calls in flight gets every reply (matched by request id, not
by order); one that keeps fewer waits in vain. Prints its URL, serves one
connection after another until Ctrl-C, and exits on its own after 60 s
without a connection.
Usage: holding_server.py HOLD
"""
import sys

import nbop_peer

HOLD = int(sys.argv[1])

nbop_peer.stop_on_ctrl_c()
listener = nbop_peer.listen()


def serve(conn):
    held = []
    while True:
        request = nbop_peer.read_request(conn)
        if request is None or not request.response_expected:
            continue
        held.append(request)
        if len(held) < HOLD:
            continue
        conn.sendall(b"".join(nbop_peer.reply(r.request_id, r.args) for r in reversed(held)))
        held = []


nbop_peer.serve_connections(listener, serve)
