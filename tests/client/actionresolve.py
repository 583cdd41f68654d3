#!/usr/bin/env python3
"""The "client-ActionResolve" message of a stand-in script, every text of the
dialogue as one message in the binary wire form (form 2):

  int32 severity; when not 0: int32 generic, int32 count, then per message
  int32 code, counted format, a zero byte; then the variables as counted name
  and counted value. Integers are 32-bit little-endian; a counted string is its
  int32 length and its bytes. A pending argument is the variable
  "errorMarshall2WalkOffset": the offset of the next placeholder to fill in the
  newest format.

  actionresolve.py [preview]

prints the message as a JSON object for tests/client/standin_server.py.
"""
import json
import struct
import sys

INFO = 1


def counted(b):
    return struct.pack('<I', len(b)) + b


def form2(fmt, pending=False, variables=()):
    fmt = fmt.encode()
    code = (INFO << 28) | (6 << 10) | 500
    out = struct.pack('<III', INFO, 0, 1) + struct.pack('<I', code) + counted(fmt) + b'\0'
    for name, value in variables:
        out += counted(name.encode()) + counted(value.encode())
    if pending:
        offset = fmt.index(b'%')
        out += counted(b'errorMarshall2WalkOffset') + counted(str(offset).encode())
    return out.hex()


def message(preview):
    m = {
        'func': 'client-ActionResolve',
        'rAutoResult': 'rOptTheirs',
        'rActionType:hex': form2('filetype change'),
        'rPromptType:hex': form2('Resolving %type%', pending=True),
        'rActionTheirs:hex': form2('%prompt%: text becomes binary', pending=True),
        'rPromptTheirs:hex': form2('accept theirs'),
        'rActionYours:hex': form2('%prompt%: text stays text', pending=True),
        'rPromptYours:hex': form2('accept yours'),
        'rOptAuto:hex': form2('a'),
        'rOptSkip:hex': form2('s'),
        'rOptHelp:hex': form2('?'),
        'rOptTheirs:hex': form2('at'),
        'rOptYours:hex': form2('ay'),
        'rOptMerge:hex': form2('am'),
        'rUserPrompt:hex': form2('Accept(a) Skip(s) Help(?) [%suggest%]: ', pending=True),
        'rUserHelp:hex': form2('Help on %type%.', pending=True),
        'rUserError:hex': form2('Unknown answer %answer%.', pending=True),
    }
    if preview:
        m['preview'] = ''
    else:
        m['confirm'] = 'dm-ResolveOk'
        m['decline'] = 'dm-ResolveNo'
    return m


if __name__ == '__main__':
    print(json.dumps(message(sys.argv[1:] == ['preview'])))
