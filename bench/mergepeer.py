#!/usr/bin/env python3
"""The server's side of a large three-way merge, for bench/merge_perf.cc.

  mergepeer.py gen DIR MEGABYTES   writes DIR/older, DIR/mine and DIR/theirs: numbered
                                   lines of 64 bytes in sections of 100 lines, one
                                   section in a hundred changed, by mine and by theirs
                                   in turn (so diff3 finds no conflict)
  mergepeer.py serve DIR PATH      listens on a free loopback port (printed) as the
                                   stand-in server does; the command "merge" streams
                                   the merge of the three files as the server would,
                                   into the client's PATH, and has it resolved "auto"
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, '..', 'tests', 'client'), os.path.join(HERE, '..', 'tests', 'rpc')]
import standin_server as standin  # noqa: E402
from peer import frame, variables  # noqa: E402

SECTION = 100
PIECE = 1 << 16


def line(tag, i):
    return b'%s %012d ----------------------------------------------\n' % (tag, i)


def layout(megabytes):
    lines = megabytes * 1000000 // len(line(b'base', 0))
    sections = lines // SECTION
    # Section k changes when k % 100 == 50: by mine and by theirs in turn.
    return sections, {k: (b'mine' if (k // 100) % 2 else b'thrs') for k in range(50, sections, 100)}


def section(tag, k):
    return b''.join(line(tag, k * SECTION + j) for j in range(SECTION))


def generate(directory, megabytes):
    sections, changed = layout(megabytes)
    with open(os.path.join(directory, 'older'), 'wb') as o, \
            open(os.path.join(directory, 'mine'), 'wb') as m, \
            open(os.path.join(directory, 'theirs'), 'wb') as t:
        for k in range(sections):
            base = section(b'base', k)
            o.write(base)
            who = changed.get(k)
            m.write(section(b'mine', k) if who == b'mine' else base)
            t.write(section(b'thrs', k) if who == b'thrs' else base)
    with open(os.path.join(directory, 'layout'), 'w') as f:
        f.write('%d\n' % megabytes)


def blocks(megabytes):
    """(bits, bytes) of the whole merge, common runs in pieces."""
    sections, changed = layout(megabytes)
    run = []
    for k in range(sections):
        who = changed.get(k)
        if not who:
            run.append(section(b'base', k))
            if sum(len(r) for r in run) >= PIECE:
                yield 15, b''.join(run)
                run = []
            continue
        if run:
            yield 15, b''.join(run)
            run = []
        if who == b'mine':
            yield 3, section(b'base', k)
            yield 12, section(b'mine', k)
        else:
            yield 5, section(b'base', k)
            yield 10, section(b'thrs', k)
    yield 15, b''.join(run)


class MergeSession(standin.Session):
    def command(self, name, variables_, args):
        if name != 'merge':
            return super().command(name, variables_, args)
        if not self.protocol_sent:
            self.send([('server2', '46'), ('security', '0'), ('func', 'protocol')])
            self.protocol_sent = True
        self.send([('path', PATH), ('handle', 'm'), ('baseName', 'older'), ('theirName', 'theirs'),
                   ('yourName', 'mine'), ('func', 'client-OpenMerge3')])
        out = []
        size = 0
        for bits, data in blocks(MEGABYTES):
            out.append(frame(variables([('handle', 'm'), ('bits', str(bits)), ('data', data),
                                        ('func', 'client-WriteMerge')])))
            size += len(data)
            if size >= 1 << 20:
                self.conn.send_raw(b''.join(out))
                out, size = [], 0
        self.conn.send_raw(b''.join(out))
        self.send([('handle', 'm'), ('mergeConfirm', 'dm-MergeOk'), ('mergeDecline', 'dm-MergeNo'),
                   ('mergeAuto', 'auto'), ('func', 'client-CloseMerge')])
        self.release()


if __name__ == '__main__':
    if sys.argv[1] == 'gen':
        generate(sys.argv[2], int(sys.argv[3]))
        sys.exit(0)
    with open(os.path.join(sys.argv[2], 'layout')) as f:
        MEGABYTES = int(f.read())
    PATH = sys.argv[3]
    standin.Session = MergeSession
    sys.argv[1:] = ['--port', '0']
    standin.main()
