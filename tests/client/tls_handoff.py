#!/usr/bin/env python3
"""The TLS stand-in of tls_standin.py split over two processes: one listens,
the other speaks to every connection, so that what listens at a port and what
answers a connection made to it are not the same process.

STANDIN_HANDOFF names a Unix-domain socket. Run with STANDIN_ROLE=serve, the
process listens on that socket (open to every user), takes each connection
handed over it and serves it as tls_standin.py does (STANDIN_CERT, STANDIN_KEY,
STANDIN_LOG). Otherwise (as a service's program) it listens on the address of
standin_server.py and hands each accepted connection over the socket; its own
copy is closed before the serving side is told to begin, so that from the
handshake on the connection is the serving side's alone.
"""
import os
import signal
import socket
import ssl
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, '..', 'rpc')]
import standin_server as standin  # noqa: E402
import tls_standin  # noqa: E402

HANDOFF = os.environ.get('STANDIN_HANDOFF', '')


def listen_side():
    port = standin.port_number(standin.address())
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', port))
    listener.listen(64)
    standin.log({'event': 'start', 'argv': sys.argv[1:], 'uid': os.getuid(), 'mode': 'handoff'})
    while True:
        sock, _ = listener.accept()
        channel = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            channel.connect(HANDOFF)
            socket.send_fds(channel, [b'c'], [sock.fileno()])
            sock.close()
            channel.sendall(b'g')
        except OSError as e:
            standin.log({'event': 'handoff-failed', 'why': str(e)})
            sock.close()
        channel.close()


def serve_side():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.environ['STANDIN_CERT'], os.environ['STANDIN_KEY'])
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(HANDOFF)
    os.chmod(HANDOFF, 0o777)
    server.listen(8)
    standin.log({'event': 'start', 'argv': sys.argv[1:], 'uid': os.getuid(), 'mode': 'serve-handoff'})
    while True:
        channel, _ = server.accept()
        _, fds, _, _ = socket.recv_fds(channel, 1, 1)
        # The listening side has closed its copy once this byte arrives.
        channel.recv(1)
        channel.close()
        if not fds:
            continue
        tls_standin.serve_tls(context, socket.socket(fileno=fds[0]))


def main():
    if '-jc' in sys.argv or '-jj' in sys.argv or '-cshow thisserver' in sys.argv:
        standin.fallback(sys.argv[1:])
    signal.signal(signal.SIGTERM, standin.on_signal)
    signal.signal(signal.SIGINT, standin.on_signal)
    if os.environ.get('STANDIN_ROLE') == 'serve':
        serve_side()
    else:
        listen_side()


if __name__ == '__main__':
    main()
