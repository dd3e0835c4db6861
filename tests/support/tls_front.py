#!/usr/bin/env python3
"""A TLS front for a plain server, on the host's TLS library: accepts TLS
on 127.0.0.1 and relays each connection's plaintext to a plain TCP port.
It lets a client whose own system has no TLS server side (Schannel under
wine) meet a real TLS server.

Usage: tls_front.py CERT KEY TARGET_PORT [CA VERIFY]
       tls_front.py --stall
VERIFY is none, optional or require. With --stall it accepts connections
and never answers, a server stopped in mid-handshake. Prints the port it listens on, then
one line per failed handshake; ends after 120 s, or when killed.
"""
import socket
import ssl
import sys
import threading
import time


def relay(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for end in (sink, source):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(connection, context, target):
    connection.settimeout(10)
    try:
        wrapped = context.wrap_socket(connection, server_side=True)
    except (ssl.SSLError, OSError) as error:
        print("handshake failed: %s" % error, flush=True)
        connection.close()
        return
    wrapped.settimeout(None)
    plain = socket.create_connection(("127.0.0.1", target), timeout=10)
    plain.settimeout(None)
    threading.Thread(target=relay, args=(plain, wrapped), daemon=True).start()
    relay(wrapped, plain)


def stall():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    print(listener.getsockname()[1], flush=True)
    held = []
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            connection, _ = listener.accept()
            held.append(connection)
        except socket.timeout:
            continue


def main():
    if sys.argv[1:] == ["--stall"]:
        stall()
        return
    cert, key, target = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    if len(sys.argv) > 5:
        context.load_verify_locations(sys.argv[4])
        context.verify_mode = {"none": ssl.CERT_NONE, "optional": ssl.CERT_OPTIONAL,
                               "require": ssl.CERT_REQUIRED}[sys.argv[5]]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    print(listener.getsockname()[1], flush=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        threading.Thread(target=serve, args=(connection, context, target), daemon=True).start()


if __name__ == "__main__":
    main()
