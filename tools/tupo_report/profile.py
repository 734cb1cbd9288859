"""Figures computed from a report as read: functions merged over threads,
times in one unit, shares of the counted time, callers and callees."""

from dataclasses import dataclass, field
from typing import Dict, List, Optional

from .model import CapReport, Layout, Name, PollReport, Position


class Timing:
    """How the times of one call-attributed report are read, and what the
    counted time of all threads is.

    unit is "us" (microseconds: ticks times gMicroSecsPerTick where the
    report has both, else its whole milliseconds), "ticks" (ticks without
    gMicroSecsPerTick to convert them), "percent" (only the percent
    columns) or None (no time at all, only calls)."""

    def __init__(self, report: CapReport):
        layout = report.layout or Layout()
        header = report.header
        self.notes = []
        if report.layout is None and header is not None:
            # No table at all: the header still gives the counted time,
            # all of it in threads without a table.
            self.unit, self.precise = "us", True
            self._self = lambda r: 0.0
            self._hier = None
        elif layout.ticks and header is not None:
            self.unit, self.precise = "us", True
            us = header.us_per_tick
            self._self = lambda r: r.self_ticks * us
            self._hier = (lambda r: r.hier_ticks * us) if layout.hier else None
        elif layout.time:
            self.unit, self.precise = "us", False
            self._self = lambda r: r.self_ms * 1000.0
            self._hier = (lambda r: r.hier_ms * 1000.0) if layout.hier else None
        elif layout.ticks:
            self.unit, self.precise = "ticks", True
            self._self = lambda r: float(r.self_ticks)
            self._hier = (lambda r: float(r.hier_ticks)) if layout.hier else None
            self.notes.append("times are in ticks (16 counter units): the report has no "
                              "header to convert them and no millisecond columns")
        elif layout.percent:
            # A printed percentage is the share raised by 0.05 and rounded
            # to one decimal: the middle of what it can stand for is 0.05 less.
            self.unit, self.precise = "percent", False
            self._self = lambda r: max(r.self_percent - 0.05, 0.0)
            self._hier = (lambda r: max(r.hier_percent - 0.05, 0.0)) if layout.hier else None
            self.notes.append("the report has no time columns: shares come from its percent "
                              "columns, to about 0.1 %")
        else:
            self.unit, self.precise = None, False
            self._self = self._hier = None
            if report.layout is not None:
                self.notes.append("the report has no time columns: only calls are shown")
        self.has_self = self._self is not None
        self.has_hier = self._hier is not None
        self.counted, self.counted_source = self._counted(report, layout)

    def self_of(self, row):
        return self._self(row) if self._self else None

    def hier_of(self, row):
        return self._hier(row) if self._hier else None

    def _counted(self, report, layout):
        header = report.header
        if self.unit is None:
            return None, None
        if self.unit == "percent":
            return 100.0, "percent"
        if header is not None:
            if self.unit == "us":
                return header.counted_ticks * header.us_per_tick, "header"
        if layout.percent:
            # Without a header: from the largest share, the one the
            # percent's rounding disturbs least.
            best = None
            for thread in report.threads:
                for row in thread.functions:
                    if row.self_percent is not None and (best is None or row.self_percent > best.self_percent):
                        best = row
            if best is not None and best.self_percent > 0.05:
                return self.self_of(best) * 100.0 / (best.self_percent - 0.05), "estimate"
        self.notes.append("the report holds no counted total (no header and no percent "
                          "columns): shares of it are not shown")
        return None, None


@dataclass
class CallerSite:
    """Calls from one call site, over the threads merged."""
    caller_key: tuple
    site: Name
    count: int = 0


@dataclass
class Function:
    key: tuple
    name: str
    module: Optional[str]
    position: Optional[Position]
    resolved: bool
    calls: int = 0
    recursions: Optional[int] = None
    self: Optional[float] = None
    hier: Optional[float] = None
    threads: List[int] = field(default_factory=list)
    callers: Dict[tuple, CallerSite] = field(default_factory=dict)
    callees: Dict[tuple, int] = field(default_factory=dict)

    @property
    def label(self):
        return f"{self.module}!{self.name}" if self.module else self.name


def function_key(name: Name):
    """Functions are one across threads (and runs) when name and module
    agree; addresses differ from run to run."""
    return (name.text, name.module)


def caller_key(site: Name):
    return (site.base if site.resolved else site.text, site.module)


@dataclass
class ThreadSummary:
    thread_id: int
    max_depth: Optional[int]
    functions: int
    calls: int
    self: Optional[float]


class Profile:
    """A call-attributed report's functions merged over its threads (or
    those of one thread), with the report-wide totals."""

    def __init__(self, report: CapReport, thread: Optional[int] = None):
        self.report = report
        self.timing = timing = Timing(report)
        self.functions: Dict[tuple, Function] = {}
        self.threads: List[ThreadSummary] = []
        tabled_self = 0.0
        tabled_calls = 0
        tabled_functions = 0
        layout = report.layout or Layout()
        for table in report.threads:
            t_self = 0.0 if timing.has_self else None
            t_calls = 0
            for row in table.functions:
                value = timing.self_of(row)
                if value is not None:
                    t_self += value
                t_calls += row.count
            self.threads.append(ThreadSummary(table.thread_id, table.max_depth,
                                              len(table.functions), t_calls, t_self))
            tabled_self += t_self or 0.0
            tabled_calls += t_calls
            tabled_functions += len(table.functions)
            if thread is not None and table.thread_id != thread:
                continue
            for row in table.functions:
                key = function_key(row.name)
                f = self.functions.get(key)
                if f is None:
                    f = self.functions[key] = Function(
                        key, row.name.text, row.name.module, row.name.position, row.name.resolved,
                        recursions=0 if layout.recursions else None,
                        self=0.0 if timing.has_self else None,
                        hier=0.0 if timing.has_hier else None)
                f.calls += row.count
                if f.recursions is not None:
                    f.recursions += row.recursions
                if f.self is not None:
                    f.self += timing.self_of(row)
                if f.hier is not None:
                    f.hier += timing.hier_of(row)
                f.threads.append(table.thread_id)
                for call in row.callers:
                    ck = caller_key(call.caller)
                    site = f.callers.get((ck, call.caller.text))
                    if site is None:
                        site = f.callers[(ck, call.caller.text)] = CallerSite(ck, call.caller)
                    site.count += call.count
        for f in self.functions.values():
            for site in f.callers.values():
                caller = self.functions.get(site.caller_key)
                if caller is not None:
                    caller.callees[f.key] = caller.callees.get(f.key, 0) + site.count

        self.tabled_self = tabled_self if timing.has_self else None
        header = report.header
        # The report counts the threads it leaves out (their calls never
        # nested) in its totals: what the totals hold beyond the tables.
        self.untabled_self = None
        if timing.counted is not None and timing.has_self and timing.unit != "percent":
            self.untabled_self = max(timing.counted - tabled_self, 0.0)
        elif timing.unit == "percent":
            self.untabled_self = max(100.0 - tabled_self, 0.0)
        self.untabled_calls = header.total_calls - tabled_calls if header else None
        self.untabled_functions = header.total_functions - tabled_functions if header else None
        self.tabled_calls = tabled_calls

    def share(self, value):
        """Percent of the counted time of all threads, or None."""
        counted = self.timing.counted
        if value is None or not counted:
            return None
        return value * 100.0 / counted

    def sorted_functions(self, by="self"):
        def key(f):
            if by == "count":
                primary = f.calls
            elif by == "hier":
                primary = f.hier if f.hier is not None else -1.0
            else:
                primary = f.self if f.self is not None else -1.0
            return (-primary, -f.calls, f.label)
        return sorted(self.functions.values(), key=key)


@dataclass
class HitGroup:
    key: tuple
    label: str
    hits: int = 0
    addresses: int = 0
    position: Optional[Position] = None
    functions: List[str] = field(default_factory=list)


class PollProfile:
    """A polling report's hits summed per function and per source line."""

    def __init__(self, report: PollReport):
        self.report = report
        self.total = sum(r.hits for r in report.rows)
        self.functions: Dict[tuple, HitGroup] = {}
        self.lines: Dict[tuple, HitGroup] = {}
        for row in report.rows:
            name = row.name
            fkey = (name.base if name.resolved else name.text, name.module)
            label = f"{name.module}!{fkey[0]}" if name.module else fkey[0]
            g = self.functions.setdefault(fkey, HitGroup(fkey, label, position=name.position))
            g.hits += row.hits
            g.addresses += 1
            if name.position is not None:
                p = name.position
                lkey = (p.module, p.file, p.line)
                # Addresses without a source line are one row per module.
                where = f"{p.file}:{'?' if p.line is None else p.line}" if p.file else "(no source line)"
                ll = self.lines.setdefault(lkey, HitGroup(lkey, f"{p.module}!{where}" if p.module else where,
                                                          position=p))
                ll.hits += row.hits
                ll.addresses += 1
                if fkey[0] not in ll.functions:
                    ll.functions.append(fkey[0])

    def share(self, hits):
        return hits * 100.0 / self.total if self.total else None

    @staticmethod
    def ranked(groups):
        return sorted(groups.values(), key=lambda g: (-g.hits, g.label))
