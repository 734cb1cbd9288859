"""html: one self-contained page (no network, no external files) from a
call-attributed report, a polling report, or both, a call-tree file for
the flame graph and the exact time of every arc, and a trace for the
timeline.

The page's markup and style live beside this module in page/, its script
in page/js/, one file per concern, joined here in order into the one
script of the page. The figures go into the page as one JSON document
(payload describes it) that the script renders; the tables and lists draw
only the rows in view, so that a report of 100,000 rows opens quickly."""

import html as html_text
import json
import os
from pathlib import Path

from . import fmt
from . import names as short
from . import tree as trees
from .callgraph import Strings
from .model import CapReport, PollReport
from .payload import (Callers, Cap, Flame, FlameThread, Funcs, HitRows, Page, Poll, Rows, Trace, TraceThread, View,
                      plain)
from .polling import PollProfile
from .profile import Profile
from .top import notes as report_notes
from .top import untabled_sentence

_PAGE = Path(__file__).with_name("page")
# The script's files, in the order they build on one another: helpers and
# the data, names, the model of callers and callees, the table that draws
# what is in view, the views (each registers itself), the navigation.
SCRIPTS = ("base.js", "names.js", "model.js", "table.js", "view_functions.js", "view_flame.js",
           "view_polling.js", "view_timeline.js", "main.js")


def page(report, poll=None, tree=None, warnings=(), trace=None):
    if isinstance(report, PollReport):
        report, poll = None, report
    b = _Builder(list(warnings))
    title = "tupo profile"
    files = []
    cap = None
    if report is not None:
        files.append(os.path.basename(report.path))
        cap = b.cap(report, tree)
        title = f"tupo profile: {os.path.basename(report.path)}"
    if tree is not None:
        files.append(os.path.basename(tree.path))
    data_poll = None
    if poll is not None:
        files.append(os.path.basename(poll.path))
        data_poll = b.poll(poll, cap)
        if report is None:
            title = f"tupo profile: {os.path.basename(poll.path)}"
    data_trace = None
    if trace is not None:
        files.append(os.path.basename(trace.path))
        data_trace = b.trace(trace, cap)
    data = Page(title, files, b.facts, b.notes, b.strings.items, b.forms(), cap, data_poll, data_trace)
    return render(data)


def render(data: Page):
    payload = json.dumps(plain(data), ensure_ascii=False, separators=(",", ":"), check_circular=False)
    # Inside <script> nothing may look like a closing tag or a comment.
    payload = payload.replace("<", "\\u003c")
    script = "\n".join((_PAGE / "js" / name).read_text(encoding="utf-8") for name in SCRIPTS)
    template = (_PAGE / "page.html").read_text(encoding="utf-8")
    return (template.replace("@TITLE@", html_text.escape(data.title))
            .replace("@STYLE@", (_PAGE / "page.css").read_text(encoding="utf-8"))
            .replace("@SCRIPT@", script)
            .replace("@DATA@", payload))


class _Builder:
    """The page's payload, part by part."""

    def __init__(self, notes):
        self.strings = Strings()
        self.facts = []
        self.notes = notes
        self.names = {}         # string number -> where the name starts after its module! (forms of names)
        self.places = set()     # string numbers of source places (forms of paths)

    def name(self, text, begin=0):
        at = self.strings(text)
        self.names.setdefault(at, begin)
        return at

    def forms(self):
        """The shorter forms of every name and place the page shows."""
        out = {}
        items = self.strings.items
        numbers = list(self.names)
        texts = [items[i] for i in numbers]
        table = short.distinct_forms(texts, [self.names[i] for i in numbers])
        for i, text in zip(numbers, texts):
            fs = table[text][1:]
            if fs:
                out[str(i)] = [[x for edit in f for x in edit] for f in fs]
        for i in self.places:
            fs = short.path_forms(items[i])[1:]
            if fs:
                out[str(i)] = [[x for edit in f for x in edit] for f in fs]
        return out

    # --- the call-attributed report ----------------------------------------------

    def cap(self, report: CapReport, tree):
        profile = Profile(report)
        timing = profile.timing
        self.unit = fmt.time_unit(timing)
        # Times go to the page in the unit the tables show.
        self.scale = 0.001 if timing.unit == "us" else 1.0
        self.decimals = 3 if timing.precise or timing.unit == "percent" else 0
        self._cap_facts(report, profile)
        funcs = Funcs()
        for f in profile.all_functions:
            self._func(funcs, f.text, f.name)
        self._tabled = len(profile.all_functions)
        place = trees.placing(tree, lambda name: self._func(funcs, name.text, name)) if tree else None
        arcs_of, flame = self._tree(tree, profile, place) if tree is not None else ({}, None)
        views = self._views(profile, arcs_of, place)
        return Cap(self.unit, 2 if timing.precise else 0, self.time(timing.counted), timing.unit == "percent",
                   timing.has_self, timing.has_hier, bool(report.layout and report.layout.recursions),
                   {"ms": "us", "ticks": "ticks"}.get(self.unit),
                   "exact" if tree is not None and self.tick is not None else ("estimate" if timing.has_hier else None),
                   funcs, views, flame)

    def time(self, value):
        """A time of the report in the page's unit (with only percent
        columns, the values are shares already)."""
        return None if value is None else round(value * self.scale, self.decimals)

    def times(self, values):
        if values is None:
            return None
        s, d = self.scale, self.decimals
        return [round(v * s, d) for v in values]

    def _func(self, funcs, text, name):
        p = name.position
        return funcs.add(self.name(text), self.strings(name.module or ""), self.strings(p.file if p else ""),
                         p.line if p and p.line else 0)

    def _cap_facts(self, report, profile):
        timing = profile.timing
        header = report.header
        facts = self.facts
        if header is not None:
            facts += [["Report", header.date + ", " + header.system],
                      ["gMicroSecsPerTick", fmt.number(header.us_per_tick, 7).rstrip("0").rstrip(".")],
                      ["Elapsed", f"{header.elapsed_ticks * header.us_per_tick / 1000:.2f} ms "
                                  f"({header.elapsed_ticks} ticks)"],
                      ["Counted (all threads)", f"{header.counted_ticks * header.us_per_tick / 1000:.2f} ms "
                                                f"({header.counted_ticks} ticks)"],
                      # The header counts a function once per thread that called it.
                      ["Total functions (once per thread)", str(header.total_functions)],
                      ["Total calls", str(header.total_calls)]]
        else:
            self.notes.append("The call-attributed report has no header: no elapsed time, "
                              "counted time or totals from it.")
            if timing.counted_source == "estimate":
                facts.append(["Counted (all threads)",
                              f"about {fmt.time_text(timing, timing.counted)} {self.unit} (from SelfPercent)"])
        facts.append(["Threads with a table", str(len(report.threads))])
        self.notes += report_notes(profile)
        self.notes.append(untabled_sentence(profile))

    def _tree(self, tree, profile, place):
        """The flame graph's data and the exact time of every arc, per thread."""
        timing = profile.timing
        mapping = trees.match_functions(tree, profile)
        tree_timing = trees.TreeTiming(tree)
        self.tick = tree_timing.of(1) * self.scale if timing.unit == "us" and tree_timing.unit == "us" else None
        arcs_of, threads = {}, []
        for tt in tree.threads:
            m = mapping[tt.thread_id]
            arcs_of[tt.thread_id] = trees.exact_arcs(tt, m)
            threads.append(FlameThread(tt.thread_id, f"Thread {tt.thread_id}", tt.depth, [place(m[f]) for f in tt.func],
                                       tt.calls, tt.self_ticks, tt.hier_ticks, tt.limit_calls))
            if tt.limit_calls:
                self.notes.append(f"Thread {tt.thread_id}'s call tree reached its node limit: "
                                  f"{tt.limit_calls} calls were booked to a shorter path.")
        if self.tick is None:
            self.notes.append("The call-tree file has no header (or the report has no times): the flame "
                              "graph shows ticks.")
        return arcs_of, Flame(self.tick, "ms" if self.tick is not None else "ticks", threads)

    tick = None

    def _views(self, profile, arcs_of, place):
        """The merged table and one per thread."""
        timing = profile.timing
        report = profile.report
        several = len(profile.threads) > 1
        main = profile.main_thread() if several else None
        functions = profile.functions
        rows = Rows([f.id for f in functions], [f.calls for f in functions],
                    [f.recursions for f in functions] if report.layout and report.layout.recursions else None,
                    self.times([f.self for f in functions]) if timing.has_self else None,
                    self.times([f.hier for f in functions]) if timing.has_hier else None)
        views = [View("all", "All threads", [["Functions (threads merged)", str(len(functions))],
                                             ["Calls in the tables", str(profile.tabled_calls)]], rows)]
        graphs = profile.graph.tables()
        files = profile.graph.files.items
        for ti, thread in enumerate(profile.threads):
            share = profile.share(thread.self)
            facts = [["Functions", str(thread.functions)], ["Calls", str(thread.calls)]]
            if thread.max_depth is not None:
                facts.append(["Max stack depth", str(thread.max_depth)])
            if self.unit and thread.self is not None:
                facts.append(["Self time", f"{fmt.time_text(timing, thread.self)} {self.unit}"])
            if share is not None:
                facts.append(["Share of counted time", f"{share:.1f} %"])
            facts += [[label, value] for label, value in thread.preamble]
            ids = profile.row_functions[ti]
            callers = self._callers(graphs[ti], ids, arcs_of.get(thread.thread_id), place, files)
            view = View(f"t{thread.thread_id}", f"Thread {thread.thread_id}", facts, thread=thread.thread_id,
                        main=thread.thread_id == main, share=round(share, 1) if share is not None else None)
            if several:
                table = report.threads[ti]
                view.rows = Rows(ids, table.columns["Count"],
                                 table.columns.get("Recursions") if report.layout.recursions else None,
                                 self.times(timing.self_values(table)), self.times(timing.hier_values(table)),
                                 callers)
            else:
                # A report of one thread: its table is the merged one, sent once.
                view.rows_of = "all"
                rows.callers = callers
            views.append(view)
        return views

    def _callers(self, graph, ids, arcs, place, files):
        """One table's callers, row after row, each with the time through
        it: from the call tree where there is one, else the estimate."""
        out = Callers()
        by_callee = _by_callee(arcs) if arcs is not None else None
        fi = place or (lambda fid: fid)
        sites = out.sites
        tick, d = self.tick, self.decimals
        site_text = {}       # (displacement, file, line) -> its text's number
        for fid, callers in zip(ids, graph.callers):
            entries = [(c.caller, c.name, c.module, c.count, self.time(c.estimate), c.recursive, c.sites)
                       for c in callers]
            if by_callee is not None:
                entries = [e[:4] + (None if e[4] is None or tick is None else round(e[4] * tick, d),) + e[5:]
                           for e in _exact(entries, by_callee.get(fid, {}))]
            for caller, name, module, count, time, recursive, caller_sites in entries:
                out.func.append(fi(caller) if caller >= 0 or caller < -2 else -1)
                out.name.append(self.name(f"{module}!{name}" if module else name, len(module) + 1 if module else 0)
                                if caller == -1 else -1)
                out.calls.append(count)
                out.time.append(time)
                out.recursive.append(int(recursive))
                for s in caller_sites:
                    key = (s.displacement, s.file, s.line)
                    at = site_text.get(key)
                    if at is None:
                        file = files[s.file]
                        at = site_text[key] = self.strings(
                            (s.displacement.replace(" + ", "+") + " " if s.displacement else "") +
                            (file + (f":{s.line}" if s.line else "") if file else ""))
                    sites.text.append(at)
                    sites.calls.append(s.calls)
                out.sites_start.append(len(sites.text))
            out.start.append(len(out.func))
        return out

    # --- the polling report --------------------------------------------------------

    def poll(self, report: PollReport, cap):
        profile = PollProfile(report)
        header = report.header
        booked = f"{profile.total} at {fmt.plural(len(report.rows), 'address', 'addresses')}"
        if header is not None:
            self.facts += [["Polling", f"{header.millisecs} ms, {fmt.plural(header.starts, 'start')}, "
                                       f"{header.total_hits} sampling passes"], ["Hits booked", booked]]
        else:
            self.facts.append(["Hits booked", booked])
        # A polled function links to its row in the call-attributed tables
        # when it is there too (and surely is: one function of that name); a
        # function of the call tree alone has no row to link to.
        cap_keys = {}
        if cap is not None:
            items = self.strings.items
            for i in range(self._tabled):
                key = (items[cap.funcs.name[i]], items[cap.funcs.module[i]] or None)
                cap_keys[key] = -1 if key in cap_keys else i
        functions = HitRows()
        for g in PollProfile.ranked(profile.functions):
            functions.label.append(self.name(g.label, g.begin))
            functions.hits.append(g.hits)
            functions.addresses.append(g.addresses)
            functions.func.append(cap_keys.get((g.key[0], g.key[1]), -1))
        lines = HitRows()
        for g in PollProfile.ranked(profile.lines):
            at = self.strings(g.label)
            self.places.add(at)
            lines.label.append(at)
            lines.hits.append(g.hits)
            lines.addresses.append(g.addresses)
            lines.functions.append(self.strings(", ".join(g.functions)))
        return Poll(profile.total, bool(report.layout and report.layout.module), functions, lines)

    _tabled = 0

    # --- the trace -----------------------------------------------------------------

    def trace(self, trace, cap):
        """The timeline's data: per thread its calls in the order of their
        begins (microseconds since the trace's zero, the first StartCAP, to
        the nanosecond, as top --window reads them), durations, functions,
        depths and where each call's callees end; the functions with the
        row each has in the call-attributed tables, where the report names
        it alike (-1: none)."""
        rows = {}
        if cap is not None:
            items = self.strings.items
            for i in range(self._tabled):
                key = (items[cap.funcs.name[i]], items[cap.funcs.module[i]], items[cap.funcs.file[i]],
                       cap.funcs.line[i] or None)
                rows[key] = -1 if key in rows else i
        funcs, row, index = Funcs(), [], {}
        threads = []
        for t in trace.threads:
            if not t.calls:
                continue
            begin, dur, func, depth = [], [], [], []
            for c in t.calls:
                fi = index.get(c.function.key)
                if fi is None:
                    fn = c.function
                    fi = index[c.function.key] = funcs.add(self.name(fn.name), self.strings(fn.module),
                                                           self.strings(fn.file), fn.line or 0)
                    row.append(rows.get((fn.name, fn.module, fn.file, fn.line), -1))
                begin.append(round(c.begin / 1000.0, 3))
                dur.append(round((c.end - c.begin) / 1000.0, 3))
                func.append(fi)
                depth.append(c.depth)
            # A call's callees follow it; the first call after them is the
            # next one that is no deeper.
            skip = [len(t.calls)] * len(t.calls)
            open_calls = []
            for i, c in enumerate(t.calls):
                while open_calls and t.calls[open_calls[-1]].depth >= c.depth:
                    skip[open_calls.pop()] = i
                open_calls.append(i)
            whole = t.kept is None or " 0 written over by later ones, 0 not kept" in t.kept
            threads.append(TraceThread(t.tid, t.name, None if whole else t.kept, max(depth), begin, dur, func,
                                       depth, skip))
        if trace.min_ns:
            self.notes.append(f"The trace keeps calls of at least {trace.min_ns} ns: a shorter call is no bar, and "
                              f"its time is inside its caller's.")
        return Trace(round((trace.end or 0) / 1000.0, 3), "inside each outermost call, the hooks' own time left out",
                     funcs, row, threads)


def _by_callee(arcs):
    out = {}
    for (caller, callee), value in arcs.items():
        out.setdefault(callee, {})[caller] = value
    return out


def _exact(entries, arcs):
    """A row's callers with the exact time of each arc from the tree; an
    arc the report has no site for (its callers not listed) gets an entry
    of its own. arcs: caller id -> [calls, ticks, nested calls]."""
    out = []
    by_caller = {}
    outside = []
    for caller, name, module, count, _, _, sites in entries:
        g = [caller, name, module, count, None, False, sites]
        out.append(g)
        if caller >= 0:
            by_caller[caller] = g
        else:
            outside.append(g)
    for caller, (calls, ticks, nested) in arcs.items():
        if caller >= 0 or caller < -2:
            g = by_caller.get(caller)
            if g is None:
                g = by_caller[caller] = [caller, "", None, calls, None, False, []]
                out.append(g)
        elif len(outside) == 1:
            g = outside[0]
        else:
            g = by_caller.get("start")
            if g is None:
                g = by_caller["start"] = [-1, "(the thread's outermost calls)", None, calls, None, False, []]
                out.append(g)
        g[4] = (g[4] or 0) + ticks
        # Every call of the arc inside an outer call of the function.
        g[5] = nested == calls and calls > 0
    return [tuple(g) for g in out]
