#!/usr/bin/env python3
"""A server that asks the client for one file per command and keeps what arrives,
written from the wire description of the file-sending conversation.

Started as "sendfile_peer.py OUTDIR", it listens on 127.0.0.1, prints its port
and serves connections one after the other; once it has kept what the client
sent for a request it prints "done NAME". The first argument of each client
command names a JSON request:
  level      the protocol level announced (server2)
  vars       the variables of "client-SendFile" (the answer functions are
             "dm-Open", "dm-Write", "dm-Confirm", "dm-Decline", "dm-Chunk" and
             "dm-Map" unless given)
  map        a file whose bytes go as the server's chunk map ("chunkMap")
  mapHandle  with "map": send the map in pieces of "client-WriteVarPartial"
             under this handle and name it in "chunkMapHandle" instead
  mapBroken  with "mapHandle": the first piece claims an offset past the end
  base       the server's copy of the file, described by "map"
  name       the directory below OUTDIR that receives the results
What arrives goes to OUTDIR/NAME: messages.json (every message: function and
variables, values of more than 256 bytes as their length), whole.bin (the
"write" pieces joined), map.bin (the map pieces joined), chunk-N.bin and
chunks.json (each chunk with its offset, size and hash) and, when a base is
given and a map arrived, rebuilt.bin: the file as the server puts it together
from the sent chunks and those of its copy.
"""
import json
import os
import socket
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, '..', 'rpc')]
from peer import Connection  # noqa: E402

DEFAULTS = {'open': 'dm-Open', 'write': 'dm-Write', 'confirm': 'dm-Confirm',
            'decline': 'dm-Decline', 'handle': 'h'}


def parse_map(data):
    """[(offset, size, HASH)] of a chunk map: version byte, entries of a
    little-endian u32 length and 32 digest bytes, closing digest."""
    out = []
    offset = 0
    for at in range(1, len(data) - 32, 36):
        (size,) = struct.unpack_from('<I', data, at)
        out.append((offset, size, data[at + 4:at + 36].hex().upper()))
        offset += size
    return out


def shown(pairs):
    out = {}
    for name, value in pairs:
        if len(value) > 256:
            out[name] = '<%d bytes>' % len(value)
        else:
            out[name] = value.decode('utf-8', 'replace')
    return out


def send_map_pieces(conn, handle, data, piece, broken):
    count = max(1, (len(data) + piece - 1) // piece)
    for seq in range(count):
        part = data[seq * piece:(seq + 1) * piece]
        offset = len(data) if broken and seq == 0 else seq * piece
        conn.send_message([('handle', handle), ('data', part), ('offset', str(offset)),
                           ('size', str(len(data))), ('sequence', str(seq + 1)), ('count', str(count)),
                           ('func', 'client-WriteVarPartial')])


def converse(sock, outdir, names):
    conn = Connection(sock)
    request = None
    while request is None:
        pairs = conn.read_message()
        if pairs is None:
            return
        func = dict(pairs).get('func', b'').decode()
        if func.startswith('user-'):
            args = [v.decode() for n, v in pairs if n == '']
            if not args:
                # A command without a request (the client's probe of the server): done at once.
                conn.send_message([('func', 'release')])
                continue
            with open(args[0]) as f:
                request = json.load(f)
    names.append(request['name'])
    where = os.path.join(outdir, request['name'])
    os.makedirs(where, exist_ok=True)
    conn.send_message([('server2', str(request['level'])), ('security', '0'), ('func', 'protocol')])
    sendfile = dict(DEFAULTS)
    sendfile.update(request.get('vars', {}))
    if 'map' in request:
        with open(request['map'], 'rb') as f:
            server_map = f.read()
        if 'mapHandle' in request:
            send_map_pieces(conn, request['mapHandle'], server_map, 1000, request.get('mapBroken', False))
            sendfile['chunkMapHandle'] = request['mapHandle']
        else:
            sendfile['chunkMap'] = server_map
    conn.send_message(list(sendfile.items()) + [('func', 'client-SendFile')])
    conn.send_message([('func', 'release')])

    messages, whole, mapped, chunks = [], [], [], []
    while True:
        pairs = conn.read_message()
        if pairs is None:
            break
        vs = dict(pairs)
        func = vs.get('func', b'').decode()
        messages.append({'func': func, 'vars': shown([p for p in pairs if p[0] != 'func'])})
        if func == 'release2':
            break
        if func == 'flush1':
            conn.send_message([p for p in pairs if p[0] != 'func'] + [('func', 'flush2')])
        elif func == sendfile['write']:
            whole.append(vs['data'])
        elif func == sendfile.get('chunkMapWrite'):
            mapped.append(vs['data'])
        elif func == sendfile.get('chunkWrite'):
            name = 'chunk-%d.bin' % len(chunks)
            with open(os.path.join(where, name), 'wb') as f:
                f.write(vs['data'])
            chunks.append({'file': name, 'offset': int(vs['offset']), 'size': int(vs['size']),
                           'hash': vs['hash'].decode(), 'length': len(vs['data'])})
    with open(os.path.join(where, 'messages.json'), 'w') as f:
        json.dump(messages, f, indent=1)
    with open(os.path.join(where, 'whole.bin'), 'wb') as f:
        f.write(b''.join(whole))
    with open(os.path.join(where, 'map.bin'), 'wb') as f:
        f.write(b''.join(mapped))
    with open(os.path.join(where, 'chunks.json'), 'w') as f:
        json.dump(chunks, f, indent=1)
    if 'base' in request and mapped:
        rebuild(request, b''.join(mapped), chunks, where)


def rebuild(request, new_map, chunks, where):
    with open(request['base'], 'rb') as f:
        base = f.read()
    with open(request['map'], 'rb') as f:
        held = {h: (o, s) for o, s, h in parse_map(f.read())}
    sent = {}
    for c in chunks:
        with open(os.path.join(where, c['file']), 'rb') as f:
            sent[c['hash']] = f.read()
    out = []
    for _, size, h in parse_map(new_map):
        if h in sent:
            out.append(sent[h])
        elif h in held:
            o, s = held[h]
            out.append(base[o:o + s])
        else:
            return
    with open(os.path.join(where, 'rebuilt.bin'), 'wb') as f:
        f.write(b''.join(out))


def main():
    outdir = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        sock, _ = listener.accept()
        names = []
        try:
            converse(sock, outdir, names)
        except (OSError, ValueError, struct.error) as e:
            with open(os.path.join(outdir, 'errors.log'), 'a') as f:
                f.write(repr(e) + '\n')
        sock.close()
        for name in names:
            print('done', name, flush=True)


if __name__ == '__main__':
    main()
