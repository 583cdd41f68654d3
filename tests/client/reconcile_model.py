#!/usr/bin/env python3
"""Independent model of the reconcile walk, for the reconcile tests.

"build DIR COUNT": makes a workspace below DIR: COUNT plain files spread over
directories, text and binary, a few non-ASCII names, "lib/" beside "lib.c",
"foo/" beside "foo.c", links to a file and to a directory, a dangling link, an
empty file, ignored ".o" files and "build/" directories, and a directory that
the view excludes. Prints nothing.

"expect": reads a JSON request {"dir", "known", "exclude"} on standard input
and prints the files that a walk of "dir" finds: every file and every symbolic
link (dangling ones and links to directories too) below it, directories that
are links not walked into, without ".o" files, "build" directories, entries
below an excluded directory and the known paths; sorted by their bytes, each
with its size, modification time and MD5 (upper case) when it is a regular
file. The ignore rules are those the workspace's ".tqtignore" holds.
"""
import hashlib
import json
import os
import random
import sys


def build(top, count):
    rng = random.Random(5)
    os.makedirs(top, exist_ok=True)

    def put(rel, data):
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)

    put('.tqtignore', b'*.o\nbuild/\n')
    for n in range(count):
        d = 'd%03d' % (n // 100)
        if n % 7 == 3:
            data = bytes(rng.getrandbits(8) for _ in range(64)) + b'\0'
            put('%s/b%04d.bin' % (d, n), data)
        else:
            put('%s/f%04d.txt' % (d, n), ('line %d\n' % n * (1 + n % 5)).encode())
        if n % 50 == 0:
            put('%s/x%04d.o' % (d, n), b'object\n')
    for rel in ('lib.c', 'lib/a.c', 'lib/z.c', 'lib-x.c', 'foo.c', 'foo/bar.c', 'foo/sub/deep.c',
                'build/out.txt', 'sub/build/out.txt', 'sub/keep.txt', 'skip/hidden.txt',
                'skip/deeper/hidden2.txt', '\u00e9t\u00e9/\u00fcber.txt', '\u65e5\u672c.txt'):
        put(rel, ('%s\n' % rel).encode())
    put('empty.txt', b'')
    os.symlink('lib.c', os.path.join(top, 'link-file'))
    os.symlink('lib', os.path.join(top, 'link-dir'))
    os.symlink('nowhere', os.path.join(top, 'dangling'))


def expect(request):
    top = request['dir']
    known = set(request.get('known', []))
    exclude = [e.rstrip('/') + '/' for e in request.get('exclude', [])]
    found = []
    for here, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d != 'build' and not os.path.islink(os.path.join(here, d))]
        names = files + [d for d in os.listdir(here)
                         if os.path.islink(os.path.join(here, d)) and d not in files]
        for name in names:
            path = os.path.join(here, name)
            if name.endswith('.o') or path in known:
                continue
            if any(path.startswith(e) for e in exclude):
                continue
            found.append(path)
    found.sort(key=os.fsencode)
    out = []
    for path in found:
        entry = {'path': path}
        if not os.path.islink(path):
            with open(path, 'rb') as f:
                data = f.read()
            entry.update(size=len(data), time=int(os.stat(path).st_mtime),
                         md5=hashlib.md5(data).hexdigest().upper())
        out.append(entry)
    return out


def main():
    if sys.argv[1] == 'build':
        build(sys.argv[2], int(sys.argv[3]))
    else:
        print(json.dumps(expect(json.load(sys.stdin))))


if __name__ == '__main__':
    main()
