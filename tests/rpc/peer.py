#!/usr/bin/env python3
"""A foreign RPC peer for wire tests, written from the wire description.

Frame: check byte (XOR of the next four), payload length as a little-endian
u32, payload. Payload: variables back to back, each name, NUL, value length as
a little-endian u32, value, NUL; an empty name is a positional argument.
Compressed directions carry the frames inside one raw deflate stream.

The peer listens on 127.0.0.1, prints its port on the first line of standard
output, serves one connection with a script and prints what it received as
JSON lines. Scripts:
  capture [inflate] [ack] read frames until the peer closes; print each message
                         (with ack: answer each with "func"="ack", noting whether
                         the compressed input ended at a flush point)
  feed CASE [CASE...]    one connection per case (HEX pieces joined by ','):
                         send the pieces, shut the write side, then capture;
                         a case "z:HEX" is sent as a finished raw deflate stream
  stream N SIZE [deflate] send N frames of SIZE payload bytes while capturing
  converse OUT IN SIZE [SIZE...]
                         raw pieces of the given sizes (piece k: bytes
                         (31k + j) mod 251), deflated when OUT is "z"; after
                         each piece print the peer's messages (inflated when
                         IN is "z") up to one with "func"="ack"; then capture
  bad KIND [KIND...]     one connection per kind: send a good "before" frame,
                         a bad one (check: wrong check byte; short: length 10;
                         long: length above the maximum; payload: variables
                         that run past the payload), a good "after" frame and
                         "release" in one write, then capture
  serve                  a stand-in server: take the client's "protocol" and
                         first call, then send "protocol" (server2=99),
                         "flush1", an unknown function and "release"; print
                         what the client sends back until it closes
With "stdio OUTFILE" before the script the peer serves its own standard
input and output instead of a port (both on descriptor 0 when that is a socket)
and writes its JSON lines to OUTFILE.
Other tests import this module and use Frame, Variables and Connection.
"""
import json
import os
import socket
import stat
import struct
import sys
import threading
import zlib

MAX_PAYLOAD = 536870910
SYNC = b'\x00\x00\xff\xff'


def header(length):
    b = struct.pack('<I', length)
    return bytes([b[0] ^ b[1] ^ b[2] ^ b[3]]) + b


def frame(payload):
    return header(len(payload)) + payload


def variables(pairs):
    out = b''
    for name, value in pairs:
        if isinstance(name, str):
            name = name.encode()
        if isinstance(value, str):
            value = value.encode()
        out += name + b'\0' + struct.pack('<I', len(value)) + value + b'\0'
    return out


def parse_variables(payload):
    """[(name, value)] in wire order; raises ValueError on a malformed payload."""
    pairs = []
    pos = 0
    while pos < len(payload):
        nul = payload.index(b'\0', pos)
        name = payload[pos:nul]
        (length,) = struct.unpack_from('<I', payload, nul + 1)
        start = nul + 5
        end = start + length
        if end >= len(payload) or payload[end] != 0:
            raise ValueError('variable runs past the payload')
        pairs.append((name.decode('latin-1'), payload[start:end]))
        pos = end + 1
    return pairs


class Connection:
    """One side of a framed stream over a socket, optionally deflated."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b''
        self.inflater = None
        self.deflater = None
        self.raw_in = b''        # compressed bytes as they came, for flush checks

    def recv_inflate(self):
        self.inflater = zlib.decompressobj(-15)
        if self.pending:
            self.raw_in += self.pending
            self.pending = self.inflater.decompress(self.pending)

    def send_deflate(self, level=6):
        self.deflater = zlib.compressobj(level, zlib.DEFLATED, -15, 8)

    def _more(self):
        data = self.sock.recv(1 << 20)
        if not data:
            return False
        if self.inflater:
            self.raw_in += data
            data = self.inflater.decompress(data)
        self.pending += data
        return True

    def read_exact(self, n):
        while len(self.pending) < n:
            if not self._more():
                return None
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_message(self):
        """(pairs, check_ok) or None at the end of the stream."""
        h = self.read_exact(5)
        if h is None:
            return None
        (length,) = struct.unpack('<I', h[1:])
        ok = h[0] == (h[1] ^ h[2] ^ h[3] ^ h[4]) and 10 < length <= MAX_PAYLOAD
        if not ok:
            raise ValueError('bad header %s' % h.hex())
        self.last_header = h
        payload = self.read_exact(length)
        if payload is None:
            raise ValueError('stream ended inside a payload')
        return parse_variables(payload)

    def send_raw(self, data):
        if self.deflater:
            data = self.deflater.compress(data) + self.deflater.flush(zlib.Z_FULL_FLUSH)
        self.sock.sendall(data)

    def send_message(self, pairs):
        self.send_raw(frame(variables(pairs)))


def show(pairs):
    out = []
    for name, value in pairs:
        try:
            text = value.decode('ascii')
            shown = text.isprintable() and len(value) <= 64
            out.append([name, text if shown else None, len(value)])
        except UnicodeDecodeError:
            out.append([name, None, len(value)])
    return out


def synced(conn):
    """Whether the compressed input so far ends at a flush point."""
    if not conn.raw_in.endswith(SYNC) and not conn.pending:
        conn.sock.settimeout(2)
        try:
            conn._more()
        except socket.timeout:
            pass
        conn.sock.settimeout(None)
    return conn.raw_in.endswith(SYNC)


def capture(conn, inflate, ack=False):
    if inflate:
        conn.recv_inflate()
    count = 0
    try:
        while True:
            pairs = conn.read_message()
            if pairs is None:
                break
            count += 1
            line = {'message': show(pairs), 'header': conn.last_header.hex()}
            if ack:
                if inflate:
                    line['sync'] = synced(conn)
                conn.send_message([('func', 'ack')])
            print(json.dumps(line), flush=True)
    except (ValueError, struct.error) as e:
        print(json.dumps({'error': str(e)}), flush=True)
    if inflate:
        print(json.dumps({'compressed': len(conn.raw_in),
                          'sync_end': conn.raw_in.endswith(b'\x00\x00\xff\xff')}), flush=True)
    print(json.dumps({'end': count}), flush=True)


def piece(k, size):
    return bytes((31 * k + j) % 251 for j in range(size))


def converse(conn, out_deflate, in_inflate, sizes):
    if out_deflate:
        conn.send_deflate()
    if in_inflate:
        conn.recv_inflate()
    for k, size in enumerate(sizes):
        conn.send_raw(piece(k, size))
        while True:
            pairs = conn.read_message()
            if pairs is None:
                print(json.dumps({'error': 'ended before the ack of piece %d' % k}), flush=True)
                return
            print(json.dumps({'message': show(pairs)}), flush=True)
            if ('func', b'ack') in pairs:
                break
    capture(conn, False)


def bad_frame(kind):
    good = variables([('func', 'x'), ('arg', 'y')])
    if kind == 'check':
        h = bytearray(header(len(good)))
        h[0] ^= 0x40
        return bytes(h) + good
    if kind == 'short':
        return header(10) + good[:10]
    if kind == 'long':
        return header(MAX_PAYLOAD + 1)
    if kind == 'payload':
        broken = b'data\0' + struct.pack('<I', 1000) + b'x\0'
        return frame(broken)
    raise SystemExit('unknown kind ' + kind)


class StdioStream:
    """The socket calls Connection makes, on descriptors 0 and 1 (or 0 alone)."""

    def __init__(self):
        self.rfd = 0
        self.wfd = 0 if stat.S_ISSOCK(os.fstat(0).st_mode) else 1

    def recv(self, n):
        return os.read(self.rfd, n)

    def sendall(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.wfd, view):]

    def shutdown(self, how):
        if self.wfd == 0:
            socket.socket(fileno=os.dup(0)).shutdown(how)
        else:
            os.close(self.wfd)

    def close(self):
        pass


def main():
    if sys.argv[1] == 'stdio':
        sys.stdout = open(sys.argv[2], 'w')
        del sys.argv[1:3]
        serve(StdioStream())
        return
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    script = sys.argv[1]
    if script == 'feed':
        for case in sys.argv[2:]:
            sock, _ = listener.accept()
            if case.startswith('z:'):
                # One raw deflate stream, finished: it ends where the bytes do.
                z = zlib.compressobj(6, zlib.DEFLATED, -15, 8)
                sock.sendall(z.compress(bytes.fromhex(case[2:].replace(',', ''))) + z.flush(zlib.Z_FINISH))
                case = ''
            for h in case.split(','):
                sock.sendall(bytes.fromhex(h))
            sock.shutdown(socket.SHUT_WR)
            capture(Connection(sock), False)
            sock.close()
        return
    if script == 'bad':
        for kind in sys.argv[2:]:
            sock, _ = listener.accept()
            sock.sendall(frame(variables([('arg', '1'), ('func', 'before')])) + bad_frame(kind) +
                         frame(variables([('arg', '2'), ('func', 'after')])) +
                         frame(variables([('func', 'release')])))
            capture(Connection(sock), False)
            sock.close()
        return
    sock, _ = listener.accept()
    serve(sock)


def serve(sock):
    script = sys.argv[1]
    conn = Connection(sock)
    if script == 'converse':
        converse(conn, sys.argv[2] == 'z', sys.argv[3] == 'z', [int(a) for a in sys.argv[4:]])
    elif script == 'capture':
        capture(conn, 'inflate' in sys.argv[2:], 'ack' in sys.argv[2:])
    elif script == 'serve':
        for _ in range(2):
            print(json.dumps({'message': show(conn.read_message())}), flush=True)
        conn.send_message([('server2', '99'), ('func', 'protocol')])
        conn.send_message([('himark', '2000'), ('fseq', '123'), ('rseq', '4'), ('extra', 'x'),
                           ('data', 'not copied'), ('func', 'flush1')])
        conn.send_message([('arg', 'y'), ('func', 'no-such-function')])
        conn.send_message([('func', 'release')])
        capture(conn, False)
    elif script == 'stream':
        n, size = int(sys.argv[2]), int(sys.argv[3])
        deflate = len(sys.argv) > 4 and sys.argv[4] == 'deflate'
        if deflate:
            conn.send_deflate()
        def send():
            for i in range(n):
                conn.send_message([('data', bytes([65 + i % 26]) * size), ('func', 'bulk')])
            sock.shutdown(socket.SHUT_WR)
        t = threading.Thread(target=send)
        t.start()
        capture(conn, deflate)
        t.join()
    sock.close()


if __name__ == '__main__':
    main()
