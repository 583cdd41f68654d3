#!/usr/bin/env python3
"""Prints what an outside converter makes of every code of one character set.

Usage: codepage_oracle.py python|iconv <name> [single]   ("single": one-byte codes only)
       codepage_oracle.py python|iconv <name> encode   (every character the oracle writes)

One line per code that decodes to a single character:
    <code bytes, hex> <UTF-8, hex> <the oracle's own encoding of that character, hex, or ->
With "encode", one line per character of the first plane (from U+0080) that the oracle can write:
    <UTF-8, hex> <its encoding, hex>
"""

import ctypes
import ctypes.util
import sys


class Iconv:
    def __init__(self, to, frm):
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        libc.iconv_open.restype = ctypes.c_void_p
        libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        pp = ctypes.POINTER(ctypes.c_char_p)
        ps = ctypes.POINTER(ctypes.c_size_t)
        libc.iconv.argtypes = [ctypes.c_void_p, pp, ps, pp, ps]
        libc.iconv.restype = ctypes.c_size_t
        self.libc, self.h = libc, libc.iconv_open(to.encode(), frm.encode())
        self.buf = ctypes.create_string_buffer(32)

    def __call__(self, data):
        self.libc.iconv(self.h, None, None, None, None)
        src, left = ctypes.c_char_p(data), ctypes.c_size_t(len(data))
        dst, room = ctypes.cast(self.buf, ctypes.c_char_p), ctypes.c_size_t(32)
        r = self.libc.iconv(self.h, ctypes.byref(src), ctypes.byref(left), ctypes.byref(dst), ctypes.byref(room))
        if r == ctypes.c_size_t(-1).value or left.value:
            return None
        return self.buf.raw[:32 - room.value]


def candidates(single, three_byte):
    for b in range(0x100):
        yield bytes([b])
    if single:
        return
    for lead in range(0x80, 0x100):
        for trail in range(0x21, 0x100):
            yield bytes([lead, trail])
    if three_byte:
        for a in range(0xA1, 0xFF):
            for b in range(0xA1, 0xFF):
                yield bytes([0x8F, a, b])


def main():
    kind, name = sys.argv[1], sys.argv[2]
    if kind == "python":
        def decode(b):
            try:
                return b.decode(name).encode("utf-8")
            except UnicodeDecodeError:
                return None

        def encode(u):
            try:
                return u.decode("utf-8").encode(name)
            except UnicodeEncodeError:
                return None
    else:
        to_u, from_u = Iconv("UTF-8", name), Iconv(name, "UTF-8")
        decode, encode = to_u, from_u
    out = []
    if sys.argv[3:] == ["encode"]:
        for cp in range(0x80, 0x10000):
            if 0xD800 <= cp < 0xE000:
                continue
            u = chr(cp).encode("utf-8")
            e = encode(u)
            if e:
                out.append("%s %s" % (u.hex(), e.hex()))
        print("\n".join(out))
        return
    for code in candidates(len(sys.argv) > 3, kind == "iconv" and name.startswith("EUC")):
        u = decode(code)
        if u is None or len(u.decode("utf-8")) != 1:
            continue
        e = encode(u)
        out.append("%s %s %s" % (code.hex(), u.hex(), e.hex() if e else "-"))
    print("\n".join(out))


if __name__ == "__main__":
    main()
