#!/usr/bin/env python3
"""An alt-sync agent for tests, written from the line protocol: one JSON line in,
one line out. It records its start (argv) and every line it reads as JSON lines
in the file named by ALTSYNC_LOG.

Its reply is the request's own "want" member when there is one, else
{"result":"success"}. Special "want" values: "EXIT" ends the agent without an
answer (exit status: the request's "code", default 0); "EXIT_ONCE" does so the
first time any agent of the log reads it and answers success after that;
"HANG" never answers; "THEN_EXIT:REPLY" closes its standard input (so that a
request written later fails at once), answers REPLY and ends.

With "--listen PATH" it serves a Unix-domain stream socket at PATH instead of
its standard streams (printing "ready" once it listens), one connection after
another, and never removes PATH itself.
"""
import json
import os
import socket
import sys
import time

LOG = os.environ.get('ALTSYNC_LOG', '/dev/null')


def log(record):
    record['pid'] = os.getpid()
    with open(LOG, 'a') as f:
        f.write(json.dumps(record) + '\n')


def answer(line, write):
    """Handles one request line; False when the agent is to stop reading."""
    log({'event': 'request', 'line': line})
    request = json.loads(line)
    if request.get('altSync') == 'quit':
        return False
    want = request.get('want', '{"result":"success"}')
    if want == 'EXIT':
        sys.exit(int(request.get('code', 0)))
    if want == 'EXIT_ONCE':
        marker = LOG + '.once'
        if not os.path.exists(marker):
            open(marker, 'w').close()
            sys.exit(0)
        want = '{"result":"success"}'
    if want == 'HANG':
        time.sleep(3600)
    if want.startswith('THEN_EXIT:'):
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
        write(want[len('THEN_EXIT:'):] + '\n')
        sys.exit(0)
    write(want + '\n')
    return True


def serve_streams():
    def write(text):
        sys.stdout.write(text)
        sys.stdout.flush()
    for raw in sys.stdin.buffer:
        if not answer(raw.decode('utf-8', 'replace').rstrip('\n'), write):
            break


def serve_socket(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)
    print('ready', flush=True)
    while True:
        conn, _ = listener.accept()
        log({'event': 'connection'})
        reader = conn.makefile('rb')
        for raw in reader:
            if not answer(raw.decode('utf-8', 'replace').rstrip('\n'), lambda t: conn.sendall(t.encode())):
                break
        conn.close()
        log({'event': 'closed'})


if __name__ == '__main__':
    log({'event': 'start', 'argv': sys.argv[1:]})
    if sys.argv[1:2] == ['--listen']:
        serve_socket(sys.argv[2])
    else:
        serve_streams()
