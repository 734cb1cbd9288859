"""Traces: the Chrome trace event format that DumpCAPTrace writes (and
other tools: complete events "X", and "B"/"E" pairs), read into each
thread's calls with their nesting, and top over a time window.

A trace is JSON in UTF-8: an object with "traceEvents" (or the list of
events alone). Metadata events ("M") name the process and the threads;
every other phase is passed over. Times are microseconds; they are kept
as whole nanoseconds, the precision tupo writes them to. A thread's calls
must nest: one that begins inside another and ends after it is bad input,
as is a file that is not JSON or an event without its fields.

Functions are told apart as the reports tell them apart: by their address
where the events carry one (FMT_ADDRESS), else by their name, module, file
and line (the Function and Module cells). A function's label is
module!name, as top shows report rows."""

import json
import math

from . import fmt
from .errors import ReportError, UsageError, check_thread
from .names import shorten_all


class Function:
    __slots__ = ("key", "name", "module", "file", "line", "address", "label")

    def __init__(self, key, name, module, file, line, address):
        self.key = key
        self.name = name
        self.module = module
        self.file = file
        self.line = line
        self.address = address
        self.label = f"{module}!{name}" if module else name


class Call:
    """One call: [begin, end] in nanoseconds, its function, and its caller
    among the thread's calls (an index into them, -1 for none)."""
    __slots__ = ("begin", "end", "function", "parent", "depth")

    def __init__(self, begin, end, function):
        self.begin = begin
        self.end = end
        self.function = function
        self.parent = -1
        self.depth = 1


class Thread:
    __slots__ = ("tid", "name", "calls", "kept")

    def __init__(self, tid):
        self.tid = tid
        self.name = None
        self.calls = []      # in the order of their begins, a caller before its callees
        self.kept = None     # what the file says of the thread's buffer, or None


class Trace:
    kind_text = "a trace"

    def __init__(self, path):
        self.path = path
        self.process = None
        self.threads = []     # ascending thread id
        self.functions = {}   # key -> Function
        self.other = {}       # the file's otherData
        self.start = None     # the first call's begin, ns
        self.end = None       # the last call's end, ns

    @property
    def min_ns(self):
        """The threshold the trace was kept with, when the file says."""
        try:
            return int(self.other.get("trace_min_ns"))
        except (TypeError, ValueError):
            return None

    def thread(self, tid):
        for t in self.threads:
            if t.tid == tid:
                return t
        return None


def looks_like_trace(path):
    """Whether the file starts as JSON does (an object or a list): the
    reports never do. False when it cannot be read (the reader says why)."""
    try:
        with open(path, "rb") as f:
            head = f.read(256)
    except OSError:
        return False
    if head.startswith(b"\xef\xbb\xbf"):
        head = head[3:]
    head = head.lstrip(b" \t\r\n")
    return head[:1] in (b"{", b"[")


def _nanos(value, path, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ReportError(path, f"{what} is not a number: {value!r}")
    return int(round(value * 1000))


def read_trace(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ReportError(path, f"cannot read: {e.strerror or e}") from None
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ReportError(path, f"not UTF-8 at byte {e.start} (a trace is JSON, in UTF-8)") from None
    try:
        document = json.loads(text)
    except json.JSONDecodeError as e:
        raise ReportError(path, f"not JSON: {e.msg} (column {e.colno})", line=e.lineno) from None
    if isinstance(document, dict):
        events = document.get("traceEvents")
        other = document.get("otherData")
    else:
        events, other = document, None
    if not isinstance(events, list):
        raise ReportError(path, "not a trace: no list of trace events")

    trace = Trace(path)
    trace.other = other if isinstance(other, dict) else {}
    threads = {}
    open_begins = {}   # tid -> [(begin, name, args)] of "B" events not ended yet
    raw = {}           # tid -> [(begin, end, function)]

    def function_of(name, args):
        if not isinstance(name, str):
            raise ReportError(path, f"an event's name is not a text: {name!r}")
        args = args if isinstance(args, dict) else {}
        address = args.get("address")
        module = args.get("module") if isinstance(args.get("module"), str) else ""
        file = args.get("file") if isinstance(args.get("file"), str) else ""
        line = args.get("line") if isinstance(args.get("line"), int) else None
        key = ("address", address) if isinstance(address, str) else (name, module, file, line)
        f = trace.functions.get(key)
        if f is None:
            f = trace.functions[key] = Function(key, name, module, file, line,
                                                address if isinstance(address, str) else None)
        return f

    for number, event in enumerate(events):
        if not isinstance(event, dict):
            raise ReportError(path, f"trace event {number} is not an object")
        phase = event.get("ph")
        tid = event.get("tid", 0)
        if phase == "M":
            args = event.get("args") if isinstance(event.get("args"), dict) else {}
            if event.get("name") == "process_name" and isinstance(args.get("name"), str):
                trace.process = args["name"]
            elif event.get("name") == "thread_name" and isinstance(args.get("name"), str):
                threads.setdefault(tid, Thread(tid)).name = args["name"]
            continue
        if phase not in ("X", "B", "E"):
            continue
        if isinstance(tid, bool) or not isinstance(tid, int):
            raise ReportError(path, f"trace event {number} has no thread id (tid)")
        threads.setdefault(tid, Thread(tid))
        begin = _nanos(event.get("ts"), path, f"the time (ts) of trace event {number}")
        if phase == "X":
            end = begin + _nanos(event.get("dur"), path, f"the duration (dur) of trace event {number}")
            if end < begin:
                raise ReportError(path, f"trace event {number} has a negative duration")
            raw.setdefault(tid, []).append((begin, end, function_of(event.get("name"), event.get("args"))))
        elif phase == "B":
            open_begins.setdefault(tid, []).append((begin, event.get("name"), event.get("args")))
        else:
            stack = open_begins.get(tid)
            if not stack:
                raise ReportError(path, f"trace event {number} ends a call on thread {tid} that none began")
            b, name, args = stack.pop()
            if begin < b:
                raise ReportError(path, f"trace event {number} ends a call before it began")
            raw.setdefault(tid, []).append((b, begin, function_of(name, args)))
    for tid, stack in open_begins.items():
        if stack:
            raise ReportError(path, f"thread {tid}: {len(stack)} calls begun and never ended")

    for tid, thread in threads.items():
        calls = sorted(raw.get(tid, []), key=lambda c: (c[0], -c[1]))
        thread.calls = [Call(b, e, f) for b, e, f in calls]
        _nest(thread, path)
        note = trace.other.get(f"thread {tid}")
        thread.kept = note if isinstance(note, str) else None
        for c in thread.calls:
            trace.start = c.begin if trace.start is None else min(trace.start, c.begin)
            trace.end = c.end if trace.end is None else max(trace.end, c.end)
    trace.threads = [threads[t] for t in sorted(threads)]
    return trace


def _nest(thread, path):
    """Each call's caller: the innermost call still open at its begin, which
    must hold it whole."""
    stack = []
    for i, call in enumerate(thread.calls):
        while stack and thread.calls[stack[-1]].end <= call.begin and \
                not (thread.calls[stack[-1]].end == call.begin == call.end and
                     thread.calls[stack[-1]].begin < call.begin):
            stack.pop()
        if stack:
            outer = thread.calls[stack[-1]]
            if call.end > outer.end:
                raise ReportError(path, f"thread {thread.tid}: the call of {call.function.name} at "
                                        f"{call.begin / 1000:.3f} us ends after the call of "
                                        f"{outer.function.name} it begins in (the calls do not nest)")
            call.parent = stack[-1]
            call.depth = outer.depth + 1
        stack.append(i)


def parse_window(text):
    """FROM:TO in milliseconds since the trace's time zero, either end left
    out for the trace's own: (from_ns, to_ns) with None for an open end."""
    if ":" not in text:
        raise UsageError(f"--window takes FROM:TO in milliseconds (10:20, 10: or :20), not {text!r}")
    first, last = text.split(":", 1)

    def ms(part):
        if part.strip() == "":
            return None
        try:
            value = float(part)
        except ValueError:
            raise UsageError(f"--window: {part!r} is not a number of milliseconds") from None
        if not math.isfinite(value):
            raise UsageError(f"--window: {part!r} is not a number of milliseconds")
        return int(round(value * 1e6))

    lo, hi = ms(first), ms(last)
    if lo is not None and hi is not None and hi < lo:
        raise UsageError(f"--window {text}: it ends before it begins")
    return lo, hi


class Figures:
    __slots__ = ("function", "calls", "self", "hier")

    def __init__(self, function):
        self.function = function
        self.calls = 0
        self.self = 0
        self.hier = 0


def window_figures(trace, lo, hi, thread=None):
    """Per function (over all threads, or one), the calls that lie in the
    window at least in part, and the time of theirs inside it: exclusive
    (less what their callees spent inside it) and inclusive (a recursive
    call's once, inside its outermost call's); and per thread its time
    inside the window, its calls there and their deepest nesting."""
    lo = -math.inf if lo is None else lo
    hi = math.inf if hi is None else hi
    functions = {}
    threads = []
    for t in trace.threads:
        if thread is not None and t.tid != thread:
            continue
        calls = t.calls
        clipped = [max(0, min(c.end, hi) - max(c.begin, lo)) for c in calls]
        inside = [c.end >= lo and c.begin <= hi for c in calls]
        own = list(clipped)
        for i, c in enumerate(calls):
            if c.parent >= 0:
                own[c.parent] -= clipped[i]
        open_stack, open_count = [], {}
        counted = events = depth = 0
        for i, c in enumerate(calls):
            while open_stack and open_stack[-1] != c.parent:
                open_count[calls[open_stack.pop()].function.key] -= 1
            if not inside[i]:
                open_stack.append(i)
                open_count[c.function.key] = open_count.get(c.function.key, 0) + 1
                continue
            f = functions.get(c.function.key)
            if f is None:
                f = functions[c.function.key] = Figures(c.function)
            f.calls += 1
            f.self += own[i]
            if open_count.get(c.function.key, 0) == 0:
                f.hier += clipped[i]
            if c.parent < 0:
                counted += clipped[i]
            events += 1
            depth = max(depth, c.depth)
            open_stack.append(i)
            open_count[c.function.key] = open_count.get(c.function.key, 0) + 1
        threads.append((t, counted, events, depth))
    return functions, threads


def _ms(nanos):
    return f"{nanos / 1e6:.2f}"


def _us_per_call(nanos, calls):
    return fmt.per_call(nanos / 1000.0 / calls) if calls else "-"


def top(trace, window=(None, None), count=20, by=None, thread=None, width=100):
    ids = [t.tid for t in trace.threads if t.calls]
    check_thread(thread, ids, "call in the trace", trace.path)
    by = by or "self"
    lo, hi = window
    functions, threads = window_figures(trace, lo, hi, thread)
    counted = sum(c for _, c, _, _ in threads)

    out = [f"{trace.path}: trace" + (f" of {trace.process}" if trace.process else "")]
    events = sum(len(t.calls) for t in trace.threads)
    span = "" if trace.start is None else f", {_ms(trace.start)} to {_ms(trace.end)} ms"
    threshold = trace.min_ns
    kept = f" (calls of at least {threshold} ns)" if threshold else (" (every call)" if threshold == 0 else "")
    out.append(f"{fmt.plural(events, 'event')}{kept} on {fmt.plural(len(ids), 'thread')}{span}.")
    if lo is not None or hi is not None:
        first = trace.start if lo is None else lo
        last = trace.end if hi is None else hi
        if first is not None and last is not None:
            out.append(f"Window {_ms(first)} to {_ms(last)} ms ({_ms(max(0, last - first))} ms): calls that lie "
                       f"in it at least in part, and their time inside it.")
    scope = "all threads" if thread is None else f"thread {thread}"
    out.append(f"Time of {scope} in calls: {_ms(counted)} ms.")
    if threshold:
        out.append(f"Note: calls shorter than {threshold} ns are no events: their time is inside their "
                   f"callers' exclusive time.")
    lost = [t for t in trace.threads if t.kept and " 0 written over by later ones, 0 not kept" not in t.kept
            and (thread is None or t.tid == thread)]
    for t in lost:
        out.append(f"Note: thread {t.tid}'s trace is not whole: {t.kept}.")
    out.append("")

    order = {"self": "self time", "hier": "inclusive time", "count": "calls"}[by]
    ranked = sorted(functions.values(), key=lambda f: (-{"self": f.self, "hier": f.hier, "count": f.calls}[by],
                                                        -f.self, f.function.label))
    shown = ranked[:count] if count > 0 else ranked
    out.append(f"Functions of {scope} by {order} ({len(shown)} of {len(ranked)}):")

    def share(value):
        return 100.0 * value / counted if counted else None

    headings = ["Calls", "Self ms", "Self %", "Sum %", "Incl ms", "Incl %", "Self us/call", "Incl us/call", "Function"]
    rows = []
    running = 0.0
    for f, label in zip(shown, shorten_all([f.function.label for f in shown], width)):
        s = share(f.self)
        running += s or 0.0
        rows.append([str(f.calls), _ms(f.self), fmt.percent(s), fmt.percent(running if counted else None),
                     _ms(f.hier), fmt.percent(share(f.hier)), _us_per_call(f.self, f.calls),
                     _us_per_call(f.hier, f.calls), label])
    out += ["  " + line for line in fmt.table(headings, rows)]
    out.append("")

    out.append("Threads:")
    headings = ["Thread", "Self ms", "Share %", "Calls", "Depth", "Name"]
    rows = [[str(t.tid), _ms(c), fmt.percent(share(c)), str(n), str(d) if n else "-", t.name or ""]
            for t, c, n, d in threads if t.calls]
    out += ["  " + line for line in fmt.table(headings, rows, [True] * 5 + [False])]
    return "\n".join(out) + "\n"
