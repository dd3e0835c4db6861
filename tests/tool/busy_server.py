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
import struct

import nbop_peer

OTHERS_PER_COUNT = 1000

nbop_peer.stop_on_ctrl_c()
listener = nbop_peer.listen()
tally = {"total": 0}


def token_of(args):
    """The ulong token the arguments start with, or None."""
    return struct.unpack_from("<I", args, 0)[0] if len(args) >= 4 else None


def serve(conn):
    while True:
        request = nbop_peer.read_request(conn)
        if request is None:
            continue
        token = token_of(request.args)
        tally["total"] += 1
        if request.operation == b"ping\0":
            if token is not None:
                tally[token] = tally.get(token, 0) + 1
            result = b""
        elif request.operation == b"count\0":
            if token is None:
                tally["total"] += OTHERS_PER_COUNT
                value = tally["total"]
            else:
                value = tally.get(token, 0)
            result = struct.pack("<I", value)
        else:
            continue
        if request.response_expected:
            conn.sendall(nbop_peer.reply(request.request_id, result))


nbop_peer.serve_connections(listener, serve)
