#!/usr/bin/env python3
"""Runs a command the way root runs it from an interactive shell: on a new
pseudo-terminal that is the controlling terminal of the shell's session.

    pty_run.py -- command [args...]

A shell on the terminal runs the command, prints "TQDCTL-DONE:<status>", then
reads one line from the terminal and prints it as "READ:[<line>]". Once the
command is done this program types "clean" and a newline; anything that a
process pushed into the terminal's input before that is read instead.
Meanwhile it watches the processes that the command starts and that run as
another user than root (Python programs aside, which report themselves), and
notes the controlling terminal (the tty field of /proc/PID/stat) of each.

Standard output gets one JSON object: the terminal's transcript, the shell's
exit status and the watched processes ({"pid", "tty_nr", "exe", "tty_fds"}:
tty_fds counts its descriptors open on a terminal when it was first seen).
"""
import json
import os
import pty
import select
import sys
import time

LIMIT_SECONDS = 240
SHELL = '"$@"; echo "TQDCTL-DONE:$?"; read line; echo "READ:[$line]"'


def stat_fields(pid):
    with open('/proc/%d/stat' % pid) as f:
        return f.read().rsplit(')', 1)[1].split()


def real_uid(pid):
    # /proc/PID itself belongs to root for a process that became the owner
    # without a new program: the status table tells its real user.
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('Uid:'):
                return int(line.split()[1])
    return 0


def tty_fds(pid):
    count = 0
    for fd in os.listdir('/proc/%d/fd' % pid):
        try:
            target = os.readlink('/proc/%d/fd/%s' % (pid, fd))
        except OSError:
            continue
        if target.startswith('/dev/pts/') or target.startswith('/dev/tty') or target == '/dev/ptmx':
            count += 1
    return count


def watch(top, seen):
    parents = {}
    for name in os.listdir('/proc'):
        if name.isdigit():
            try:
                parents[int(name)] = int(stat_fields(int(name))[1])
            except (OSError, IndexError, ValueError):
                pass
    for pid in parents:
        up = parents.get(pid)
        while up is not None and up > 1 and up != top:
            up = parents.get(up)
        if up != top or pid in seen:
            continue
        try:
            exe = os.readlink('/proc/%d/exe' % pid)
            if 'python' in exe or real_uid(pid) == 0:
                continue
            seen[pid] = (int(stat_fields(pid)[4]), exe, tty_fds(pid))
        except (OSError, IndexError, ValueError):
            continue


def main():
    command = sys.argv[sys.argv.index('--') + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execv('/bin/sh', ['sh', '-c', SHELL, 'sh'] + command)
    transcript = b''
    typed = False
    seen = {}
    end = time.monotonic() + LIMIT_SECONDS
    while time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if not typed:
            watch(pid, seen)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            transcript += data
        if not typed and b'TQDCTL-DONE:' in transcript:
            os.write(fd, b'clean\n')
            typed = True
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    print(json.dumps({
        'transcript': transcript.decode('utf-8', 'replace'),
        'status': os.waitstatus_to_exitcode(status),
        'watched': [{'pid': p, 'tty_nr': t, 'exe': e, 'tty_fds': n} for p, (t, e, n) in sorted(seen.items())],
    }))


if __name__ == '__main__':
    main()
