#!/usr/bin/env python3
"""The stand-in server (standin_server.py) with conversations of delta transfer and file checks,
written from the wire description. Script objects, beside those of the stand-in:

  "!chunkmap"   describes the local file "file" (the server's new version) by a chunk map: chunk
                lengths from chunker_model.py, digests from b3sum. "mapfile" names a ready map
                file instead (the benchmark's). Sends client-ChunkMap for client path "path"
                (index "7", confirm "dm-ChunkMap"; with "pieces" N the map travels as N
                client-WriteVarPartial pieces under "chunkMapHandle"), then reads the client's
                answers until the needed digests are complete or a status other than "exists"
                came. Logs {"event": "answer", ...}. "entries" makes a map of the server's
                choosing instead: a list of [length, digest], the digest either 64 hexadecimal
                digits or the number of a chunk of "file" (its length then stands for a null
                length).
  "!chunks"     delivers the file of the last map (with "path", of the last map for that client
                path, so that many maps can go ahead of their files) as the client asked: for
                "exists", client-OpenFile, one client-WriteFileChunks per needed digest (with
                "hash" and the chunk's bytes), client-CloseFile commit; for "same",
                client-WriteFileChunks without data; a refusal sends the file whole with
                client-WriteFile. Options: "corrupt" "digest" (a byte of the first chunk
                flipped) or "length" (a byte appended), "omit" (no chunk sent), "nowrite" (no
                client-WriteFileChunks at all), "type" (the file type that client-OpenFile
                names), "fileSize" (the size that client-OpenFile announces: by default the
                total of the map, null for none), "serverSize" (announced as well, when given).
  "!check"      sends client-CheckFile with the other variables of the object (confirm
                "dm-CheckFile"), then reads until its answer or a "dm-Done" echo of a
                client-Ack sent behind it; logs {"event": "check", "answer": {...} or null}.
  "!run"        runs the shell command "command" (a change between two steps).
The maps of a script's files are made together when the script starts (two runs of b3sum for
all of them), and made again at their message only when a file changed meanwhile.
"""
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, '..', 'rpc')]
import chunker_model  # noqa: E402
import standin_server  # noqa: E402
from standin_server import Session, log, text  # noqa: E402
from peer import frame, variables  # noqa: E402


def b3(data):
    out = subprocess.run(['b3sum', '--no-names', '--raw'], input=data, stdout=subprocess.PIPE, check=True).stdout
    return out


def b3_many(pieces):
    """The raw digests of many byte strings, by one run of b3sum over files of them."""
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        for start in range(0, len(pieces), 500):
            names = []
            for k, data in enumerate(pieces[start:start + 500]):
                names.append(os.path.join(tmp, str(start + k)))
                with open(names[-1], 'wb') as f:
                    f.write(data)
            lines = subprocess.run(['b3sum', '--no-names'] + names, stdout=subprocess.PIPE, check=True).stdout
            out += [bytes.fromhex(x) for x in lines.decode().split()]
    return out


# Maps made ahead of their messages, by the path and the content they describe.
MAPS = {}


def map_key(path, data):
    return path, hashlib.sha256(data).digest()


def premap(paths):
    """Makes the maps of many files at once: a script of hundreds of maps pays two runs of b3sum,
    not two for each map."""
    contents = {}
    for path in paths:
        try:
            with open(path, 'rb') as f:
                contents[path] = f.read()
        except OSError:
            pass
    cuts = {path: chunker_model.lengths(data) for path, data in contents.items()}
    pieces = []
    for path, data in contents.items():
        pos = 0
        for n in cuts[path]:
            pieces.append(data[pos:pos + n])
            pos += n
    digests = iter(b3_many(pieces))
    bodies = {}
    for path, data in contents.items():
        body = b'\x00'
        chunks = []
        pos = 0
        for n in cuts[path]:
            digest = next(digests)
            body += n.to_bytes(4, 'little') + digest
            chunks.append((pos, n, digest.hex().upper()))
            pos += n
        bodies[path] = (body, chunks)
    ends = b3_many([body for body, _ in bodies.values()])
    for (path, (body, chunks)), end in zip(bodies.items(), ends):
        MAPS[map_key(path, contents[path])] = (body + end, chunks)


def make_map(path):
    """(map bytes, [(offset, length, HASH)]) of the file."""
    with open(path, 'rb') as f:
        data = f.read()
    made = MAPS.get(map_key(path, data))
    if made:
        return made
    body = b'\x00'
    chunks = []
    pos = 0
    for n in chunker_model.lengths(data):
        digest = b3(data[pos:pos + n])
        body += n.to_bytes(4, 'little') + digest
        chunks.append((pos, n, digest.hex().upper()))
        pos += n
    return body + b3(body), chunks


def forged_map(path, entries):
    """A map of the given [length, digest] entries (see "entries" above)."""
    _, real = make_map(path)
    body = b'\x00'
    chunks = []
    pos = 0
    for length, digest in entries:
        if isinstance(digest, int):
            if length is None:
                length = real[digest][1]
            digest = real[digest][2]
        body += length.to_bytes(4, 'little') + bytes.fromhex(digest)
        chunks.append((pos, length, digest.upper()))
        pos += length
    return body + b3(body), chunks


def read_map(path):
    with open(path, 'rb') as f:
        body = f.read()
    chunks = []
    pos = 0
    for i in range((len(body) - 33) // 36):
        entry = body[1 + 36 * i:1 + 36 * (i + 1)]
        n = int.from_bytes(entry[:4], 'little')
        chunks.append((pos, n, entry[4:].hex().upper()))
        pos += n
    return body, chunks


class ChunkSession(Session):
    def __init__(self, sock):
        super().__init__(sock)
        # A map goes out right behind the chunks of the file before, and each waits for its
        # answer: held back for an acknowledgement, every file would cost a delayed one.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.last = None
        self.maps = {}

    def command(self, name, variables, args):
        if name == 'script':
            with open(os.environ['STANDIN_SCRIPT']) as f:
                script = json.load(f)[int(args[0]) if args else 0]
            premap([m['file'] for m in script
                    if m['func'] == '!chunkmap' and 'file' in m and 'entries' not in m and 'mapfile' not in m])
        super().command(name, variables, args)

    def read_answer(self):
        pairs = self.conn.read_message()
        if pairs is None:
            raise standin_server.Closed()
        return {n: v for n, v in pairs}

    def chunkmap(self, message):
        if 'mapfile' in message:
            body, chunks = read_map(message['mapfile'])
        elif 'entries' in message:
            body, chunks = forged_map(message['file'], message['entries'])
        else:
            body, chunks = make_map(message['file'])
        path = message['path']
        base = [('path', path), ('index', '7'), ('confirm', 'dm-ChunkMap')]
        pieces = int(message.get('pieces', 0))
        if pieces:
            size = (len(body) + pieces - 1) // pieces
            for k in range(pieces):
                self.send([('handle', 'cm'), ('data', body[k * size:(k + 1) * size]), ('offset', str(k * size)),
                           ('size', str(len(body))), ('sequence', str(k + 1)), ('count', str(pieces)),
                           ('func', 'client-WriteVarPartial')])
            self.send(base + [('chunkMapHandle', 'cm'), ('func', 'client-ChunkMap')])
        else:
            self.send(base + [('chunkMap', body), ('func', 'client-ChunkMap')])
        batches, needed, status = [], [], None
        while True:
            answer = self.read_answer()
            if text(answer.get('func', b'')) != 'dm-ChunkMap':
                continue
            status = text(answer.get('status', b''))
            batch = {n: text(v) for n, v in answer.items()
                     if n in ('total', 'count', 'status', 'index', 'digest')}
            batch['echoed_map'] = answer.get('chunkMap') == body if 'chunkMap' in answer else None
            batches.append(batch)
            if status != 'exists':
                break
            data = answer.get('data', b'')
            needed += [text(data[i:i + 64]) for i in range(0, len(data), 64)]
            if len(needed) >= int(answer.get('total', b'0')):
                break
        log({'event': 'answer', 'status': status, 'needed': needed, 'batches': batches,
             'chunks': [list(c) for c in chunks]})
        self.last = {'file': message.get('file'), 'path': path, 'status': status, 'needed': needed,
                     'chunks': chunks}
        self.maps[path] = self.last

    def chunks(self, message):
        last = self.maps[message['path']] if 'path' in message else self.last
        path, handle = last['path'], 'h'
        if last['status'] not in ('exists', 'same'):
            for data in standin_server.file_frames(last['file'], path, handle, {}, 65536):
                self.conn.send_raw(data)
            return
        opening = [('path', path), ('handle', handle)]
        if 'type' in message:
            opening.append(('type', message['type']))
        size = message.get('fileSize', str(sum(n for _, n, _ in last['chunks'])))
        if size is not None:
            opening.append(('fileSize', size))
        if 'serverSize' in message:
            opening.append(('serverSize', message['serverSize']))
        self.send(opening + [('func', 'client-OpenFile')])
        out = []
        if 'nowrite' in message:
            pass
        elif last['status'] == 'same' or not last['needed']:
            out.append(frame(variables([('handle', handle), ('path', path), ('func', 'client-WriteFileChunks')])))
        elif 'omit' not in message:
            first = {}
            for offs, n, h in last['chunks']:
                first.setdefault(h, (offs, n))
            with open(last['file'], 'rb') as f:
                for k, h in enumerate(last['needed']):
                    offs, n = first[h]
                    f.seek(offs)
                    data = f.read(n)
                    if k == 0 and message.get('corrupt') == 'digest':
                        data = bytes([data[0] ^ 1]) + data[1:]
                    if k == 0 and message.get('corrupt') == 'length':
                        data += b'x'
                    out.append(frame(variables([('handle', handle), ('path', path), ('hash', h), ('data', data),
                                                ('func', 'client-WriteFileChunks')])))
        out.append(frame(variables([('handle', handle), ('commit', ''), ('func', 'client-CloseFile')])))
        self.conn.send_raw(b''.join(out))

    def check(self, message):
        pairs = [(n, v) for n, v in message.items() if n != 'func']
        self.send(pairs + [('confirm', 'dm-CheckFile'), ('func', 'client-CheckFile')])
        self.send([('confirm', 'dm-Done'), ('func', 'client-Ack')])
        found = None
        while True:
            answer = self.read_answer()
            func = text(answer.get('func', b''))
            if func == 'dm-CheckFile' and found is None:
                found = {n: text(v) for n, v in answer.items()}
            if func == 'dm-Done':
                break
        log({'event': 'check', 'answer': found})

    def script_message(self, message):
        func = message['func']
        if func == '!chunkmap':
            self.chunkmap(message)
        elif func == '!chunks':
            self.chunks(message)
        elif func == '!check':
            self.check(message)
        elif func == '!run':
            subprocess.run(message['command'], shell=True, check=False)
        else:
            super().script_message(message)


if __name__ == '__main__':
    standin_server.Session = ChunkSession
    standin_server.main()
