"""Call-tree files: folded stacks, the hottest paths, and the exact time of
every caller-to-callee arc.

A tree file holds one calling-context tree per thread: a node per distinct
path of calls from the thread's outermost call, depth first, with the
node's calls, self and inclusive ticks. A path's time is exact; so is an
arc's: the time a function spent when called from a given caller is the
inclusive time of its nodes under that caller, leaving out nodes inside an
outer call of the same function (their time is in that outer call)."""

from . import fmt
from .errors import ReportError, check_thread
from .names import elided, shorten_paths


class TreeTiming:
    """Ticks to microseconds where the file has gMicroSecsPerTick, or where
    the header given for it (a report's of the same capture) has."""

    def __init__(self, tree, header=None):
        header = tree.header if tree.header is not None else header
        self.us_per_tick = header.us_per_tick if header is not None else None
        self.unit = "us" if self.us_per_tick is not None else "ticks"

    def of(self, ticks):
        return ticks * self.us_per_tick if self.us_per_tick is not None else float(ticks)


def label(name):
    return f"{name.module}!{name.text}" if name.module else name.text


def _threads(tree, thread):
    check_thread(thread, [t.thread_id for t in tree.threads], "tree", tree.path)
    return tree.threads if thread is None else [t for t in tree.threads if t.thread_id == thread]


def labels(tree):
    """A label per function of the file, with #2, #3 where two functions
    share their cells (possible only with an Address column)."""
    out, seen = [], {}
    for name in tree.functions:
        text = label(name)
        n = seen.get(text, 0) + 1
        seen[text] = n
        out.append(text if n == 1 else f"{text} #{n}")
    return out


def paths(tree, thread=None):
    """The paths of the threads in view, threads merged: path (a tuple of
    function indices, outermost first) -> [calls, self ticks, hier ticks]."""
    merged = {}
    for t in _threads(tree, thread):
        stack = []
        for d, f, c, s, h in zip(t.depth, t.func, t.calls, t.self_ticks, t.hier_ticks):
            del stack[d - 1:]
            stack.append(f)
            key = tuple(stack)
            entry = merged.get(key)
            if entry is None:
                merged[key] = [c, s, h]
            else:
                entry[0] += c
                entry[1] += s
                entry[2] += h
    return merged


def folded(tree, value="self", thread=None):
    """Folded stacks, one line per path with a non-zero value:
    frame;frame;frame VALUE, names as module!function, self time in whole
    microseconds (or calls)."""
    timing = TreeTiming(tree)
    if value == "self" and timing.us_per_tick is None:
        raise ReportError(tree.path, "the file has no header (it was written without FMT_HEADER), so no "
                                     "gMicroSecsPerTick to give self time in microseconds; --value calls works")
    # A frame name may not hold the separator.
    names = [text.replace(";", ":") for text in labels(tree)]
    out = []
    for path, (calls, self_ticks, _) in paths(tree, thread).items():
        v = calls if value == "calls" else int(round(timing.of(self_ticks)))
        if v:
            out.append(";".join(names[f] for f in path) + f" {v}")
    return "\n".join(out) + ("\n" if out else "")


def top_paths(tree, count=20, by=None, thread=None, width=100):
    """The hottest paths, threads merged unless one is asked for."""
    timing = TreeTiming(tree)
    threads = _threads(tree, thread)
    merged = paths(tree, thread)
    by = by or "self"
    index = {"count": 0, "self": 1, "hier": 2}[by]
    ranked = sorted(merged.items(), key=lambda kv: (-kv[1][index], -kv[1][0], kv[0]))
    shown = ranked[:count] if count > 0 else ranked
    total_self = sum(sum(t.self_ticks) for t in threads)
    unit = "ms" if timing.unit == "us" else "ticks"

    def amount(ticks):
        return f"{timing.of(ticks) / 1000:.2f}" if timing.unit == "us" else str(ticks)
    out = [f"{tree.path}: call-tree file"]
    nodes = sum(len(t.depth) for t in threads)
    scope = "all threads" if thread is None else f"thread {thread}"
    out.append(f"{fmt.plural(len(threads), 'thread')} with a tree, {fmt.plural(nodes, 'node')}; "
               f"self time in the trees {amount(total_self)} {unit}"
               + ("" if timing.unit == "us" else " (no header: no gMicroSecsPerTick)") + ".")
    for t in threads:
        if t.limit_calls:
            out.append(f"Note: thread {t.thread_id}'s tree reached its node limit: {t.limit_calls} calls "
                       "were booked to a shorter path.")
    out.append("")
    order = {"self": "self time", "hier": "inclusive time", "count": "calls"}[by]
    out.append(f"Paths of {scope} by {order} ({len(shown)} of {len(merged)}):")
    names = labels(tree)
    begins = {text: len(name.module) + 1 for text, name in zip(names, tree.functions) if name.module}
    texts = shorten_paths([[names[f] for f in path] for path, _ in shown], width, begins)
    rows = []
    for (path, (calls, self_ticks, hier)), text in zip(shown, texts):
        share = 100.0 * self_ticks / total_self if total_self else None
        rows.append([str(calls), amount(self_ticks), fmt.percent(share), amount(hier), str(len(path)), text])
    out += ["  " + line for line in fmt.table(["Calls", f"Self {unit}", "Self %", f"Incl {unit}", "Depth",
                                               "Path (outermost first)"], rows)]
    if any(elided("")[:-1] in text for text in texts):
        out.append(f"{elided('n')}: n calls of the path left out, to fit -w {width}.")
    return "\n".join(out) + "\n"


def extra(f):
    """The id standing for tree function f where the report has no row for
    it (below -2, one per function, so that paths keep them apart)."""
    return -3 - f


def extra_function(fid):
    """The tree function an id below -2 stands for: extra's inverse."""
    return -3 - fid


def placing(tree, add):
    """A function from the ids match_functions gives to places in a list
    that holds the report's functions at their ids: a report's id stays;
    the tree's function an extra id stands for is added, by add(its Name)
    (which gives its place), when first asked for."""
    placed = {}

    def place(fid):
        if fid >= 0:
            return fid
        f = extra_function(fid)
        at = placed.get(f)
        if at is None:
            at = placed[f] = add(tree.functions[f])
        return at
    return place


def match_functions(tree, profile):
    """For each thread of the tree, the report's function id of each of the
    tree's functions, or extra(f) where the report has no row that is
    surely it (cells that two rows share). Matched as the report's
    functions are: by address where both files have one, else by the name
    cells; in the thread's own table, and for a thread without a table
    (the report leaves out threads whose calls never nested) over all
    tables, where only one function has the key."""
    report = profile.report
    by_address = tree.layout is not None and tree.layout.address and report.layout is not None \
        and report.layout.address
    # key -> function id, per table in view (None for one out of view) and
    # over all of them; None where two functions have the key.
    tables, everywhere = {}, {}
    for ti, table in enumerate(report.threads):
        ids = profile.row_functions[ti]
        if ids is None:
            tables[table.thread_id] = None
            continue
        keys = table.address_cells if by_address else zip(table.function_cells, table.module_cells)
        own = tables[table.thread_id] = {}
        for key, fid in zip(keys, ids):
            own[key] = None if key in own else fid
            everywhere[key] = fid if everywhere.get(key, fid) == fid else None
    result = {}
    for t in tree.threads:
        mapping = [extra(f) for f in range(len(tree.functions))]
        keys = tables.get(t.thread_id, everywhere)
        if keys is not None:
            for f in set(t.func):
                name = tree.functions[f]
                key = f"{name.address:016X}" if by_address and name.address is not None else (name.text, name.cell)
                fid = keys.get(key)
                if fid is not None:
                    mapping[f] = fid
        result[t.thread_id] = mapping
    return result


def exact_arcs(thread_tree, mapping):
    """(caller id, callee id) -> [calls, inclusive ticks, calls made inside
    an outer call of the callee] of one thread's tree, in the report's
    function ids (extra(f) for a function the report has no row for; -2 for
    the thread's start, the caller of its outermost calls). A call inside
    an outer call of its function adds no time: that is in the outer one."""
    arcs = {}
    stack = []          # function ids on the path
    on_path = {}
    for d, f, c, h in zip(thread_tree.depth, thread_tree.func, thread_tree.calls, thread_tree.hier_ticks):
        while len(stack) >= d:
            gone = stack.pop()
            on_path[gone] -= 1
        fid = mapping[f]
        caller = stack[-1] if stack else -2
        arc = arcs.get((caller, fid))
        if arc is None:
            arc = arcs[(caller, fid)] = [0, 0, 0]
        arc[0] += c
        if on_path.get(fid):
            arc[2] += c
        else:
            arc[1] += h
        stack.append(fid)
        on_path[fid] = on_path.get(fid, 0) + 1
    return arcs
