#!/usr/bin/env python3
"""An NBOP peer on 127.0.0.1 that answers "count" but forgets every other
Request, as a servant that lost them would: each count's reply is one more
than the last, whatever came in between. Prints its URL, serves one
connection after another until Ctrl-C, and exits on its own after 60 s
without a connection, so that no run can leave it behind.
"""
import struct

import nbop_peer

nbop_peer.stop_on_ctrl_c()
listener = nbop_peer.listen()
counts = [0]


def serve(conn):
    while True:
        request = nbop_peer.read_request(conn)
        if request is None or request.operation != b"count\0" or not request.response_expected:
            continue
        counts[0] += 1
        conn.sendall(nbop_peer.reply(request.request_id, struct.pack("<I", counts[0])))


nbop_peer.serve_connections(listener, serve)
