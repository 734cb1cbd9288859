"""Long C++ names shortened where they say least, for lists that show many.

A name longer than its room loses, in this order, until it fits: the
template arguments nested inside other template arguments, the remaining
template arguments, the parameter lists (each becomes <…> or (…)); then the
middle of what is left (its start and the function's own name at its end
stay). Names shown together stay distinct: where two shortened names
would read alike, they keep more of what sets them apart.

The page's script (page/page.js, shortName) does the same; keep the two alike.
"""

ELLIPSIS = "\u2026"
# Characters an operator's name may be made of, after the word operator.
_OPERATOR_CHARS = set("<>=!+-*/%^&|~[]")


def _groups(name):
    """The bracket groups of a name: (open index, close index, depth among
    groups of the same kind) for <...> and for (...), skipping the
    characters of an operator's name (operator<, operator()...)."""
    angle, paren = [], []
    stack = []
    i, n = 0, len(name)
    while i < n:
        c = name[i]
        if c == "o" and name.startswith("operator", i) and (i == 0 or not (name[i - 1].isalnum() or name[i - 1] == "_")):
            j = i + len("operator")
            while j < n and name[j] == " ":
                j += 1
            k = j
            # operator() and operator[] are two characters; other symbol
            # operators run while their characters do.
            if name.startswith("()", j) or name.startswith("[]", j):
                k = j + 2
            else:
                while k < n and name[k] in _OPERATOR_CHARS:
                    k += 1
            if k > j:
                i = k
                continue
        if c in "<(":
            stack.append((c, i))
        elif c in ">)":
            want = "<" if c == ">" else "("
            if stack and stack[-1][0] == want:
                _, start = stack.pop()
                depth = sum(1 for s, _ in stack if s == want)
                (angle if want == "<" else paren).append((start, i, depth))
        i += 1
    return angle, paren


def _collapse(name, groups):
    """name with the insides of the given groups (not nested in one
    another's kept parts) replaced by an ellipsis."""
    spans = sorted((s, e) for s, e, _ in groups if e > s + 1)
    out, at = [], 0
    for s, e in spans:
        if s < at:
            continue  # inside a span already collapsed
        if name[s + 1:e] == ELLIPSIS or name.startswith("(anonymous", s):
            continue
        out.append(name[at:s + 1])
        out.append(ELLIPSIS)
        at = e
    out.append(name[at:])
    return "".join(out)


def stages(name):
    """The name after each step that makes it shorter: nested template
    arguments, all template arguments, parameter lists."""
    out = [name]
    angle, _ = _groups(name)
    nested = [g for g in angle if g[2] >= 1]
    if nested:
        out.append(_collapse(name, nested))
    current = out[-1]
    angle, _ = _groups(current)
    if angle:
        out.append(_collapse(current, angle))
    current = out[-1]
    _, paren = _groups(current)
    if paren:
        out.append(_collapse(current, paren))
    # Only the steps that changed something.
    result = [out[0]]
    for s in out[1:]:
        if s != result[-1]:
            result.append(s)
    return result


def cut_middle(text, limit, keep=None):
    """text cut to limit characters by taking out its middle; keep, an
    index into text, stays in what is shown."""
    if len(text) <= limit:
        return text
    if limit < 3:
        return text[:limit]
    room = limit - 1
    head = room * 2 // 5
    tail = room - head
    if keep is not None and head <= keep < len(text) - tail:
        # Show the start, a window around keep and the end.
        if limit >= 9:
            room = limit - 2
            head = max(1, room // 5)
            tail = max(1, room * 2 // 5)
            window = room - head - tail
            start = max(head, min(keep - window // 2, len(text) - tail - window))
            return _join(text[:head], text[start:start + window], text[len(text) - tail:])
    return _join(text[:head], text[len(text) - tail:])


def _join(*pieces):
    """Pieces of a name with an ellipsis between each two; where a piece
    ends or begins with one already, one is enough."""
    out = pieces[0]
    for p in pieces[1:]:
        out = out + p if out.endswith(ELLIPSIS) or p.startswith(ELLIPSIS) else out + ELLIPSIS + p
    return out


def shorten(name, limit):
    """The name in at most limit characters (0: the whole name)."""
    if not limit or len(name) <= limit:
        return name
    return _fit(stages(name), limit)[1]


def _fit(forms, limit):
    """(index, text): the first of a name's stages that fits, else the last
    one cut in the middle."""
    for i, s in enumerate(forms):
        if len(s) <= limit:
            return i, s
    return len(forms) - 1, cut_middle(forms[-1], limit)


def _first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n


def shorten_all(names, limit):
    """Each name in at most limit characters, names that differ still
    reading differently where that can be done in the room."""
    if not limit:
        return list(names)
    forms = {full: stages(full) for full in set(names)}
    chosen = {}
    level = {}
    for full, st in forms.items():
        level[full], chosen[full] = _fit(st, limit)
    for _ in range(8):
        by_text = {}
        for full, text in chosen.items():
            by_text.setdefault(text, []).append(full)
        clashes = [group for group in by_text.values() if len(group) > 1]
        if not clashes:
            break
        for group in clashes:
            for full in group:
                others = [o for o in group if o != full]
                if level[full] > 0:
                    # Keep more: one step less shortened, cut to the room.
                    level[full] -= 1
                    s = forms[full][level[full]]
                    chosen[full] = s if len(s) <= limit else cut_middle(s, limit)
                else:
                    keep = min(_first_difference(full, o) for o in others)
                    chosen[full] = cut_middle(full, limit, keep)
    return [chosen[n] for n in names]
