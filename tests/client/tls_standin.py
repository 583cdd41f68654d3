#!/usr/bin/env python3
"""The stand-in versioning server of standin_server.py, spoken over TLS.

The certificate and key (PEM) come from STANDIN_CERT and STANDIN_KEY; the
address (its port a number or a service name), the log (STANDIN_LOG), the modes and the answers are those of
standin_server.py. Each accepted connection is logged as a "handshake" event
once TLS is up, before anything the client sends is read.
"""
import os
import signal
import socket
import ssl
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, '..', 'rpc')]
import standin_server as standin  # noqa: E402


def serve_tls(context, sock):
    """Brings TLS up on an accepted connection and serves it to its end."""
    try:
        tls = context.wrap_socket(sock, server_side=True)
    except (ssl.SSLError, OSError) as e:
        standin.log({'event': 'handshake-failed', 'why': str(e)})
        sock.close()
        return
    standin.log({'event': 'handshake'})
    try:
        standin.Session(tls).serve()
    except OSError:
        tls.close()


def main():
    if '-jc' in sys.argv or '-jj' in sys.argv or '-cshow thisserver' in sys.argv:
        standin.fallback(sys.argv[1:])
    signal.signal(signal.SIGTERM, standin.on_signal)
    signal.signal(signal.SIGINT, standin.on_signal)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.environ['STANDIN_CERT'], os.environ['STANDIN_KEY'])
    port = standin.port_number(standin.address())
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', port))
    listener.listen(64)
    standin.SELF = '127.0.0.1:%d' % listener.getsockname()[1]
    standin.log({'event': 'start', 'argv': sys.argv[1:], 'uid': os.getuid(), 'mode': standin.MODE})
    if port == 0:
        print(listener.getsockname()[1], flush=True)
    while True:
        sock, _ = listener.accept()
        serve_tls(context, sock)


if __name__ == '__main__':
    main()
