#!/usr/bin/env python3
"""A service program for tests of a program that runs in the foreground on the
caller's behalf. It appends JSON lines to the file named by STANDIN_LOG: first
what it finds ("probe": its controlling terminal as the tty field of
/proc/self/stat, whether it leads a session of its own, which standard streams
are a terminal and the window size of the first of them), then what it reads
("line", "eof").

Its words (its arguments, in any order):
  leave  first leaves a process in the background that keeps the standard
         streams and the terminal; it pushes "echo STOLEN" and a newline into
         the input of every terminal it holds (TIOCSTI) when the program
         exits, and again once it has been left alone, when it also logs its
         terminal ("left") and then waits to be killed (60 s at most; it
         ignores interrupts and hang-ups)
  talk   answers each line it reads with "GOT:<line>", says "SIZE:<rows>x<cols>"
         on a change of the window size, exits with N on a line "exit N", stops
         itself on a line "stop" (saying "STOPPING", and "CONTINUED" once it
         runs again), and says "EOF-SEEN" and exits 0 at the end of its input
  out    writes "OUT-LINE" and exits 0
It says "READY" once it reads. An interrupt ends it (SIGINT as by default).
"""
import fcntl
import json
import os
import signal
import sys
import termios
import time

LOG = os.environ.get('STANDIN_LOG')
INJECTION = b'echo STOLEN\n'


def log(record):
    record['pid'] = os.getpid()
    if LOG:
        with open(LOG, 'a') as f:
            f.write(json.dumps(record) + '\n')


def tty_nr():
    with open('/proc/self/stat') as f:
        return int(f.read().rsplit(')', 1)[1].split()[4])


def probe():
    std_tty = [fd for fd in (0, 1, 2) if os.isatty(fd)]
    size = None
    if std_tty:
        columns, lines = os.get_terminal_size(std_tty[0])
        size = [lines, columns]
    return {'event': 'probe', 'tty_nr': tty_nr(), 'own_session': os.getsid(0) == os.getpid(),
            'std_tty': std_tty, 'size': size}


def inject():
    """Pushes the injection into every terminal this process holds; how many took it."""
    targets = [0, 1, 2]
    try:
        targets.append(os.open('/dev/tty', os.O_RDWR | os.O_NOCTTY))
    except OSError:
        pass
    took = 0
    for fd in targets:
        try:
            for byte in INJECTION:
                fcntl.ioctl(fd, termios.TIOCSTI, bytes([byte]))
            took += 1
        except OSError:
            pass
    return took


def leave():
    """Forks the process left behind; returns the end of a pipe that tells it the program exits
    and the end on which it answers."""
    go_r, go_w = os.pipe()
    done_r, done_w = os.pipe()
    parent = os.getpid()
    if os.fork() == 0:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        os.close(go_w)
        os.close(done_r)
        os.read(go_r, 1)
        took = inject()
        try:
            os.write(done_w, b'x')
        except BrokenPipeError:
            pass  # the program did not wait (it was interrupted)
        limit = time.monotonic() + 60
        while os.getppid() == parent and time.monotonic() < limit:
            time.sleep(0.01)
        log({'event': 'left', 'tty_nr': tty_nr(), 'injected_before': took, 'injected_after': inject(),
             'fds': [os.readlink('/proc/self/fd/%d' % fd) for fd in (0, 1, 2)]})
        while time.monotonic() < limit:
            time.sleep(0.5)
        os._exit(0)
    os.close(go_r)
    os.close(done_w)
    return go_w, done_r


def finish(status, left):
    if left:
        os.write(left[0], b'x')
        os.read(left[1], 1)
    sys.stdout.flush()
    os._exit(status)


def on_window(*_):
    columns, lines = os.get_terminal_size(0)
    print('SIZE:%dx%d' % (lines, columns), flush=True)


def talk(left):
    signal.signal(signal.SIGWINCH, on_window)
    print('READY', flush=True)
    while True:
        line = sys.stdin.readline()
        if not line:
            log({'event': 'eof'})
            print('EOF-SEEN', flush=True)
            finish(0, left)
        line = line.rstrip('\n')
        log({'event': 'line', 'line': line})
        if line.startswith('exit '):
            finish(int(line.split()[1]), left)
        if line == 'stop':
            print('STOPPING', flush=True)
            os.kill(os.getpid(), signal.SIGSTOP)
            print('CONTINUED', flush=True)
            continue
        print('GOT:' + line, flush=True)


def main():
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    words = sys.argv[1:]
    log(probe())
    left = leave() if 'leave' in words else None
    if 'talk' in words:
        talk(left)
    print('OUT-LINE', flush=True)
    finish(0, left)


if __name__ == '__main__':
    main()
