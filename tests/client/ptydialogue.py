#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal and holds a dialogue with it, as a user at
a terminal would: each step waits until the terminal has shown a text, then types
an answer.

  ptydialogue.py STEPS.json PROGRAM [ARGS...]

STEPS.json is a list of [text to wait for, answer to type]; the answer gets a
newline. Prints what the terminal showed (line ends as "\\n"), then, on a line
of its own, "status N" with the program's exit status.
"""
import json
import os
import pty
import select
import subprocess
import sys
import time

LIMIT = 30


def main():
    with open(sys.argv[1]) as f:
        steps = json.load(f)
    master, slave = pty.openpty()
    p = subprocess.Popen(sys.argv[2:], stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    seen = b''
    consumed = 0

    def read(timeout):
        nonlocal seen
        r, _, _ = select.select([master], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(master, 65536)
        except OSError:
            return None
        if not data:
            return None
        seen += data
        return True

    for wait, answer in steps:
        end = time.time() + LIMIT
        token = wait.encode()
        while seen.find(token, consumed) < 0:
            if read(max(0, end - time.time())) in (False, None):
                sys.stdout.write(seen.decode('utf-8', 'replace').replace('\r\n', '\n'))
                sys.exit('timed out waiting for %r' % wait)
        consumed = seen.find(token, consumed) + len(token)
        os.write(master, answer.encode() + b'\n')
    end = time.time() + LIMIT
    while time.time() < end and read(max(0, end - time.time())) is not None:
        pass
    status = p.wait(timeout=LIMIT)
    sys.stdout.write(seen.decode('utf-8', 'replace').replace('\r\n', '\n'))
    print('status %d' % status)


if __name__ == '__main__':
    main()
