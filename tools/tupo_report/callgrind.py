"""callgrind: the call-attributed report in the format KCachegrind and
QCachegrind read (and callgrind_annotate).

Two events: Time, a function's self time in microseconds, and Calls, the
number of its calls. Call arcs come from the call-site rows, with their
counts. The format wants an inclusive cost per arc, which the report does
not hold: each function's inclusive time is split over its callers in
proportion to their call counts, as gprof's call graph does. A function's
calls to itself get no share (the time is already inside the outer call).
"""

from .profile import Profile

_HEADER = """\
# callgrind format
# Written by tupo-report from a tupo call-attributed report.
# Events: Time is self time in microseconds ({time_source}); Calls is the
# number of calls of the function.
# Call arcs are the report's call-site rows with their counts. The report
# holds no inclusive cost per arc: each function's inclusive time is split
# over its callers in proportion to their call counts, as gprof's call
# graph does; calls of a function to itself get no share. The Calls event
# is not carried along the arcs.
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


def export(report, thread=None):
    if thread is not None and thread not in {t.thread_id for t in report.threads}:
        raise ValueError(f"no table for thread {thread} in {report.path}")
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
    arcs = {}      # caller key -> list of (callee key, count, call line, inclusive us)
    for f in functions.values():
        p = f.position
        entries[f.key] = (f.name, f.module, p.file if p else "", p.line if p and p.line else 0)
    for f in functions.values():
        others = [s for s in f.callers.values() if s.caller_key != f.key]
        outer = sum(s.count for s in others)
        hier = to_us(f.hier)
        for site in f.callers.values():
            p = site.site.position
            if site.caller_key not in entries:
                entries[site.caller_key] = (site.caller_key[0], site.caller_key[1],
                                            p.file if p else "", 0)
            inclusive = 0
            if site.caller_key != f.key and outer:
                inclusive = int(round(hier * site.count / outer))
            arcs.setdefault(site.caller_key, []).append(
                (f.key, site.count, p.line if p and p.line else 0, inclusive))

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
        for callee_key, count, call_line, inclusive in arcs.get(key, []):
            c_name, c_module, c_file, c_line = entries[callee_key]
            out.append(f"cob={ob(_clean(c_module or '???'))}")
            out.append(f"cfi={fl(_clean(c_file))}")
            out.append(f"cfn={fn(_clean(c_name))}")
            out.append(f"calls={count} {c_line}")
            out.append(f"{call_line} {inclusive}")
        out.append("")
    out.append(f"totals: {totals[0]} {totals[1]}")
    return "\n".join(out) + "\n"
