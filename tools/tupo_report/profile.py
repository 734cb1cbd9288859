"""Figures computed from a call-attributed report as read: the report's
functions (kept apart as the report's rows are, merged over threads only
where they are the same function), times in one unit, shares, and the
per-thread summaries. Callers and callees are in callgraph, the reading of
times in timing.

Which rows are one function. The rows of one thread table are distinct
functions, whatever their cells say. Where the report has an Address
column, a function is its address. Otherwise it is its name cells (the
Function and the Module cell, module!file@line): rows of different threads
with the same cells are merged, unless some table holds two rows with
those cells; such rows cannot be matched across threads, so each stays a
function of its own. Functions that would show alike (the same name in
the same module) are told apart in what is shown by "#2", "#3" after the
name, in the order of the tables and their rows.

The functions are kept as columns (a report may have hundreds of
thousands); a Function is a view of one of them, made when asked for."""

import heapq
import re
from collections import deque
from dataclasses import dataclass
from itertools import compress, repeat
from operator import add, ge, not_
from typing import Dict, List, Optional, Tuple

from .callgraph import CallGraph
from .errors import check_thread
from .model import CapReport, Layout, Name, Position
from .timing import Timing  # noqa: F401  (read with the profile)


class Function:
    """One function of the report: its rows summed over the threads it is
    merged over."""
    __slots__ = ("id", "text0", "module", "number", "calls", "recursions", "self", "hier", "row_count",
                 "_table", "_row", "_name", "_label")

    def __init__(self, profile, fid):
        self.id = fid
        self.text0 = profile._text0[fid]      # the name as the report writes it
        self.module = profile.module_of(fid)
        self.number = profile._numbers.get(fid, 1)   # 2, 3, ... for the second, third with these cells
        self.calls = profile._calls[fid]
        self.recursions = profile._recursions[fid] if profile._recursions is not None else None
        self.self = profile._self[fid] if profile._self is not None else None
        self.hier = profile._hier[fid] if profile._hier is not None else None
        self.row_count = profile._rows[fid]   # its rows in the tables in view
        self._table = profile.report.threads[profile._origin_table[fid]]
        self._row = profile._origin_row[fid]
        self._name = None
        self._label = None

    @property
    def name(self) -> Name:
        """The Name of its first row, made when asked for."""
        if self._name is None:
            self._name = self._table.name(self._row)
        return self._name

    @property
    def text(self):
        """The name as shown: the Function cell, and #n where functions
        would read alike."""
        return self.text0 if self.number == 1 else f"{self.text0} #{self.number}"

    @property
    def position(self) -> Optional[Position]:
        return self.name.position

    @property
    def label(self):
        if self._label is None:
            m = self.module
            self._label = f"{m}!{self.text}" if m else self.text
        return self._label

    @property
    def match_key(self):
        """What matches a function of another run: not its address (that
        changes from build to build), its name, module and number."""
        return (self.text0, self.module, self.number)

    def per_call(self, value):
        return None if value is None or not self.calls else value / self.calls


# With time=samples (tupo_options) each table says what its times rest on.
SAMPLES_LINE = "Samples (booked/in hooks/unread)"


@dataclass
class ThreadSummary:
    thread_id: int
    max_depth: Optional[int]
    functions: int
    calls: int
    self: Optional[float]
    preamble: list          # the table's other "label<TAB>value" lines, as they stand

    @property
    def samples(self) -> Optional[Tuple[int, int, int]]:
        """With the times from samples: the looks at the thread booked to its
        functions, those that found it inside a hook, and those unread."""
        for label, value in self.preamble:
            if label == SAMPLES_LINE:
                parts = value.split("/")
                if len(parts) == 3 and all(p.isdigit() for p in parts):
                    return int(parts[0]), int(parts[1]), int(parts[2])
        return None


@dataclass
class Ambiguity:
    functions: int            # functions that share their name cells with another
    cells: int                # distinct name cells they share
    unmerged: bool            # without addresses: such rows were not matched across threads


# The entry points a C or C++ program's main thread runs.
_MAIN = re.compile(r"(?:.* )?(?:w?main|w?WinMain|wWinMain)(?:\(.*\))?")


class Profile:
    """A call-attributed report's functions, merged over its threads (or
    those of one thread), with the report-wide totals."""

    def __init__(self, report: CapReport, thread: Optional[int] = None):
        check_thread(thread, [t.thread_id for t in report.threads], "table", report.path)
        self.report = report
        self.thread = thread
        self.timing = Timing(report)
        self.layout = report.layout or Layout()
        self.threads: List[ThreadSummary] = []
        # Per table of the report: the function id of each of its rows
        # (None for a table outside the view).
        self.row_functions: List[Optional[List[int]]] = []
        self._functions = self._all = None
        self._graph = None
        self._identify_rows()
        self._sum_rows()
        self._number_alike()
        self._totals()

    # --- the steps of reading the functions ------------------------------------

    def _row_keys(self):
        """What makes a row one function, per table (its address, or its
        name cells), and the cells that two rows of one table share (those
        rows are matched with no other). With one table there is nothing
        to match: None."""
        if len(self.report.threads) < 2:
            return None, set()
        keys_of, shared = [], set()
        for table in self.report.threads:
            if self.layout.address:
                keys = table.address_cells
            else:
                keys = list(zip(table.function_cells, table.module_cells))
            keys_of.append(keys)
            if len(set(keys)) != len(keys):
                seen = set()
                for key in keys:
                    if key in seen:
                        shared.add(key)
                    seen.add(key)
        return keys_of, shared

    def _identify_rows(self):
        """A function id for every row of every table, functions new to the
        report made as they come (also with one thread in view, so that
        functions keep their numbers in every view)."""
        self._text0, self._origin_table, self._origin_row = [], [], []
        self._modules = None
        keys_of, shared = self._row_keys()
        by_key: Dict[object, int] = {}
        for ti, table in enumerate(self.report.threads):
            tid = table.thread_id
            if keys_of is None:
                # The only table: every row a function of its own.
                ids = new = list(range(len(table)))
            else:
                keys = keys_of[ti]
                if shared:
                    keys = [(key, tid, k) if key in shared else key for k, key in enumerate(keys)]
                ids = list(map(by_key.get, keys))
                new = [k for k, fid in enumerate(ids) if fid is None] if None in ids else []
                first = len(self._text0)
                for fid, k in enumerate(new, first):
                    by_key[keys[k]] = ids[k] = fid
            if new:
                cells, addresses = table.function_cells, table.address_cells
                whole = len(new) == len(table)
                if addresses is not None:
                    texts = [cells[k] or addresses[k] for k in new]
                else:
                    texts = list(cells) if whole else list(map(cells.__getitem__, new))
                self._text0 += texts
                self._origin_table += repeat(ti, len(new))
                self._origin_row += new
            self.row_functions.append(ids if self.thread is None or tid == self.thread else None)

    @property
    def _module(self):
        """Each function's module (None without the Module column), from
        its first row; made when first asked for (top needs few)."""
        if self._modules is None:
            if not self.layout.module:
                self._modules = [None] * len(self._text0)
            else:
                tables = self.report.threads
                per_table = {}
                for ti in set(self._origin_table):
                    table = tables[ti]
                    per_table[ti] = table.cell_names.modules_of(table.module_cells)
                self._modules = list(map(lambda ti, k: per_table[ti][k], self._origin_table, self._origin_row))
        return self._modules

    def module_of(self, fid):
        if self._modules is not None:
            return self._modules[fid]
        return self.report.threads[self._origin_table[fid]].module_of(self._origin_row[fid]) \
            if self.layout.module else None

    def _sum_rows(self):
        """Each function's calls, recursions, self and inclusive time: its
        rows' sums over the tables in view, a column at a time; and each
        table's summary."""
        timing = self.timing
        n = len(self._text0)
        self._calls, self._rows = [0] * n, [0] * n
        self._recursions = [0] * n if self.layout.recursions else None
        self._self = [0.0] * n if timing.has_self else None
        self._hier = [0.0] * n if timing.has_hier else None
        self._seen = 0      # ids below it have rows in a table summed already
        for table, ids in zip(self.report.threads, self.row_functions):
            counts = table.columns["Count"]
            selfs = timing.self_values(table)
            self.threads.append(ThreadSummary(table.thread_id, table.max_depth, len(table), sum(counts),
                                              sum(selfs) if selfs is not None else None, table.preamble))
            if ids is None:
                continue
            columns = [(self._calls, counts), (self._rows, None)]
            if self._recursions is not None:
                columns.append((self._recursions, table.columns["Recursions"]))
            if self._self is not None:
                columns.append((self._self, selfs))
            if self._hier is not None:
                columns.append((self._hier, timing.hier_values(table)))
            # A table's rows are distinct functions: each id once, so each
            # column adds into the sums by its ids, all at once.
            fresh = self._fresh_ids(ids)
            for acc, values in columns:
                if fresh is not None:
                    # Functions first seen in this table, in order: its
                    # values are their sums so far.
                    acc[fresh] = repeat(1, len(ids)) if values is None else values
                    continue
                added = map(add, map(acc.__getitem__, ids), repeat(1) if values is None else values)
                deque(map(acc.__setitem__, ids, added), maxlen=0)

    def _fresh_ids(self, ids):
        """The slice of function ids that ids is, where those functions have
        no rows in an earlier table (their sums are still zero); else None."""
        if not ids or ids[-1] - ids[0] != len(ids) - 1 or ids[0] < self._seen:
            self._seen = max(self._seen, max(ids) + 1 if ids else 0)
            return None
        if ids != list(range(ids[0], ids[-1] + 1)):
            self._seen = max(self._seen, max(ids) + 1)
            return None
        self._seen = ids[-1] + 1
        return slice(ids[0], ids[-1] + 1)

    def _number_alike(self):
        """Functions that would show alike (name and module) are told apart
        by number; those that share all their cells are ambiguous: only an
        address tells them apart."""
        self._numbers = {}
        self.ambiguity = None
        if len(set(self._text0)) == len(self._text0):
            return
        pairs = list(zip(self._text0, self._module))
        if len(set(pairs)) == len(pairs):
            return
        alike = {}
        for fid, key in enumerate(pairs):
            alike.setdefault(key, []).append(fid)
        ambiguous = []
        for group in alike.values():
            if len(group) < 2:
                continue
            for n, fid in enumerate(group[1:], 2):
                self._numbers[fid] = n
            same_cells = {}
            for fid in group:
                table = self.report.threads[self._origin_table[fid]]
                same_cells.setdefault(table.module_cells[self._origin_row[fid]], []).append(fid)
            ambiguous += [g for g in same_cells.values() if len(g) > 1]
        if ambiguous:
            self.ambiguity = Ambiguity(sum(len(g) for g in ambiguous), len(ambiguous), not self.layout.address)

    def _totals(self):
        """What the tables hold in all, what the report's totals hold beyond
        them (the threads it leaves out), and what shares are of."""
        timing = self.timing
        in_view = [t for t, ids in zip(self.threads, self.row_functions) if ids is not None]
        tabled_self = sum(t.self or 0.0 for t in self.threads)
        tabled_calls = sum(t.calls for t in self.threads)
        tabled_functions = sum(t.functions for t in self.threads)
        header = self.report.header
        self.tabled_self = tabled_self if timing.has_self else None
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
        self.calls_in_view = sum(t.calls for t in in_view)
        # Shares are of the counted time of all threads; with one thread in
        # view, of that thread's own time.
        self.base = timing.counted
        self.base_source = "counted"
        if self.thread is not None:
            own = next((t.self for t in self.threads if t.thread_id == self.thread), None)
            self.base = own if own else None
            self.base_source = "thread"

    # --- the functions --------------------------------------------------------

    @property
    def all_functions(self) -> List[Function]:
        """Every function of the report, by id."""
        if self._all is None:
            self._all = [Function(self, fid) for fid in range(len(self._text0))]
        return self._all

    @property
    def functions(self) -> List[Function]:
        """The functions with rows in the tables in view, by id."""
        if self._functions is None:
            self._functions = [f for f in self.all_functions if f.row_count]
        return self._functions

    def function_count(self):
        """How many functions have rows in view."""
        return len(self._rows) - self._rows.count(0)

    def sorted_functions(self, by="self"):
        return self.ranked(by, 0)

    def ranked(self, by="self", count=20):
        """The first count functions in view (0: all), largest first by
        self time, inclusive time or calls; ties by calls, then by label."""
        primary = {"count": self._calls, "hier": self._hier, "self": self._self}[by]
        if primary is None:
            primary = [-1.0] * len(self._calls)
        rows = self._rows
        in_view = range(len(rows)) if 0 not in rows else list(compress(range(len(rows)), rows))
        if count and count < len(in_view):
            # The count largest, and every one that ties with the last of
            # them: only those need the whole order.
            whole = isinstance(in_view, range)
            values = primary if whole else list(map(primary.__getitem__, in_view))
            cut = heapq.nlargest(count, values)[-1]
            in_view = list(compress(in_view, map(ge, values, repeat(cut))))
        else:
            in_view = list(in_view)
        calls, text0, numbers = self._calls, self._text0, self._numbers
        if len(set(map(primary.__getitem__, in_view))) == len(in_view):
            in_view.sort(key=primary.__getitem__, reverse=True)
        else:
            # Modules of the few that tie, or of all where most do.
            module = self._module if len(in_view) > 5000 else {fid: self.module_of(fid) for fid in in_view}
            in_view.sort(key=lambda fid: (-primary[fid], -calls[fid], module[fid] or "", text0[fid],
                                          numbers.get(fid, 1)))
        shown = in_view[:count] if count else in_view
        functions = self._all
        return [functions[fid] for fid in shown] if functions is not None else \
            [Function(self, fid) for fid in shown]

    # --- shares ---------------------------------------------------------------

    def share(self, value):
        """Percent of the time shares are taken of, or None."""
        if value is None or not self.base:
            return None
        return value * 100.0 / self.base

    def share_of_counted(self, value):
        counted = self.timing.counted
        if value is None or not counted:
            return None
        return value * 100.0 / counted

    def rounded_away(self):
        """With only whole milliseconds: the part of the time in rows that
        show 0 ms, as (share in percent, how it was found), or None when it
        cannot be told or the report has finer times."""
        timing = self.timing
        if timing.unit != "us" or timing.precise or not timing.has_self:
            return None
        report = self.report
        tables = [t for t in report.threads if self.thread is None or t.thread_id == self.thread]
        rows = sum(len(t) for t in tables)
        if not rows:
            return None
        zero = sum(t.columns["SelfTime"].count(0) for t in tables)
        if self.thread is None and report.header is not None and self.untabled_calls == 0 \
                and timing.counted:
            # Every call is in a table: what the shown milliseconds miss
            # of the counted time is in rows that show less than they took.
            return max(0.0, 100.0 * (timing.counted - self.tabled_self) / timing.counted), zero, rows
        if report.layout.percent:
            def middle(percents):
                # A printed share is 0.05 above the middle of what it stands
                # for; a share printed 0.0 stands for nothing. (A share the
                # DLL prints is 0.0 or at least 0.1.)
                percents = list(percents)
                return max(sum(percents) - 0.05 * (len(percents) - percents.count(0.0)), 0.0)
            hidden = sum(middle(compress(t.columns["SelfPercent"], map(not_, t.columns["SelfTime"])))
                         for t in tables)
            whole = sum(middle(t.columns["SelfPercent"]) for t in tables)
            return (100.0 * hidden / whole if whole else 0.0), zero, rows
        return None, zero, rows

    # --- threads --------------------------------------------------------------

    def main_thread(self):
        """The id of the thread that runs the program's main function (a row
        of that name, or a call site in it), where one thread surely does;
        else None."""
        found = []
        for table in self.report.threads:
            names = set(table.function_cells)
            names.update(c.rpartition(" + ")[0] or c for c in table.site_columns().functions)
            if any(_MAIN.fullmatch(n) for n in names if "main" in n.lower()):
                found.append(table.thread_id)
        return found[0] if len(found) == 1 else None

    # --- callers and callees --------------------------------------------------

    @property
    def graph(self) -> CallGraph:
        if self._graph is None:
            self._graph = CallGraph(self)
        return self._graph

    @property
    def files(self):
        """The files call sites name (numbers in Site.file)."""
        return self.graph.files

    def callers(self):
        """Per function id: its callers over all tables in view, one entry
        per caller, with the estimate of the function's inclusive time
        through it (None without inclusive times): (Caller, estimate)."""
        return {fid: [(c, c.estimate) for c in callers] for fid, callers in self.graph.merged().items()}
