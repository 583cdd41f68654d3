#!/usr/bin/env python3
# Small-message round trips over loopback TCP with TCP_NODELAY, two processes.
# Usage: pingpong.py N SIZE ; prints the parent's elapsed seconds.
import os
import socket
import sys
import time

n, size = int(sys.argv[1]), int(sys.argv[2])
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(1)
port = listener.getsockname()[1]


def exact(s, k):
    data = b''
    while len(data) < k:
        chunk = s.recv(k - len(data))
        if not chunk:
            raise SystemExit(1)
        data += chunk
    return data


pid = os.fork()
if pid == 0:
    s, _ = listener.accept()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for _ in range(n):
        s.sendall(exact(s, size))
    os._exit(0)
c = socket.create_connection(('127.0.0.1', port))
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
message = b'p' * size
start = time.perf_counter()
for _ in range(n):
    c.sendall(message)
    exact(c, size)
print('%.6f' % (time.perf_counter() - start))
os.waitpid(pid, 0)
