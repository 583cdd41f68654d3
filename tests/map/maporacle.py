"""Independent model of wildcard patterns and view maps, used by the map tests.

Reads one JSON request on standard input and writes one JSON answer.
Patterns: '*' and '%%d' match a run without '/', '...' any run; the n-th '*'
is parameter 10+n, the n-th '...' 20+n, '%%d' parameter d.  Matching is
Python's own regular expressions, whose greedy depth-first search gives the
first (greediest) assignment of the captures.
Map lines are [type, left, right], newest first; types 0 include, 1 exclude,
2 overlay, 3 dollar, 4 at, 5 and.
"""
import itertools
import json
import re
import sys

INCLUDE, EXCLUDE, OVERLAY, DOLLAR, AT, AND = range(6)


def tokens(pat):
    out, i, stars, dots = [], 0, 0, 0
    while i < len(pat):
        if pat.startswith('%%', i) and i + 2 < len(pat) and '0' <= pat[i + 2] <= '9':
            out.append(('w', int(pat[i + 2]), False))
            i += 3
        elif pat[i] == '*':
            out.append(('w', 10 + stars, False))
            stars += 1
            i += 1
        elif pat.startswith('...', i):
            out.append(('w', 20 + dots, True))
            dots += 1
            i += 3
        else:
            out.append(('l', pat[i]))
            i += 1
    return out


_cache = {}


def compiled(pat, fold):
    key = (pat, fold)
    if key not in _cache:
        toks = tokens(pat)
        rx = ''.join(('(.*)' if t[2] else '([^/]*)') if t[0] == 'w' else re.escape(t[1]) for t in toks)
        flags = re.S | (re.I | re.A if fold else 0)
        params = [t[1] for t in toks if t[0] == 'w']
        _cache[key] = (re.compile(rx, flags), params)
    return _cache[key]


def match(pat, path, fold=False):
    """The captures by parameter, or None."""
    rx, params = compiled(pat, fold)
    m = rx.fullmatch(path)
    if not m:
        return None
    return dict(zip(params, m.groups()))


def expand(pat, caps):
    return ''.join(caps.get(t[1], '') if t[0] == 'w' else t[1] for t in tokens(pat))


def naive(lines, side, path, fold=False):
    """(governing index or None, image or None, all images) by a linear scan."""
    hits = [i for i, l in enumerate(lines) if match(l[1 + side], path, fold) is not None]
    images = []
    took = False
    for i in hits:
        t = lines[i][0]
        if t == EXCLUDE:
            break
        if t != AND:
            if took:
                continue
            took = True
        images.append(expand(lines[i][2 - side], match(lines[i][1 + side], path, fold)))
    if not hits:
        return None, None, images
    top = hits[0]
    k = 0
    if lines[top][0] == AND:
        while k < len(hits) and lines[hits[k]][0] == AND:
            k += 1
    if k == len(hits):
        win = top
    elif lines[hits[k]][0] == EXCLUDE:
        win = None if lines[top][0] == EXCLUDE else top
    else:
        win = hits[k]
    if win is None or lines[win][0] == EXCLUDE:
        return None, None, images
    l = lines[win]
    return win, expand(l[2 - side], match(l[1 + side], path, fold)), images


def universe(alphabet, longest):
    for n in range(longest + 1):
        for t in itertools.product(alphabet, repeat=n):
            yield ''.join(t)


def translate(lines, side, path):
    return naive(lines, side, path)[1]


def disambiguated(lines, side, path):
    """What a view means once newer lines hide what they decide: a line maps
    a path unless a newer exclude/include/@ line holds the path on the left,
    or a newer such line or and-line holds the image on the right."""
    for i, l in enumerate(lines):
        if l[0] == EXCLUDE:
            continue
        caps = match(l[1 + side], path)
        if caps is None:
            continue
        image = expand(l[2 - side], caps)
        left, right = (path, image) if side == 0 else (image, path)
        for n in lines[:i]:
            if n[0] in (OVERLAY, DOLLAR):
                continue
            if n[0] != AND and match(n[1], left) is not None:
                return None
            if match(n[2], right) is not None:
                return None
        return image
    return None


def main():
    req = json.load(sys.stdin)
    mode = req['mode']
    if mode == 'match':
        out = []
        for c in req['cases']:
            caps = match(c['pattern'], c['path'], c['fold'])
            if caps is None:
                out.append(None)
            else:
                order = [t[1] for t in tokens(c['pattern']) if t[0] == 'w']
                out.append({'caps': [caps[p] for p in order], 'expand': expand(c['other'], caps)})
    elif mode == 'covers':
        paths = list(universe(req['alphabet'], req['longest']))
        out = []
        for a, b in req['pairs']:
            out.append(all(match(a, p) is not None for p in paths if match(b, p) is not None))
    elif mode == 'map':
        out = []
        for m in req['maps']:
            answers = []
            for q in m['queries']:
                win, image, images = naive(m['lines'], q[0], q[1], req['fold'])
                answers.append({'check': win, 'translate': image, 'all': images})
            out.append(answers)
    elif mode == 'join':
        paths = list(universe(req['alphabet'], req['longest']))
        out = []
        for c in req['cases']:
            both = {p for p in paths if match(c['p1'], p) is not None and match(c['p2'], p) is not None}
            joined = {p for p in paths if any(match(j, p) is not None for j in c['joined'])}
            out.append(sorted(both ^ joined))
    elif mode == 'disambiguate':
        paths = list(universe(req['alphabet'], req['longest']))
        out = [[[disambiguated(v, side, p) for p in paths] for side in (0, 1)] for v in req['views']]
    elif mode == 'compose':
        paths = list(universe(req['alphabet'], req['longest']))
        out = []
        for pair in req['pairs']:
            images = []
            for p in paths:
                mid = translate(pair['first'], 0, p)
                images.append(None if mid is None else translate(pair['second'], 0, mid))
            out.append(images)
    elif mode == 'universe':
        out = list(universe(req['alphabet'], req['longest']))
    json.dump(out, sys.stdout)


main()
