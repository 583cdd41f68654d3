#!/usr/bin/env python3
# Independent codec of the error wire forms, for cross-checks.
#   errorwire.py decode2|decode1 < bytes   -> JSON of the fields
#   errorwire.py encode2|encode1 < JSON    -> bytes
import json
import struct
import sys


def decode2(b):
    pos = 0

    def i32():
        nonlocal pos
        v = struct.unpack_from('<i', b, pos)[0]
        pos += 4
        return v

    def counted():
        nonlocal pos
        n = i32()
        s = b[pos:pos + n]
        pos += n
        return s.decode('latin-1')

    out = {'severity': i32()}
    if out['severity'] == 0:
        return out
    out['generic'] = i32()
    count = i32()
    msgs = []
    for _ in range(count):
        code = i32()
        fmt = counted()
        assert b[pos] == 0, 'format not followed by a zero byte'
        pos += 1
        msgs.append([code, fmt])
    out['messages'] = msgs
    variables = []
    while pos < len(b):
        variables.append([counted(), counted()])
    out['vars'] = variables
    return out


def encode2(d):
    b = struct.pack('<i', d['severity'])
    if d['severity'] == 0:
        return b
    b += struct.pack('<ii', d['generic'], len(d['messages']))
    for code, fmt in d['messages']:
        f = fmt.encode('latin-1')
        b += struct.pack('<ii', code, len(f)) + f + b'\0'
    for name, value in d['vars']:
        n, v = name.encode('latin-1'), value.encode('latin-1')
        b += struct.pack('<i', len(n)) + n + struct.pack('<i', len(v)) + v
    return b


def decode1(b):
    pos = 0

    def num():
        nonlocal pos
        end = b.index(b'\0', pos)
        v = int(b[pos:end])
        pos = end + 1
        return v

    out = {'severity': num()}
    if out['severity'] == 0:
        return out
    out['generic'] = num()
    count = num()
    pairs = [[num(), num()] for _ in range(count)]
    n = num()
    block = b[pos:pos + n]
    assert pos + n == len(b), 'bytes after the text block'
    out['messages'] = [[code, block[off:block.index(b'\0', off)].decode('latin-1')] for code, off in pairs]
    return out


def encode1(d):
    def num(v):
        return str(v).encode() + b'\0'
    b = num(d['severity'])
    if d['severity'] == 0:
        return b
    b += num(d['generic']) + num(len(d['messages']))
    block = b''
    for code, text, args in d['messages']:
        b += num(code) + num(len(block))
        block += text.encode('latin-1') + b'\0' + b''.join(a.encode('latin-1') + b'\0' for a in args)
    return b + num(len(block)) + block


if __name__ == '__main__':
    mode = sys.argv[1]
    if mode.startswith('decode'):
        data = sys.stdin.buffer.read()
        print(json.dumps((decode2 if mode == 'decode2' else decode1)(data)))
    else:
        d = json.load(sys.stdin)
        sys.stdout.buffer.write((encode2 if mode == 'encode2' else encode1)(d))
