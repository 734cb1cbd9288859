"""callgrind: the call-attributed report in the format KCachegrind and
QCachegrind read (and callgrind_annotate).

Two events: Time, a function's self time in microseconds, and Calls, the
number of its calls. Call arcs come from the call-site rows, with their
counts. The format wants an inclusive cost per arc, which the report does
not hold: each function's inclusive time is split over its callers in
proportion to their call counts, as gprof's call graph does, within each
thread (where a function's inclusive time and its call sites belong
together), and the arcs then summed over threads (Profile.callers).
Source paths are mapped as paths.PathMap says (Wine's Z:\\ back to /).
"""

from .paths import PathMap
from .profile import Profile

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


def export(report, thread=None, path_map=None):
    path_map = path_map or PathMap()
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

    # Every function in view, and every caller a call site names that has
    # no row (not instrumented), since its arcs are written under it.
    entries = {}   # ("f", id) or ("n", name, module) -> (name, module, file, line)
    for f in profile.functions:
        p = f.position
        entries[("f", f.id)] = (f.text, f.module, path_map(p.file) if p else "", p.line if p and p.line else 0)
    arcs = {}      # (caller entry, callee id, call line) -> [count, inclusive us]
    files = profile.graph.files.items
    for fid, callers in profile.graph.merged().items():
        for c in callers:
            ck = ("f", c.caller) if c.caller >= 0 else ("n", c.name, c.module)
            for site in c.sites:
                if ck not in entries:
                    # A caller without a row: its place is its first call
                    # site's, a line of its own.
                    entries[ck] = (ck[1], ck[2], path_map(files[site.file]), site.line)
                arc = arcs.setdefault((ck, fid, site.line), [0, 0.0])
                arc[0] += site.calls
                if c.estimate:
                    # The caller's share, over its sites by their calls.
                    arc[1] += c.estimate * site.calls / c.count
    by_caller = {}
    for (ck, callee, line), (count, inclusive) in arcs.items():
        by_caller.setdefault(ck, []).append((callee, count, line, int(round(inclusive))))

    totals = (sum(to_us(f.self) for f in profile.functions), sum(f.calls for f in profile.functions))
    out = [_HEADER.format(time_source=time_source).rstrip("\n")]
    out += ["version: 1", "creator: tupo-report", f"cmd: {_clean(report.path)}", "part: 1"]
    if thread is not None:
        out.append(f"thread: {thread}")
    # No "event:" lines with long names: callgrind_annotate rejects them.
    out += ["positions: line", "events: Time Calls", f"summary: {totals[0]} {totals[1]}", ""]

    ob, fl, fn = _Names(), _Names(), _Names()
    functions = {f.id: f for f in profile.functions}
    for key, (name, module, file, line) in entries.items():
        module, file = _clean(module or "???"), _clean(file)
        out.append(f"ob={ob(module)}")
        out.append(f"fl={fl(file)}")
        out.append(f"fn={fn(_clean(name))}")
        f = functions.get(key[1]) if key[0] == "f" else None
        # Every function gets a cost line, as valgrind's own files give
        # them: a file whose functions only call would be one that
        # callgrind_annotate knows no line of, and it trips over that.
        out.append(f"{line} {to_us(f.self)} {f.calls}" if f is not None else f"{line} 0 0")
        for callee, count, call_line, inclusive in by_caller.get(key, []):
            c_name, c_module, c_file, c_line = entries[("f", callee)]
            c_module, c_file = _clean(c_module or "???"), _clean(c_file)
            # The callee's object and file only where they differ from the
            # caller's, as valgrind writes them (callgrind_annotate shortens
            # a file named by fl= but not by cfi=, and would see two files).
            if c_module != module:
                out.append(f"cob={ob(c_module)}")
            if c_file != file:
                out.append(f"cfi={fl(c_file)}")
            out.append(f"cfn={fn(_clean(c_name))}")
            out.append(f"calls={count} {c_line}")
            out.append(f"{call_line} {inclusive}")
        out.append("")
    out.append(f"totals: {totals[0]} {totals[1]}")
    return "\n".join(out) + "\n"
