"""callgrind: the call-attributed report in the format KCachegrind and
QCachegrind read (and callgrind_annotate).

Two events: Time, a function's self time in microseconds, and Calls, the
number of its calls. Call arcs come from the call-site rows, with their
counts. The format wants an inclusive cost per arc, which the report does
not hold: each function's inclusive time is split over its callers in
proportion to their call counts, as gprof's call graph does, within each
thread (where a function's inclusive time and its call sites belong
together), and the arcs then summed over threads. Calls from inside a
recursion (from the function itself, or from a caller that it reaches in
turn) get no share: their time is inside the outer call already, and gprof
leaves such calls within a cycle out of its propagation too.
"""

from .errors import UsageError
from .profile import Profile, caller_key, function_key

_HEADER = """\
# callgrind format
# Written by tupo-report from a tupo call-attributed report.
# Events: Time is self time in microseconds ({time_source}); Calls is the
# number of calls of the function.
# Call arcs are the report's call-site rows with their counts. The report
# holds no inclusive cost per arc: each function's inclusive time is split
# over its callers in proportion to their call counts, as gprof's call
# graph does (within each thread, then summed): an estimate wherever a
# function's callers differ in how long their calls take. Calls from inside
# a recursion (a caller the function itself reaches) get no share, as gprof
# does within a cycle. The Calls event is not carried along the arcs.
"""


class _Names:
    """callgrind's name compression: "(id) name" the first time, "(id)" after."""

    def __init__(self):
        self.ids = {}

    def __call__(self, text):
        if text in self.ids:
            return f"({self.ids[text]})"
        self.ids[text] = len(self.ids) + 1
        return f"({self.ids[text]}) {text}"


def _clean(text):
    # One name per line; the report's names hold no line ends, but keep the
    # format intact whatever comes.
    return text.replace("\n", " ").replace("\r", " ") or "???"


def _components(edges):
    """Strongly connected components of a call graph (caller -> callees),
    as a component number per function; iterative Tarjan."""
    index, low, on_stack, stack, component = {}, {}, set(), [], {}
    counter = 0
    nodes = set(edges) | {c for callees in edges.values() for c in callees}
    for root in nodes:
        if root in index:
            continue
        work = [(root, iter(edges.get(root, ())))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(edges.get(child, ()))))
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component[member] = index[node]
                        if member == node:
                            break
    return component


def export(report, thread=None):
    if thread is not None and thread not in {t.thread_id for t in report.threads}:
        raise UsageError(f"no table for thread {thread} in {report.path}")
    profile = Profile(report, thread)
    timing = profile.timing
    if timing.unit == "us":
        time_source = ("ticks times gMicroSecsPerTick" if timing.precise
                       else "the report's whole milliseconds")
        to_us = lambda v: int(round(v)) if v is not None else 0  # noqa: E731
    else:
        # Ticks without a factor, or only percentages: no microseconds.
        time_source = "not in the report: 0"
        to_us = lambda v: 0  # noqa: E731

    functions = profile.functions
    # Every caller named by a call site gets an entry, instrumented or not,
    # since its arcs are written under it.
    entries = {}   # key -> (name, module, file, line)
    for f in functions.values():
        p = f.position
        entries[f.key] = (f.name, f.module, p.file if p else "", p.line if p and p.line else 0)
    # The split is made within each thread, where a function's inclusive
    # time and its call sites belong together, and the arcs then summed.
    arcs = {}      # (caller, callee, call line) -> [count, inclusive us]
    for table in report.threads:
        if thread is not None and table.thread_id != thread:
            continue
        edges = {}
        for row in table.functions:
            for call in row.callers:
                edges.setdefault(caller_key(call.caller), set()).add(function_key(row.name))
        component = _components(edges)
        for row in table.functions:
            callee = function_key(row.name)
            hier = timing.hier_of(row) if timing.unit == "us" else None
            # A caller that the function reaches itself calls it from
            # inside a recursion: that time is in the outer call already.
            outside = [c for c in row.callers if component.get(caller_key(c.caller)) != component.get(callee)]
            if not outside:
                outside = [c for c in row.callers if caller_key(c.caller) != callee]
            outer = sum(c.count for c in outside)
            for call in row.callers:
                ck = caller_key(call.caller)
                p = call.caller.position
                if ck not in entries:
                    entries[ck] = (ck[0], ck[1], p.file if p else "", 0)
                arc = arcs.setdefault((ck, callee, p.line if p and p.line else 0), [0, 0.0])
                arc[0] += call.count
                if hier is not None and outer and any(call is c for c in outside):
                    arc[1] += hier * call.count / outer
    by_caller = {}
    for (ck, callee, line), (count, inclusive) in arcs.items():
        by_caller.setdefault(ck, []).append((callee, count, line, int(round(inclusive))))

    totals = (sum(to_us(f.self) for f in functions.values()), sum(f.calls for f in functions.values()))
    out = [_HEADER.format(time_source=time_source).rstrip("\n")]
    out += ["version: 1", "creator: tupo-report", f"cmd: {_clean(report.path)}", "part: 1"]
    if thread is not None:
        out.append(f"thread: {thread}")
    # No "event:" lines with long names: callgrind_annotate rejects them.
    out += ["positions: line", "events: Time Calls", f"summary: {totals[0]} {totals[1]}", ""]

    ob, fl, fn = _Names(), _Names(), _Names()
    for key, (name, module, file, line) in entries.items():
        out.append(f"ob={ob(_clean(module or '???'))}")
        out.append(f"fl={fl(_clean(file))}")
        out.append(f"fn={fn(_clean(name))}")
        f = functions.get(key)
        if f is not None:
            out.append(f"{line} {to_us(f.self)} {f.calls}")
        for callee_key, count, call_line, inclusive in by_caller.get(key, []):
            c_name, c_module, c_file, c_line = entries[callee_key]
            out.append(f"cob={ob(_clean(c_module or '???'))}")
            out.append(f"cfi={fl(_clean(c_file))}")
            out.append(f"cfn={fn(_clean(c_name))}")
            out.append(f"calls={count} {c_line}")
            out.append(f"{call_line} {inclusive}")
        out.append("")
    out.append(f"totals: {totals[0]} {totals[1]}")
    return "\n".join(out) + "\n"
