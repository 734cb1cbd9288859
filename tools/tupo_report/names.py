"""Long C++ names and paths shortened where they say least, for lists that
show many; made here once, for top (a width in characters) and for the
page (which gets each name's forms as data and shows the longest that
fits its cell).

A name keeps, whatever its room, the function's own name whole (the last
component before its parameter list), then as much of its scope as fits,
nearest first. It loses, in this order, until it fits: its return type,
the template arguments nested inside other template arguments, the
remaining template arguments, the parameter lists (each becomes <…> or
(…)), its qualifiers and clone suffixes (const, [clone .isra.0]); then its
scope from the outermost component in ("…::Rotation::Apply(…)"), then the
parameter list's mark. A "#2" after a name (functions that would read
alike) always stays.

Names shown together stay distinct: a form that two names share is
replaced, in each, by one that keeps the part where they differ (and the
own name) with the rest elided.

A form is a list of edits of the whole name, (start, end, mark): the text
from start to end replaced by "" (mark 0), "…" (1) or "…::" (2); that is
how the page gets them."""

import re

ELLIPSIS = "\u2026"
MARKS = ("", ELLIPSIS, ELLIPSIS + "::")
# Characters an operator's name may be made of, after the word operator.
_OPERATOR_CHARS = set("<>=!+-*/%^&|~[]")
_NUMBER = re.compile(r" #\d+$")
# What may follow a parameter list: qualifiers and clone suffixes.
_TAIL = re.compile(r"(?:\s*(?:const|volatile|&&|&|noexcept|throw\(\)))*(?:\s*\[clone [^\]]*\])*\s*")
_OPENS = {"<": ">", "(": ")", "[": "]", "{": "}"}


def _operator_end(name, i):
    """Where the name of an operator that starts at i ("operator<", "operator()") ends, or i."""
    if not name.startswith("operator", i) or (i and (name[i - 1].isalnum() or name[i - 1] == "_")):
        return i
    j = i + len("operator")
    if j < len(name) and (name[j].isalnum() or name[j] == "_"):
        return i          # operatorX is an identifier
    while j < len(name) and name[j] == " ":
        j += 1
    if name.startswith("()", j) or name.startswith("[]", j):
        return j + 2
    k = j
    while k < len(name) and name[k] in _OPERATOR_CHARS:
        k += 1
    return k if k > j else i


# What the reading of a name's structure stops at: brackets and the word
# operator (the rest is copied over).
_TOKEN = re.compile(r"[<>()\[\]{}]|\boperator\b")
_CLOSE = {">": "<", ")": "(", "]": "[", "}": "{"}


def _scan(name, begin=0, end=None):
    """The structure of name[begin:end], skipping the characters of operator
    names: angle and paren groups as (open, close, depth among groups of
    the same kind); the top-level groups (outside every group, braces
    included) as (kind, open, close); the top-level spaces and "::"; and
    where the first top-level word operator stands (or None)."""
    end = len(name) if end is None else end
    angle, paren, top = [], [], []
    stack = []
    depth = {"<": 0, "(": 0}
    skip_to = -1
    operator_at = None
    operators = []          # the operators' own characters, not the name's
    for m in _TOKEN.finditer(name, begin, end):
        i = m.start()
        if i < skip_to:
            continue
        s = m.group()
        if s == "operator":
            if not stack and operator_at is None:
                operator_at = i
            skip_to = _operator_end(name, i)
            operators.append((i, skip_to))
        elif s in _OPENS:
            stack.append((s, i))
            if s in depth:
                depth[s] += 1
        elif s in _CLOSE:
            want = _CLOSE[s]
            if stack and stack[-1][0] == want:
                _, start = stack.pop()
                if want in depth:
                    depth[want] -= 1
                    (angle if want == "<" else paren).append((start, i, depth[want]))
                if not stack:
                    top.append((want, start, i))
    # Spaces and "::" outside every group (and outside operators' names).
    spaces, colons = [], []
    at = begin
    for lo, hi in sorted([(s, e + 1) for _, s, e in top] + operators) + [(end, end)]:
        for sep, out in ((" ", spaces), ("::", colons)):
            k = name.find(sep, at, lo)
            while k >= 0:
                out.append(k)
                k = name.find(sep, k + len(sep), lo)
        at = max(at, hi)
    spaces.sort()
    colons.sort()
    return angle, paren, top, spaces, colons, operator_at


class _Parts:
    """Where a name's parts are: return type, scope components, own name,
    parameter list, qualifiers and clone suffixes, and a "#n" kept."""

    def __init__(self, name, begin=0):
        self.name = name
        self.begin = begin          # the start of the name: what comes before it (a module!) stays
        m = _NUMBER.search(name)
        self.end = m.start() if m else len(name)     # the number's start
        self.angle, self.paren, top, spaces, colons, operator_at = _scan(name, begin, self.end)
        # The parameter list: the last top-level (...) after which only
        # qualifiers and clone suffixes follow.
        self.params = None
        for kind, s, e in reversed(top):
            if kind == "(" and s > begin and _TAIL.fullmatch(name, e + 1, self.end):
                self.params = (s, e)
                break
        head_end = self.params[0] if self.params else self.end
        self.tail = (self.params[1] + 1, self.end) if self.params and self.params[1] + 1 < self.end else None
        # The return type: up to the last top-level space before the name
        # ("operator new", "operator bool": what follows the word operator
        # is the operator's own name, spaces and all).
        self.ret = None
        last = operator_at if operator_at is not None else head_end
        before = [i for i in spaces if i < min(last, head_end)]
        start = begin
        if before and name[begin:before[-1]].strip():
            self.ret = (begin, before[-1] + 1)
            start = before[-1] + 1
        # Scope components, split at top-level "::".
        self.components = []
        s = start
        for i in colons:
            if start <= i < head_end:
                self.components.append((s, i))
                s = i + 2
        self.components.append((s, head_end))

    def forms(self):
        """The name's forms, each a list of edits, longest first, the whole
        name (no edit) first."""
        out = [[]]
        edits = []

        def add(new):
            nonlocal edits
            edits = _merge(edits, new)
            out.append(edits)
        start = self.components[0][0]
        if self.ret:
            add([(self.ret[0], self.ret[1], 0)])
        groups = [g for g in self.angle if g[0] >= start]
        nested = [(s + 1, e, 1) for s, e, d in groups if d >= 1 and e > s + 1]
        if nested:
            add(nested)
        outer = [(s + 1, e, 1) for s, e, d in groups if d == 0 and e > s + 1]
        if outer:
            add(outer)
        if self.params and self.params[1] > self.params[0] + 1:
            add([(self.params[0] + 1, self.params[1], 1)])
        if self.tail:
            add([(self.tail[0], self.tail[1], 0)])
        for s, _ in self.components[1:]:
            add([(start, s, 2)])
        if self.params:
            add([(self.params[0], self.tail[1] if self.tail else self.params[1] + 1, 0)])
        # Only the steps that changed something.
        texts, result = {}, []
        for f in out:
            t = render(self.name, f)
            if t not in texts:
                texts[t] = f
                result.append(f)
        self.texts = list(texts)
        return result

    def protected(self):
        """The spans every form keeps: the own name (without its template
        arguments) and the number."""
        s, e = self.components[-1]
        own_args = next((g for g in self.angle if s <= g[0] and g[1] < e and g[2] == 0), None)
        spans = [(s, own_args[0] if own_args else e)]
        if self.end < len(self.name):
            spans.append((self.end, len(self.name)))
        return spans


def _merge(edits, new):
    """Edits with new ones added, sorted: an edit inside another goes (the
    edits of a name's forms nest, as its brackets and scopes do)."""
    out = []
    for s, e, m in sorted(edits + new, key=lambda x: (x[0], -x[1])):
        if out and e <= out[-1][1]:
            continue
        out.append((s, e, m))
    return out


def render(text, edits):
    """text with its edits made."""
    if not edits:
        return text
    parts, at = [], 0
    for s, e, m in edits:
        parts.append(text[at:s])
        mark = MARKS[m]
        # One ellipsis where two would meet.
        if mark and parts[-1].endswith(ELLIPSIS) and mark.startswith(ELLIPSIS):
            mark = mark[1:]
        parts.append(mark)
        at = e
    rest = text[at:]
    if rest.startswith(ELLIPSIS) and "".join(parts).endswith(ELLIPSIS):
        rest = rest[1:]
    parts.append(rest)
    return "".join(parts)


_FORMS = {}


def _read(name, begin=0):
    """(forms, protected spans) of a name, read once."""
    key = (name, begin)
    found = _FORMS.get(key)
    if found is None:
        if any(c in name[begin:] for c in ":<( "):
            parts = _Parts(name, begin)
            found = (parts.forms(), parts.protected(), parts.texts)
        else:
            found = ([[]], [(begin, len(name))], [name])
        if begin:
            found = (found[0], found[1] + [(0, begin)], found[2])
        _FORMS[key] = found
    return found


def forms(name, begin=0):
    """The forms of a name as edits, longest first (the whole name first);
    what comes before begin (a module!) stays as it is."""
    return _read(name, begin)[0]


def texts(name, begin=0):
    """The forms of a name as texts."""
    return _read(name, begin)[2]


def _protected(name, begin=0):
    """The spans every form of name keeps: its own name and number (and
    what comes before begin)."""
    return _read(name, begin)[1]


def own_name(name, begin=0):
    """The function's own name in name (what every form keeps whole)."""
    s, e = _protected(name, begin)[0]
    return name[s:e]


def stages(name):
    """The name's forms as texts, longest first."""
    return [render(name, f) for f in forms(name)]


# --- names shown together ------------------------------------------------------

def _first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n


def keep_cut(text, limit, keep):
    """text in at most limit characters as edits: the spans in keep (start,
    end) stay, the room left goes to the text around them, nearest first,
    and what does not fit is elided ("…")."""
    n = len(text)
    if n <= limit:
        return []
    spans = sorted((max(0, s), min(n, e)) for s, e in keep if e > s)

    def length(spans):
        # What is kept, and an ellipsis for each gap.
        covered, gaps, at = 0, 0, 0
        for s, e in spans:
            covered += e - s
            gaps += s > at
            at = e
        return covered + gaps + (at < n)
    spans = _merged(spans)
    budget = limit - length(spans)
    while budget > 0:
        grew = False
        for k in range(len(spans)):
            for side in (1, 0):
                if budget <= 0:
                    break
                s, e = spans[k]
                if side and e < n:
                    e += 1
                elif not side and s > 0:
                    s -= 1
                else:
                    continue
                spans[k] = (s, e)
                grew = True
                if s == 0 or e == n or (k and spans[k - 1][1] >= s) or (k + 1 < len(spans) and e >= spans[k + 1][0]):
                    # An end reached or two spans met: a gap fewer.
                    spans = _merged(spans)
                    budget = limit - length(spans)
                    break
                budget -= 1
            else:
                continue
            break
        if not grew:
            break
    return _gaps(text, spans)


def _merged(spans):
    out = []
    for s, e in sorted(spans):
        if out and s <= out[-1][1]:
            out[-1] = (out[-1][0], max(e, out[-1][1]))
        else:
            out.append((s, e))
    return out


def _gaps(text, spans):
    """The edits that elide everything outside spans."""
    edits, at = [], 0
    for s, e in _merged(spans):
        if s > at:
            edits.append((at, s, 1))
        at = e
    if at < len(text):
        edits.append((at, len(text), 1))
    return edits


def distinct_forms(names, begins=None):
    """Each distinct name's forms (edits, longest first; the whole name
    first), no form's text another name's: where two would share one, each
    gets instead a cut of its whole name of that length that keeps its own
    name and the place where it differs from the others. begins: where each
    name starts after what stays (a module!), or None."""
    begin_of = dict(zip(names, begins)) if begins is not None else {}
    names = list(dict.fromkeys(names))
    form_texts = {n: texts(n, begin_of.get(n, 0)) for n in names}
    # The texts that two names share, and who shares them.
    first, shared = {}, set()
    for n, ts in form_texts.items():
        for t in ts:
            if first.setdefault(t, n) is not n:
                shared.add(t)
    owners = {t: set() for t in shared}
    for n, ts in form_texts.items():
        for t in shared.intersection(ts):
            owners[t].add(n)
    out = {}
    for n in names:
        begin = begin_of.get(n, 0)
        fs = forms(n, begin)
        if shared.isdisjoint(form_texts[n]):
            out[n] = fs
            continue
        result = [[]]     # the whole name: no other name's
        shown = {n}
        # In place of the shortest form that a few others share, a cut of
        # that length where they differ (where many share it, a cut of one
        # letter would read as alike: the longer forms tell them apart).
        few = None
        for f, t in zip(fs[1:], form_texts[n][1:]):
            if t not in shared:
                result.append(f)
                shown.add(t)
            elif len(owners[t]) <= 5:
                few = (len(result), t)
        if few is not None:
            at, t = few
            keep = min(_first_difference(n, o) for o in owners[t] if o is not n)
            cut = keep_cut(n, len(t), _protected(n, begin) + [(keep, keep + 1)])
            ct = render(n, cut)
            if ct not in shown and first.get(ct, n) is n and ct not in shared:
                first[ct] = n
                result.insert(at, cut)
        out[n] = result
    return out


def shorten(name, limit):
    """The name in at most limit characters (0: the whole name)."""
    return shorten_all([name], limit)[0]


def shorten_all(names, limit, begins=None):
    """Each name in at most limit characters, names that differ still
    reading differently where that can be done in the room. begins: where
    each name starts after what must stay (a module!), or None."""
    if not limit:
        return list(names)
    begin_of = dict(zip(names, begins)) if begins is not None else {}
    table = distinct_forms(names, begins)
    chosen = {n: _fit(n, fs, limit, begin_of.get(n, 0)) for n, fs in table.items()}
    # A cut to the room may still meet another name's: keep more of where
    # they differ.
    by_text = {}
    for n, t in chosen.items():
        by_text.setdefault(t, []).append(n)
    for group in by_text.values():
        if len(group) < 2:
            continue
        for n in group:
            keep = min(_first_difference(n, o) for o in group if o != n)
            chosen[n] = render(n, keep_cut(n, limit, _protected(n, begin_of.get(n, 0)) + [(keep, keep + 1)]))
    return [chosen[n] for n in names]


def _fit(name, fs, limit, begin=0):
    """The longest form of name that fits limit characters; else a cut
    that keeps the own name; else the own name's start."""
    for f in fs:
        t = render(name, f)
        if len(t) <= limit:
            return t
    protected = _protected(name, begin)
    t = render(name, keep_cut(name, limit, protected))
    if len(t) <= limit:
        return t
    # Not even the own name fits: its start.
    s, e = protected[0]
    return name[s:s + max(limit - 1, 0)] + ELLIPSIS if limit > 1 else name[:limit]


# --- call paths ----------------------------------------------------------------

JOINER = " > "


def elided(count):
    """The mark for frames left out of a path."""
    return f"{ELLIPSIS}({count})"


def _path_candidates(frames, forms_of):
    """A path's texts from longest to shortest: whole; then frames from
    its middle left out (marked with their count), the first and the last
    kept; then the names of those two shortened; then the first left out
    too, and the last one's name shortened."""
    n = len(frames)
    whole = [forms_of[f][0] for f in frames]
    yield JOINER.join(whole)
    if n == 1:
        for t in forms_of[frames[0]][1:]:
            yield t
        return
    for kept in range(n - 1, 1, -1):
        head = max(1, (kept - 1) // 2)
        tail = kept - head
        yield JOINER.join(whole[:head] + [elided(n - kept)] + whole[n - tail:])
    # One frame of the middle with the last: what tells paths of one outer
    # and last frame apart.
    for j in range(n - 2, 0, -1):
        yield JOINER.join([elided(j)] + whole[j:j + 1] + ([elided(n - 2 - j)] if n - 2 - j else []) + whole[-1:])
    first, last = forms_of[frames[0]], forms_of[frames[-1]]
    middle = [elided(n - 2)] if n > 2 else []
    # The outer frame first, then the last, which the row is about.
    for text in first[1:]:
        yield JOINER.join([text] + middle + [last[0]])
    for text in last[1:]:
        yield JOINER.join([first[-1]] + middle + [text])
    for text in last:
        yield JOINER.join([elided(n - 1), text])


def shorten_paths(paths, limit, begins=None):
    """Each path (a list of frame names, outermost first) as one text of at
    most limit characters (0: whole), each frame whose name is shown shown
    with its own name whole, the middle of the path left out first; paths
    that differ read apart where that fits the room. begins: where each
    frame name starts after what stays (its module!), or None."""
    if not limit:
        return [JOINER.join(p) for p in paths]
    names = sorted({f for p in paths for f in p})
    begin_of = begins or {}
    # Each frame's own forms: the paths, not their frames, are to read
    # apart (a path that would read as another's takes a longer text).
    forms_of = {f: [render(f, e) for e in forms(f, begin_of.get(f, 0))] for f in names}
    keys = list(dict.fromkeys(tuple(p) for p in paths))
    fitting = {}
    owners = {}
    for key in keys:
        texts = [text for text in _path_candidates(key, forms_of) if len(text) <= limit]
        fitting[key] = texts
        for text in set(texts):
            owners.setdefault(text, set()).add(key)
    shown = {}
    for key in keys:
        texts = fitting[key]
        text = next((x for x in texts if owners[x] == {key}), None)
        if text is None and texts:
            # Every text that fits is another path's too: the whole path cut
            # to the room, keeping its last frame and where it differs.
            whole = JOINER.join(key)
            others = set().union(*(owners[x] for x in texts)) - {key}
            keep = min(_first_difference(whole, JOINER.join(o)) for o in others)
            last = max(len(whole) - len(key[-1]) - len(JOINER), 0)
            text = render(whole, keep_cut(whole, limit, [(last, len(whole)), (keep, keep + 1)]))
            if len(text) > limit:
                text = texts[0]
        if text is None:
            # Not even the last frame's shortest name fits.
            last = key[-1]
            text = _fit(last, forms(last, begin_of.get(last, 0)), limit, begin_of.get(last, 0))
        shown[key] = text
    return [shown[tuple(p)] for p in paths]


# --- paths ---------------------------------------------------------------------

def path_forms(text):
    """Forms of a source place (module!C:\\dir\\dir\\file.cpp:12): the
    directories elided from the outermost in, keeping the drive or first
    component, then that too; the file and line always stay."""
    cut = max(text.rfind("\\"), text.rfind("/"))
    if cut < 0:
        return [[]]
    start = text.find("!") + 1
    seps = [i for i in range(start, cut + 1) if text[i] in "\\/"]
    if len(seps) < 2:
        return [[]]
    out = [[]]
    first = seps[0] + 1
    for s in seps[1:]:
        out.append([(first, s, 1)])
    out.append([(start, cut, 1)])
    return out


def shorten_path(text, limit):
    """A source place in at most limit characters (0: whole): the longest
    of its forms that fits, else its end."""
    if not limit or len(text) <= limit:
        return text
    for f in path_forms(text):
        shown = render(text, f)
        if len(shown) <= limit:
            return shown
    return ELLIPSIS + text[len(text) - limit + 1:] if limit > 1 else text[-limit:]
