#!/usr/bin/env python3
"""Runs a command the way root runs it from an interactive shell: on a new
pseudo-terminal that is the controlling terminal of the shell's session.

    pty_run.py [--rows R --cols C] [--steps JSON] [--holders] [--job-control]
               [--limit SECONDS] -- command [args...]

A shell on the terminal runs the command, prints "TQDCTL-DONE:<status>", then
reads one line from the terminal and prints it as "READ:[<line>]". Once the
command is done this program types "clean" and a newline; anything that a
process pushed into the terminal's input before that is read instead.
Meanwhile it watches the processes that the command starts and that run as
another user than root (Python programs aside, which report themselves), and
notes the controlling terminal (the tty field of /proc/PID/stat) of each.

--rows and --cols give the terminal a window size. --steps is a JSON list of
[mark, action] pairs taken in order: once the mark has appeared in the
transcript (after the previous step's mark), the action is done: a text is
typed, {"rows": R, "cols": C} changes the window size, {"signal": N, "exe":
PATH} sends signal N to the command's processes that run PATH, {"modes": NAME}
notes the terminal's settings under NAME, {"hangup": true} closes the terminal
(the run ends there); a list of actions is done in order.
The terminal's settings are noted as "start" before the command runs and as
"done" once it is done. With --holders every process that does not run as root
(Python programs too, wherever they stand in the tree) is looked at until the
end for the terminal as its controlling terminal or on one of its descriptors.
With --job-control the shell runs the command as a job of its own; when the job
stops, the shell prints "SUSPENDED", reads a line and continues the job in the
foreground. --limit cuts the whole run short (240 s by default).

Standard output gets one JSON object: the terminal's transcript, the shell's
exit status, its process id, the terminal's name and device number ("tty",
"tty_rdev"), the watched processes ({"pid", "tty_nr", "exe", "tty_fds"}:
tty_fds counts its descriptors open on a terminal when it was first seen) and
with --holders the processes seen holding the terminal ({"pid", "uid", "exe",
"controlling", "descriptors", "after_done"}), and the settings noted ("modes":
name -> the list of termios.tcgetattr).
"""
import argparse
import fcntl
import json
import os
import select
import struct
import sys
import termios
import time

SHELL = '"$@"; echo "TQDCTL-DONE:$?"; read line; echo "READ:[$line]"'
# 128 + SIGTSTP or SIGSTOP: the job stopped.
JOB_SHELL = ('set -m; "$@"; s=$?; '
             'while [ $s = 148 ] || [ $s = 147 ]; do echo SUSPENDED; read x; fg >/dev/null; s=$?; done; '
             'echo "TQDCTL-DONE:$s"; read line; echo "READ:[$line]"')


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


def fd_targets(pid):
    targets = []
    for fd in os.listdir('/proc/%d/fd' % pid):
        try:
            targets.append(os.readlink('/proc/%d/fd/%s' % (pid, fd)))
        except OSError:
            continue
    return targets


def tty_fds(pid):
    return sum(1 for t in fd_targets(pid)
               if t.startswith('/dev/pts/') or t.startswith('/dev/tty') or t == '/dev/ptmx')


def watch(top, seen):
    for pid in descendants(top):
        if pid in seen:
            continue
        try:
            exe = os.readlink('/proc/%d/exe' % pid)
            if 'python' in exe or real_uid(pid) == 0:
                continue
            seen[pid] = (int(stat_fields(pid)[4]), exe, tty_fds(pid))
        except (OSError, IndexError, ValueError):
            continue


def watch_holders(tty, rdev, done, holders):
    """Every process of another user than root that has the terminal as its
    controlling terminal or on a descriptor, noted with whether the command was
    done when it was seen."""
    for name in os.listdir('/proc'):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        pid = int(name)
        try:
            uid = real_uid(pid)
            if uid == 0:
                continue
            controlling = int(stat_fields(pid)[4]) == rdev
            descriptors = tty in fd_targets(pid)
            exe = os.readlink('/proc/%d/exe' % pid)
        except (OSError, IndexError, ValueError):
            continue
        holder = {'pid': pid, 'uid': uid, 'exe': exe, 'controlling': controlling,
                  'descriptors': descriptors, 'after_done': done}
        if (controlling or descriptors) and holder not in holders:
            holders.append(holder)


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack('HHHH', rows, cols, 0, 0))


def settings(fd):
    modes = termios.tcgetattr(fd)
    modes[6] = [c[0] if isinstance(c, bytes) else c for c in modes[6]]
    return modes


def descendants(top):
    parents = {}
    for name in os.listdir('/proc'):
        if name.isdigit():
            try:
                parents[int(name)] = int(stat_fields(int(name))[1])
            except (OSError, IndexError, ValueError):
                pass
    found = []
    for pid in parents:
        up = parents.get(pid)
        while up is not None and up > 1 and up != top:
            up = parents.get(up)
        if up == top:
            found.append(pid)
    return found


def signal_processes(top, sig, exe):
    for pid in descendants(top):
        try:
            if os.readlink('/proc/%d/exe' % pid) == exe:
                os.kill(pid, sig)
        except OSError:
            pass


def act(action, fd, shell, modes):
    """Does the action; True when it closed the terminal."""
    if isinstance(action, list):
        return any([act(each, fd, shell, modes) for each in action])
    if isinstance(action, str):
        os.write(fd, action.encode())
    elif 'rows' in action:
        set_size(fd, action['rows'], action['cols'])
    elif 'signal' in action:
        signal_processes(shell, action['signal'], action['exe'])
    elif 'modes' in action:
        modes[action['modes']] = settings(fd)
    elif 'hangup' in action:
        os.close(fd)
        return True
    return False


def spawn(command, rows, cols, shell):
    master, slave = os.openpty()
    if rows or cols:
        set_size(master, rows, cols)
    pid = os.fork()
    if pid == 0:
        os.close(master)
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        if slave > 2:
            os.close(slave)
        os.execv(shell[0], shell + command)
    tty = os.ttyname(slave)
    rdev = os.fstat(slave).st_rdev
    os.close(slave)
    return pid, master, tty, rdev


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--rows', type=int, default=0)
    parser.add_argument('--cols', type=int, default=0)
    parser.add_argument('--steps', default='[]')
    parser.add_argument('--holders', action='store_true')
    parser.add_argument('--job-control', action='store_true')
    parser.add_argument('--limit', type=float, default=240)
    split = sys.argv.index('--')
    options = parser.parse_args(sys.argv[1:split])
    command = sys.argv[split + 1:]
    steps = json.loads(options.steps)

    shell = ['/bin/bash', '-c', JOB_SHELL, 'sh'] if options.job_control else ['/bin/sh', '-c', SHELL, 'sh']
    pid, fd, tty, rdev = spawn(command, options.rows, options.cols, shell)
    modes = {'start': settings(fd)}
    transcript = b''
    typed = False
    seen = {}
    holders = []
    searched_from = 0
    closed = False
    end = time.monotonic() + options.limit
    while not closed and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if not typed:
            watch(pid, seen)
        if options.holders:
            watch_holders(tty, rdev, typed, holders)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            transcript += data
        while steps:
            mark, action = steps[0]
            at = transcript.find(mark.encode(), searched_from)
            if at < 0:
                break
            searched_from = at + len(mark)
            steps.pop(0)
            closed = act(action, fd, pid, modes)
            if closed:
                break
        if not closed and not typed and b'TQDCTL-DONE:' in transcript:
            modes['done'] = settings(fd)
            if options.holders:
                watch_holders(tty, rdev, True, holders)
            os.write(fd, b'clean\n')
            typed = True
    if not closed and time.monotonic() >= end:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    print(json.dumps({
        'transcript': transcript.decode('utf-8', 'replace'),
        'status': os.waitstatus_to_exitcode(status),
        'shell': pid,
        'tty': tty,
        'tty_rdev': rdev,
        'watched': [{'pid': p, 'tty_nr': t, 'exe': e, 'tty_fds': n} for p, (t, e, n) in sorted(seen.items())],
        'holders': holders,
        'modes': modes,
    }))


if __name__ == '__main__':
    main()
