#!/usr/bin/env python3
"""A stand-in versioning server for tests, written from the wire description.

It speaks the framed variables of tests/rpc/peer.py on 127.0.0.1 only. The
address comes from "-p PORT" (as the controller starts a server), else from
TQPORT, else "--port 0" (then the chosen port is printed on standard output).
Every message it receives, every signal and its exit are appended as JSON
lines to the file named by STANDIN_LOG.

Commands of a client ("user-<name>" messages):
  discover  answered with the "Unknown command." message of an older server
  info      a few lines of output
  admin     "stop": output, release, then the process exits once the client
            has closed; "checkpoint"/"journal": output and release
  script    sends the messages of one script of the JSON file STANDIN_SCRIPT (a
            list of scripts, each a list of objects of variables; the first
            argument picks one, default 0), then release; "@SELF@" in a value
            stands for the stand-in's own address, 127.0.0.1:PORT. A variable named
            "NAME:hex" is sent as NAME with the bytes of its hex value, one
            named "hex:HEX" under the name of those bytes. These
            pseudo functions act instead of being sent:
              "!close"     closes the connection at once (a transfer cut short)
              "!reset"     resets the connection (SO_LINGER 0) right after what
                           was sent: the server's end leaves the kernel's
                           tables while the client still holds the messages
              "!sendfile"  delivers the local file "file" as client path "path"
                           under "handle": client-OpenFile (with the other
                           variables of the object), client-WriteFile pieces of
                           "piece" bytes (default 65536), client-CloseFile commit
              "!sendtree"  the same for every file below the local directory
                           "dir", each as "root" + its relative path
              "!flood"     "bytes" bytes of output (rounded down to whole pieces):
                           client-OutputInfo messages of "piece" bytes of the
                           letter x (default 65536)
              "!sleep"     waits "seconds" (a server slow to go on)
STANDIN_DISCOVER: how "discover" is answered: "unknown" (default, as above),
"stripped" (the same message as a server of another build numbers and writes
it: another code, the literal markers stripped), "release" (a server that
knows the command and has nothing to say).
STANDIN_PREBUILD: when set, the messages of every "!sendtree" of the script are
built before the port is printed, so that a timed run pays only for sending them
(the trees must not change while the server runs).
STANDIN_MODE: "serve" (default); "refuse" (every admin command fails with an
error); "silent" (accepts connections and never reads or answers); "linger"
("admin stop" is answered as done, and the process goes on); "pause" (as
linger, but once the client has closed the process stops itself with
SIGSTOP); "drip" (admin
commands are answered with a line of output every 1.5 s, without end);
"script" (info and admin commands are answered with script 0, "transmit" with
script 1, and every connection is served on a thread of its own, so that the
workers of a parallel transfer are served beside the request).
Every run records a "launch" (its arguments and uid) before it binds its port,
so that a run that cannot have the port is seen too.
Started with -jc or -jj it is the server program's own checkpoint or journal
run, with -cshow its own settings run: it records its arguments and its
terminal (see terminal_probe) and exits with STANDIN_FALLBACK_STATUS (0).
"""
import fcntl
import json
import os
import signal
import socket
import struct
import sys
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, '..', 'rpc')]
from peer import Connection, frame, variables  # noqa: E402

LOG = os.environ.get('STANDIN_LOG')
MODE = os.environ.get('STANDIN_MODE', 'serve')
SELF = ''


LOG_LOCK = threading.Lock()


def log(record):
    record['pid'] = os.getpid()
    if LOG:
        with LOG_LOCK, open(LOG, 'a') as f:
            f.write(json.dumps(record) + '\n')


def terminal_probe():
    """What a program run as the owner can do with a terminal: its controlling
    terminal (the tty field of /proc/self/stat), whether /dev/tty opens, which
    standard streams are a terminal, and whether pushing a command into the terminal's input (TIOCSTI) works on it
    or on a standard stream."""
    with open('/proc/self/stat') as f:
        tty_nr = int(f.read().rsplit(')', 1)[1].split()[4])
    opened, injected = False, False
    targets = [0, 1, 2]
    try:
        targets.append(os.open('/dev/tty', os.O_RDWR | os.O_NOCTTY))
        opened = True
    except OSError:
        pass
    for fd in targets:
        try:
            for byte in b'echo INJECTED\n':
                fcntl.ioctl(fd, termios.TIOCSTI, bytes([byte]))
            injected = True
        except OSError:
            pass
    std_tty = [fd for fd in (0, 1, 2) if os.isatty(fd)]
    return {'tty_nr': tty_nr, 'dev_tty': opened, 'injected': injected, 'std_tty': std_tty}


def text(value):
    return value.decode('utf-8', 'replace')


def peer_uid(sock):
    """The user owning the peer's end of this connection, from the kernel's tables of sockets.
    Both ports must match: a closed connection that once used the peer's port lingers in the
    table under root until it times out."""
    peer_port = sock.getpeername()[1]
    own_port = sock.getsockname()[1]
    for table in ('/proc/net/tcp', '/proc/net/tcp6'):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for line in rows:
            fields = line.split()
            local_port = int(fields[1].rsplit(':', 1)[1], 16)
            remote_port = int(fields[2].rsplit(':', 1)[1], 16)
            if local_port == peer_port and remote_port == own_port and fields[3] == '01':
                return int(fields[7])
    return -1


def message_error(severity, generic, text_, subsystem=0, code=19):
    """An error in dictionary form: code0 (severity, argument count 0, generic,
    subsystem, sub-code packed into one number) and fmt0."""
    code = (severity << 28) | (generic << 16) | (subsystem << 10) | code
    return [('code0', str(code)), ('fmt0', text_), ('func', 'client-Message')]


UNKNOWN = "Unknown command.  Try '%'tq help'%' for info."
DISCOVER = os.environ.get('STANDIN_DISCOVER', 'unknown')


class Closed(Exception):
    """The script closed the connection."""


def script_pairs(message):
    pairs = []
    for n, v in message.items():
        if n == 'func':
            continue
        raw = n.endswith(':hex')
        if raw:
            n = n[:-4]
        name = bytes.fromhex(n[4:]) if n.startswith('hex:') else n
        pairs.append((name, bytes.fromhex(v) if raw else v.replace('@SELF@', SELF)))
    return pairs + [('func', message['func'])]


def file_frames(local, path, handle, extra, piece):
    """The framed messages that deliver one local file, as a generator."""
    opening = [(n, v) for n, v in extra.items()]
    yield frame(variables([('path', path), ('handle', handle)] + opening + [('func', 'client-OpenFile')]))
    with open(local, 'rb') as f:
        while True:
            data = f.read(piece)
            if not data:
                break
            yield frame(variables([('handle', handle), ('data', data), ('func', 'client-WriteFile')]))
    yield frame(variables([('handle', handle), ('commit', ''), ('func', 'client-CloseFile')]))


PREBUILT = {}


def tree_frames(message, extra, piece):
    """The framed messages of a "!sendtree", joined; built once under STANDIN_PREBUILD."""
    key = json.dumps(message, sort_keys=True)
    if key in PREBUILT:
        return PREBUILT[key]
    out = []
    for top, dirs, files in os.walk(message['dir']):
        dirs.sort()
        for name in sorted(files):
            local = os.path.join(top, name)
            rel = os.path.relpath(local, message['dir'])
            out.extend(file_frames(local, message['root'] + '/' + rel, 'h', extra, piece))
    return b''.join(out)


def prebuild():
    with open(os.environ['STANDIN_SCRIPT']) as f:
        scripts = json.load(f)
    for script in scripts:
        for message in script:
            if message['func'] == '!sendtree':
                PREBUILT[json.dumps(message, sort_keys=True)] = tree_frames(
                    message, message_extra(message), int(message.get('piece', 65536)))


def message_extra(message):
    return {n: v for n, v in message.items()
            if n not in ('func', 'file', 'path', 'handle', 'piece', 'dir', 'root')}


class Session:
    def __init__(self, sock):
        self.sock = sock
        self.conn = Connection(sock)
        self.protocol_sent = False
        self.stop_after = False
        self.pause_after = False

    def send(self, pairs):
        self.conn.send_message(pairs)

    def info(self, data, level='0'):
        self.send([('data', data), ('level', level), ('func', 'client-OutputInfo')])

    def release(self):
        self.send([('func', 'release')])

    def command(self, name, variables, args):
        if not self.protocol_sent:
            self.send([('server2', '46'), ('security', '0'), ('func', 'protocol')])
            self.protocol_sent = True
        if MODE == 'script' and name in ('info', 'admin'):
            name, args = 'script', []
        elif MODE == 'script' and name == 'transmit':
            name, args = 'script', ['1']
        if name == 'discover':
            if DISCOVER == 'stripped':
                self.send(message_error(3, 1, UNKNOWN.replace("%'", '').replace("'%", ''), 5, 300))
            elif DISCOVER != 'release':
                self.send(message_error(3, 1, UNKNOWN))
        elif name == 'info':
            self.info('User name: ' + text(variables.get('user', b'')))
            self.info('Client name: ' + text(variables.get('client', b'')))
            self.info('Server version: stand-in')
        elif name == 'admin':
            self.admin(args)
        elif name == 'script':
            with open(os.environ['STANDIN_SCRIPT']) as f:
                scripts = json.load(f)
            for message in scripts[int(args[0]) if args else 0]:
                self.script_message(message)
        else:
            self.send(message_error(3, 1, UNKNOWN))
        self.release()

    def script_message(self, message):
        func = message['func']
        extra = message_extra(message)
        piece = int(message.get('piece', 65536))
        if func == '!close':
            self.sock.shutdown(socket.SHUT_RDWR)
            self.sock.close()
            raise Closed()
        if func == '!reset':
            # Nothing sent may wait behind Nagle's rule: a reset drops what was not sent yet.
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            self.sock.close()
            raise Closed()
        if func == '!sendfile':
            for data in file_frames(message['file'], message['path'], message.get('handle', 'h'), extra, piece):
                self.conn.send_raw(data)
        elif func == '!flood':
            one = frame(variables([('data', b'x' * piece), ('level', '0'), ('func', 'client-OutputInfo')]))
            for _ in range(int(message['bytes']) // piece):
                self.conn.send_raw(one)
        elif func == '!sleep':
            time.sleep(float(message['seconds']))
        elif func == '!sendtree':
            # Built whole first: the client, not this script, should set the pace.
            self.conn.send_raw(tree_frames(message, extra, piece))
        else:
            self.send(script_pairs(message))

    def admin(self, args):
        if MODE == 'refuse':
            self.send(message_error(3, 6, "You don't have permission for this operation."))
            return
        if MODE == 'drip':
            while True:
                self.info('Still working.')
                time.sleep(1.5)
        if args[:1] == ['stop']:
            self.info('Server stopped.')
            self.stop_after = MODE not in ('linger', 'pause')
            self.pause_after = MODE == 'pause'
        else:
            self.info('Admin %s done.' % ' '.join(args))

    def serve(self):
        while True:
            try:
                pairs = self.conn.read_message()
            except (ValueError, OSError):
                pairs = None
            if pairs is None:
                break
            variables = {}
            args = []
            for n, v in pairs:
                if n == '':
                    args.append(text(v))
                else:
                    variables[n] = v
            func = text(variables.get('func', b''))
            shown = {n: text(v) if len(v) <= 256 else '<%d bytes>' % len(v)
                     for n, v in variables.items() if n != 'func'}
            record = {'event': 'message', 'func': func, 'args': args, 'vars': shown}
            if func.startswith('user-'):
                record['peer_uid'] = peer_uid(self.sock)
            log(record)
            if func.startswith('user-'):
                try:
                    self.command(func[5:], variables, args)
                except Closed:
                    log({'event': 'closed'})
                    return
            elif func == 'flush1':
                self.send([(n, v) for n, v in pairs if n not in ('func',)] + [('func', 'flush2')])
            elif func == 'release2':
                break
        self.sock.close()
        if self.pause_after:
            log({'event': 'pause'})
            os.kill(os.getpid(), signal.SIGSTOP)
        if self.stop_after:
            log({'event': 'exit', 'why': 'admin stop'})
            sys.exit(0)


def address():
    argv = sys.argv[1:]
    if '-p' in argv:
        return argv[argv.index('-p') + 1]
    if '--port' in argv:
        return argv[argv.index('--port') + 1]
    return os.environ.get('TQPORT', '0')


def port_number(text):
    """The port of an address: its number, or the TCP port of the service it names."""
    port = text.rsplit(':', 1)[-1]
    return int(port) if port.isdigit() else socket.getservbyname(port, 'tcp')


def on_signal(number, _frame):
    log({'event': 'signal', 'signal': number})
    sys.exit(0)


def fallback(argv):
    log({'event': 'fallback', 'argv': argv, 'uid': os.getuid(), 'terminal': terminal_probe()})
    sys.exit(int(os.environ.get('STANDIN_FALLBACK_STATUS', '0')))


def main():
    if '-jc' in sys.argv or '-jj' in sys.argv or '-cshow thisserver' in sys.argv:
        fallback(sys.argv[1:])
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    log({'event': 'launch', 'argv': sys.argv[1:], 'uid': os.getuid()})
    port = port_number(address())
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', port))
    listener.listen(64)
    global SELF
    SELF = '127.0.0.1:%d' % listener.getsockname()[1]
    log({'event': 'start', 'argv': sys.argv[1:], 'uid': os.getuid(), 'mode': MODE})
    if os.environ.get('STANDIN_PREBUILD') and os.environ.get('STANDIN_SCRIPT'):
        prebuild()
    if port == 0:
        print(listener.getsockname()[1], flush=True)
    held = []
    while True:
        sock, _ = listener.accept()
        if MODE == 'silent':
            held.append(sock)
            continue
        if MODE == 'script':
            threading.Thread(target=serve, args=(sock,), daemon=True).start()
        else:
            serve(sock)


def serve(sock):
    try:
        Session(sock).serve()
    except OSError:
        # A client that went away mid-answer (one killed while it was
        # dripped at) ends its session only.
        sock.close()


if __name__ == '__main__':
    main()
