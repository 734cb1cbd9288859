"""pprof: the call-attributed report in the profile format that pprof,
Grafana Pyroscope and Parca read: a profile.proto message, gzipped,
written here with the standard library.

Two sample types: calls (count) and time, the self time in nanoseconds
(time is the default; in ticks, so named, where no gMicroSecsPerTick
converts them). Without a call-tree file, one sample per function
and thread, its location that function alone: pprof's flat values are the
report's, its cumulative ones the same (the report holds no paths). With a
tree file, one sample per node of the tree, its locations the node's path,
so that pprof's flame graph and -top -cum are exact. Every sample carries
a label thread, the thread's id. Functions have their module's file name
as their mapping, their source file and line."""

import gzip

from .callgraph import Strings
from .profile import Profile
from . import tree as trees


def _varint(n):
    if n < 0:
        n += 1 << 64   # int64: two's complement
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


class _Message:
    """Fields of one message, in the order added; zero values left out, as
    proto3 does."""

    def __init__(self):
        self.parts = []

    def int(self, field, value):
        if value:
            self.parts.append(_varint(field << 3) + _varint(int(value)))
        return self

    def bool(self, field, value):
        return self.int(field, 1 if value else 0)

    def bytes(self, field, data):
        self.parts.append(_varint((field << 3) | 2) + _varint(len(data)) + data)
        return self

    def message(self, field, message):
        return self.bytes(field, message.encode())

    def packed(self, field, values):
        if values:
            self.bytes(field, b"".join(_varint(int(v)) for v in values))
        return self

    def encode(self):
        return b"".join(self.parts)


def export(report, tree=None, path_map=None):
    profile = Profile(report)
    timing = profile.timing
    s = Strings([""])  # the format wants the empty string first
    out = _Message()
    # Nanoseconds per unit of the report's times.
    if timing.unit == "us":
        ns, time_unit = 1000.0, "nanoseconds"
    elif timing.unit == "ticks":
        ns, time_unit = 1.0, "ticks"
    else:
        ns, time_unit = None, None
    tree_timing = trees.TreeTiming(tree, report.header) if tree is not None else None
    if time_unit == "nanoseconds" and tree_timing is not None and tree_timing.us_per_tick is None:
        # No gMicroSecsPerTick in either file: the tree's ticks stay ticks.
        ns, time_unit = 1.0, "ticks"
    types = [("calls", "count")] + ([("time", time_unit)] if ns is not None else [])
    for kind, unit in types:
        out.message(1, _Message().int(1, s(kind)).int(2, s(unit)))

    # Functions and their locations: one location per function.
    mappings = {}

    def entry(text, name):
        p = name.position
        return (text, path_map(p.file) if p and path_map else (p.file if p else ""),
                p.line if p and p.line else 0, name.module, name.address if name.resolved else None)
    # (name, file, line, module, address), the report's functions at their ids.
    functions = [entry(f.text, f.name) for f in profile.all_functions]
    samples = []
    thread_label = s("thread")
    if tree is None:
        for ti, ids in enumerate(profile.row_functions):
            table = report.threads[ti]
            counts = table.columns["Count"]
            selfs = timing.self_values(table)
            for k, fid in enumerate(ids):
                values = [counts[k]] + ([round(selfs[k] * ns)] if ns is not None else [])
                samples.append(([fid + 1], values, table.thread_id))
    else:
        mapping = trees.match_functions(tree, profile)
        def add(name):
            functions.append(entry(name.text, name))
            return len(functions) - 1
        place = trees.placing(tree, add)
        for t in tree.threads:
            m = mapping[t.thread_id]
            ids = [place(m[f]) for f in range(len(tree.functions))]
            stack = []
            for d, f, c, st in zip(t.depth, t.func, t.calls, t.self_ticks):
                del stack[d - 1:]
                stack.append(ids[f] + 1)
                values = [c]
                if ns is not None:
                    values.append(round(tree_timing.of(st) * ns) if time_unit == "nanoseconds" else st)
                samples.append((stack[::-1], values, t.thread_id))

    for loc_id, (name, file, line, module, address) in enumerate(functions, 1):
        mid = mappings.get(module)
        if mid is None:
            mid = mappings[module] = len(mappings) + 1
        out.message(5, _Message().int(1, loc_id).int(2, s(name)).int(3, s(name)).int(4, s(file)).int(5, line))
        out.message(4, _Message().int(1, loc_id).int(2, mid).int(3, address or 0)
                    .message(4, _Message().int(1, loc_id).int(2, line)))
    for module, mid in mappings.items():
        out.message(3, _Message().int(1, mid).int(5, s(module or "?")).bool(7, True).bool(8, True).bool(9, True))
    for locations, values, thread in samples:
        sample = _Message().packed(1, locations).packed(2, values)
        sample.message(3, _Message().int(1, thread_label).int(2, s(str(thread))))
        out.message(2, sample)
    header = report.header
    if header is not None:
        out.int(10, round(header.elapsed_ticks * header.us_per_tick * 1000))
    out.int(13, s(f"tupo-report from {report.path}" + (f" and {tree.path}" if tree is not None else "")))
    if ns is not None:
        out.int(14, s("time"))
    # The string table last: every other field has taken its strings.
    table = _Message()
    for text in s.items:
        table.bytes(6, text.encode("utf-8"))
    return gzip.compress(out.encode() + table.encode(), mtime=0)
