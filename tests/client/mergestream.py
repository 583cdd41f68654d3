#!/usr/bin/env python3
"""Turns a three-way merge, as GNU diff3 sees it, into the blocks a server streams
to a client for "client-WriteMerge": each block of lines with the bits of its
section (0x01 base, 0x02 theirs, 0x04 yours, 0x08 merged result, 0x10 conflict).

  mergestream.py MINE OLDER THEIRS

prints one JSON object: "blocks", a list of [bits, hex of the bytes]; "classes",
the count of diff3's hunks by class (yours, theirs, both, conflicting).

diff3's hunk classes: "====1" only MINE differs (a change of yours), "====3"
only THEIRS differs (theirs), "====2" only OLDER differs (the same change in
both), "====" all differ (a conflict). Text outside the hunks is common to all.
"""
import json
import re
import subprocess
import sys

HEADER = re.compile(r'^([123]):(\d+)(?:,(\d+))?([ac])$')


def lines_of(path):
    with open(path, 'rb') as f:
        return f.read().splitlines(keepends=True)


def hunks(mine, older, theirs):
    """diff3's hunks: (class, {file: (first line, count)}), lines counted from 1."""
    out = subprocess.run(['diff3', mine, older, theirs], capture_output=True)
    if out.returncode not in (0, 1):
        sys.exit('diff3 failed: ' + out.stderr.decode())
    found = []
    for line in out.stdout.decode('latin-1').splitlines():
        if line.startswith('===='):
            found.append((line[4:], {}))
            continue
        m = HEADER.match(line)
        if not m:
            continue
        which, first, last, kind = int(m.group(1)), int(m.group(2)), m.group(3), m.group(4)
        if kind == 'a':
            span = (first + 1, 0)
        else:
            span = (first, (int(last) if last else first) - first + 1)
        found[-1][1][which] = span
    return found


def stream(mine_path, older_path, theirs_path):
    mine, older, theirs = lines_of(mine_path), lines_of(older_path), lines_of(theirs_path)
    files = {1: mine, 2: older, 3: theirs}
    blocks = []
    classes = {'yours': 0, 'theirs': 0, 'both': 0, 'conflicting': 0}

    def part(which, span):
        first, count = span
        return b''.join(files[which][first - 1:first - 1 + count])

    def emit(bits, data):
        blocks.append([bits, data.hex()])

    at = 1
    for kind, spans in hunks(mine_path, older_path, theirs_path):
        first, count = spans[2]
        common = b''.join(older[at - 1:first - 1])
        if common:
            emit(15, common)
        base = part(2, spans[2])
        # An insertion has no base text: a server may open its section straight away.
        if kind == '1':
            classes['yours'] += 1
            if base:
                emit(3, base)
            emit(12, part(1, spans[1]))
        elif kind == '3':
            classes['theirs'] += 1
            if base:
                emit(5, base)
            emit(10, part(3, spans[3]))
        elif kind == '2':
            classes['both'] += 1
            if base:
                emit(1, base)
            emit(14, part(1, spans[1]))
        else:
            classes['conflicting'] += 1
            emit(17, base)
            emit(26, part(3, spans[3]))
            emit(28, part(1, spans[1]))
        at = first + count
    # The closing common section, empty or not, ends the last one.
    emit(15, b''.join(older[at - 1:]))
    return {'blocks': blocks, 'classes': classes}


if __name__ == '__main__':
    print(json.dumps(stream(*sys.argv[1:4])))
