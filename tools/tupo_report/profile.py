"""Figures computed from a report as read: the report's functions (kept
apart as the report's rows are, merged over threads only where they are
the same function), times in one unit, shares, callers and callees.

Which rows are one function. The rows of one thread table are distinct
functions, whatever their cells say. Where the report has an Address
column, a function is its address. Otherwise it is its name cells (the
Function and the Module cell, module!file@line): rows of different threads
with the same cells are merged, unless some table holds two rows with
those cells; such rows cannot be matched across threads, so each stays a
function of its own. Functions that would show alike (the same name in
the same module) are told apart in what is shown by "#2", "#3" after the
name, in the order of the tables and their rows."""

from collections import deque
from dataclasses import dataclass, field
from itertools import chain, compress, repeat
from operator import add, itemgetter, sub
from typing import Dict, List, Optional

from .errors import check_thread
from .model import CapReport, Layout, Name, PollReport, Position


class Timing:
    """How the times of one call-attributed report are read, and what the
    counted time of all threads is.

    unit is "us" (microseconds: ticks times gMicroSecsPerTick where the
    report has both, else its whole milliseconds), "ticks" (ticks without
    gMicroSecsPerTick to convert them), "percent" (only the percent
    columns) or None (no time at all, only calls).

    resolution is how far a time read may be from the time measured, in
    the unit: half a millisecond for whole milliseconds, half a tick for
    ticks, 0.05 points for the one-decimal percentages."""

    def __init__(self, report: CapReport):
        layout = report.layout or Layout()
        header = report.header
        self.notes = []
        self.resolution = 0.0
        if report.layout is None and header is not None:
            # No table at all: the header still gives the counted time,
            # all of it in threads without a table.
            self.unit, self.precise = "us", True
            self._self, self._hier = ("zero", None), None
            self.resolution = 0.5 * header.us_per_tick
        elif layout.ticks and header is not None:
            self.unit, self.precise = "us", True
            us = header.us_per_tick
            self._self = ("SelfTicks", us)
            self._hier = ("HierTicks", us) if layout.hier else None
            self.resolution = 0.5 * us
        elif layout.time:
            self.unit, self.precise = "us", False
            self._self = ("SelfTime", 1000.0)
            self._hier = ("HierTime", 1000.0) if layout.hier else None
            self.resolution = 500.0
        elif layout.ticks:
            self.unit, self.precise = "ticks", True
            self._self = ("SelfTicks", 1.0)
            self._hier = ("HierTicks", 1.0) if layout.hier else None
            self.resolution = 0.5
            self.notes.append("times are in ticks (16 counter units): the report has no "
                              "header to convert them and no millisecond columns")
        elif layout.percent:
            # A printed percentage is the share raised by 0.05 and rounded
            # to one decimal: the middle of what it can stand for is 0.05 less.
            self.unit, self.precise = "percent", False
            self._self = ("SelfPercent", None)
            self._hier = ("HierPercent", None) if layout.hier else None
            self.resolution = 0.05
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

    @staticmethod
    def _values(how, table):
        if how is None:
            return None
        column, factor = how
        if column == "zero":
            return [0.0] * len(table)
        values = table.columns[column]
        if factor is None:
            return [p - 0.05 if p > 0.05 else 0.0 for p in values]
        return list(map(float(factor).__mul__, values))

    def self_values(self, table):
        """The self times of a table's rows, in the unit; None without."""
        return self._values(self._self, table)

    def hier_values(self, table):
        return self._values(self._hier, table)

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
            best, best_k, best_table = None, None, None
            for table in report.threads:
                for k, p in enumerate(table.columns["SelfPercent"]):
                    if best is None or p > best:
                        best, best_k, best_table = p, k, table
            if best is not None and best > 0.05:
                own = self.self_values(best_table)[best_k]
                return own * 100.0 / (best - 0.05), "estimate"
        self.notes.append("the report holds no counted total (no header and no percent "
                          "columns): shares of it are not shown")
        return None, None


class Function:
    """One function of the report: its rows summed over the threads it is
    merged over."""
    __slots__ = ("id", "key", "_name", "_table", "_row", "text0", "module", "number", "calls", "recursions",
                 "self", "hier", "row_count", "_label")

    def __init__(self, fid, key, table, k, recursions, self_time, hier):
        self.id = fid
        self.key = key
        # Its Name is made when asked for, from its first row.
        self._name = None
        self._table, self._row = table, k
        self.text0 = table.text_of(k)     # the name as the report writes it
        self.module = table.module_of(k)
        self.number = 1           # 2, 3, ... for the second, third function with these cells
        self.calls = 0
        self.recursions = recursions
        self.self = self_time
        self.hier = hier
        self.row_count = 0        # its rows in the tables in view
        self._label = None

    @property
    def name(self) -> Name:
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


@dataclass
class ThreadSummary:
    thread_id: int
    max_depth: Optional[int]
    functions: int
    calls: int
    self: Optional[float]


@dataclass
class Ambiguity:
    functions: int            # functions that share their name cells with another
    cells: int                # distinct name cells they share
    unmerged: bool            # without addresses: such rows were not matched across threads


class Profile:
    """A call-attributed report's functions, merged over its threads (or
    those of one thread), with the report-wide totals."""

    def __init__(self, report: CapReport, thread: Optional[int] = None):
        check_thread(thread, [t.thread_id for t in report.threads], "table", report.path)
        self.report = report
        self.thread = thread
        self.timing = timing = Timing(report)
        layout = report.layout or Layout()
        self.layout = layout
        self.functions: List[Function] = []       # those with rows in view
        self.all_functions: List[Function] = []   # all, by id
        self.threads: List[ThreadSummary] = []
        # Per table of the report: the function id of each of its rows
        # (None for a table outside the view).
        self.row_functions: List[Optional[List[int]]] = []
        self._sites = None
        self.files = Strings()      # the files call sites name
        tabled_self = 0.0
        tabled_calls = 0
        tabled_functions = 0
        # Keys of every table's rows; cells that two rows of one table share.
        # Over all tables, also with one thread in view, so that functions
        # keep their numbers in every view.
        keys_of = {}
        shared = set()
        for table in report.threads:
            if layout.address:
                keys = table.address_cells
            else:
                keys = list(zip(table.function_cells, table.module_cells))
            keys_of[id(table)] = keys
            if len(set(keys)) != len(keys):
                seen = set()
                for key in keys:
                    if key in seen:
                        shared.add(key)
                    seen.add(key)

        by_key: Dict[object, int] = {}
        sums = {}
        has_rec = bool(layout.recursions)
        zero_self = 0.0 if timing.has_self else None
        zero_hier = 0.0 if timing.has_hier else None
        for ti, table in enumerate(report.threads):
            counts = table.columns["Count"]
            selfs = timing.self_values(table)
            t_calls = sum(counts)
            t_self = sum(selfs) if selfs is not None else None
            self.threads.append(ThreadSummary(table.thread_id, table.max_depth, len(table), t_calls, t_self))
            tabled_self += t_self or 0.0
            tabled_calls += t_calls
            tabled_functions += len(table)
            keys = keys_of[id(table)]
            tid = table.thread_id
            if shared:
                # Two rows of one table with these cells: not matched with
                # any row of another table.
                keys = [(key, tid, k) if key in shared else key for k, key in enumerate(keys)]
            # A function id for each row, new functions made as they come.
            ids = list(map(by_key.get, keys))
            if None in ids:
                for k, key in enumerate(keys):
                    if ids[k] is None:
                        fid = by_key.get(key)
                        if fid is None:
                            fid = by_key[key] = len(self.all_functions)
                            self.all_functions.append(Function(fid, key, table, k, 0 if has_rec else None,
                                                               zero_self, zero_hier))
                        ids[k] = fid
            if thread is not None and tid != thread:
                # Out of view: its functions only take their numbers.
                self.row_functions.append(None)
                continue
            self.row_functions.append(ids)
            # The sums, a column at a time.
            columns = [("calls", counts), ("rows", None)]
            if has_rec:
                columns.append(("recursions", table.columns["Recursions"]))
            if selfs is not None:
                columns.append(("self", selfs))
            hiers = timing.hier_values(table)
            if hiers is not None:
                columns.append(("hier", hiers))
            # A table's rows are distinct functions: each id once, so each
            # column adds into the sums by its ids, all at once.
            n = len(self.all_functions)
            for name, values in columns:
                acc = sums.get(name)
                if acc is None:
                    acc = sums[name] = []
                acc.extend(repeat(0, n - len(acc)))
                added = map(add, map(acc.__getitem__, ids), repeat(1) if values is None else values)
                deque(map(acc.__setitem__, ids, added), maxlen=0)
        functions = self.all_functions
        for name, acc in sums.items():
            attr = "row_count" if name == "rows" else name
            for f, v in zip(functions, acc):
                setattr(f, attr, v)

        # Functions that would show alike (name and module) are told apart
        # by number; those that share all their cells are ambiguous: only
        # an address tells them apart.
        self.functions = [f for f in self.all_functions if f.row_count]
        alike, same_cells = {}, {}
        for f in self.all_functions:
            alike.setdefault((f.text0, f.module), []).append(f)
            same_cells.setdefault((f.text0, f._table.module_cells[f._row]), []).append(f)
        for g in alike.values():
            for n, f in enumerate(g[1:], 2):
                f.number = n
        ambiguous = [g for g in same_cells.values() if len(g) > 1]
        self.ambiguity = Ambiguity(sum(len(g) for g in ambiguous), len(ambiguous),
                                   not layout.address) if ambiguous else None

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
        # Shares are of the counted time of all threads; with one thread in
        # view, of that thread's own time.
        self.base = timing.counted
        self.base_source = "counted"
        if thread is not None:
            own = next((t.self for t in self.threads if t.thread_id == thread), None)
            self.base = own if own else None
            self.base_source = "thread"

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

    def sorted_functions(self, by="self"):
        def key(f):
            if by == "count":
                primary = f.calls
            elif by == "hier":
                primary = f.hier if f.hier is not None else -1.0
            else:
                primary = f.self if f.self is not None else -1.0
            # Ties in the order of the labels (module!name #n), without
            # making them.
            return (-primary, -f.calls, f.module or "", f.text0, f.number)
        return sorted(self.functions, key=key)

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
            hidden = sum(max(p - 0.05, 0.0) for t in tables
                         for p, ms in zip(t.columns["SelfPercent"], t.columns["SelfTime"]) if ms == 0)
            whole = sum(max(p - 0.05, 0.0) for t in tables for p in t.columns["SelfPercent"])
            return (100.0 * hidden / whole if whole else 0.0), zero, rows
        return None, zero, rows

    # --- callers and callees --------------------------------------------------

    def table_callers(self):
        """Per table in view (None for the others): (per row its callers as
        Caller entries, the table's call graph's components). Made once."""
        if self._sites is None:
            self._sites = [None if ids is None else _table_callers(self, self.report.threads[ti], ids)
                           for ti, ids in enumerate(self.row_functions)]
        return self._sites

    def callers(self):
        """Per function id: its callers over all tables in view, one entry
        per caller, with the estimate of the function's inclusive time
        through it (None without inclusive times): (Caller, estimate)."""
        out = {}
        for ti, per_table in enumerate(self.table_callers()):
            if per_table is None:
                continue
            estimates = _estimates(self, ti)
            ids = self.row_functions[ti]
            for k, callers in enumerate(per_table[0]):
                if not callers:
                    continue
                merged = out.get(ids[k])
                if merged is None:
                    merged = out[ids[k]] = {}
                for i, c in enumerate(callers):
                    e = estimates[k][i] if estimates is not None else None
                    key = c[0] if c[0] >= 0 else (c[1], c[2])
                    m = merged.get(key)
                    if m is None:
                        merged[key] = [Caller([c[0], c[1], c[2], c[3], list(c[4])]), e]
                    else:
                        m[0][3] += c[3]
                        m[0][4].extend(c[4])
                        if e is not None:
                            m[1] += e
        return {fid: [tuple(m) for m in merged.values()] for fid, merged in out.items()}


class Strings:
    """A table of texts that recur (files, modules): a number for each, in
    the order first seen, after any given to start with."""

    def __init__(self, first=()):
        self.items = list(first)
        self.index = {text: at for at, text in enumerate(self.items)}

    def __call__(self, text):
        text = text or ""
        at = self.index.get(text)
        if at is None:
            at = self.index[text] = len(self.items)
            self.items.append(text)
        return at


class Caller(list):
    """One caller of a function: [caller id or -1 where the caller has no
    row, its name (without displacement) and module where it has none,
    calls, its call sites as [displacement as written (" + 2a" or ""),
    file (its number in Profile.files), line, calls]]."""
    __slots__ = ()

    caller = property(lambda c: c[0])
    name = property(lambda c: c[1])
    module = property(lambda c: c[2])
    count = property(lambda c: c[3])
    sites = property(lambda c: c[4])


_HEX_DIGITS = "0123456789abcdef"


def _site_columns(table):
    """The call-site rows of a table as columns: (count, function cell,
    module cell, address cell or None), and where each row's sites begin
    and end (row k: starts[k] to starts[k + 1])."""
    sites = table._sites
    if table._functions is None and sites is not None:
        rows = sites.rows
        # The rows were checked when read: every one has the same cells.
        period = rows[0].count("\t") if rows else 1
        cells = "".join(rows).split("\t")
        at = period - 3 - (1 if table.address_cells is not None else 0)   # the count's cell
        counts = list(map(int, cells[at:-1:period]))
        a = 1 if table.address_cells is not None else 0
        addresses = cells[at + 1:-1:period] if a else None
        functions = cells[at + 1 + a:-1:period]
        modules = cells[at + 2 + a:-1:period]
        row_at = table._row_at
        starts = [i - k for k, i in enumerate(row_at)] + [len(rows)]
        return counts, functions, modules, addresses, starts
    counts, functions, modules, addresses, starts = [], [], [], [], [0]
    for row in table.functions:
        for c in row.callers:
            name = c.caller
            counts.append(c.count)
            functions.append("" if table.address_cells is not None and not name.resolved else name.text)
            modules.append(name.cell)
            addresses.append(f"{name.address:016X}" if name.address is not None else "")
        starts.append(len(counts))
    return counts, functions, modules, addresses if table.address_cells is not None else None, starts


def _table_callers(profile, table, ids):
    """One table's callers per row, as Caller entries, and the table's
    call graph's strongly connected components (a number per row).

    The caller of a call site is the row the site lies in: by address where
    the report has them (the site's address less its displacement is the
    function's), else by name and module in the same table where only one
    row fits; among rows of one name, the one in the site's file that
    starts last before the site's line.

    The work is done a column at a time where it can be (a report has
    hundreds of thousands of sites); only rows with two sites of one caller
    are merged one by one."""
    counts, functions, modules, addresses, starts = _site_columns(table)
    n = len(counts)
    names = table.cell_names
    module_column = profile.layout.module
    files = profile.files

    def where(head):
        """(module, file's number in profile.files) of a Module cell's
        module!file."""
        p = names.position(head + "@")
        if p is not None:
            module, file = p.module, p.file
        else:
            module, _, file = head.partition("!")
        return module, files(file)

    # "Caller + 2a": the caller's name and the displacement as written.
    parts = list(map(str.rpartition, functions, repeat(" + ")))
    bases = list(map(itemgetter(0), parts))
    seps = list(map(itemgetter(1), parts))
    tails = list(map(itemgetter(2), parts))
    suffixes = list(map(add, seps, tails))
    if "" in seps or "".join(compress(tails, seps)).strip(_HEX_DIGITS):
        # Some without a displacement (or with text that is not one).
        for j in range(n):
            if not seps[j] or tails[j].strip(_HEX_DIGITS) or not tails[j]:
                bases[j], suffixes[j] = functions[j], ""
    # module!file@line: module and file per distinct module!file.
    if module_column:
        mparts = list(map(str.rpartition, modules, repeat("@")))
        heads = list(map(itemgetter(0), mparts))
        cache = {h: where(h) for h in set(heads)}
        places = list(map(cache.__getitem__, heads))
        site_modules = list(map(itemgetter(0), places))
        site_files = list(map(itemgetter(1), places))
        line_cells = list(map(itemgetter(2), mparts))
        if "" in line_cells:
            lines = [int(x) if x else 0 for x in line_cells]
        else:
            lines = list(map(int, line_cells))
    else:
        cache = {}
        site_modules = [None] * n
        site_files = [files("")] * n
        lines = [0] * n

    # The caller's row in this table (-1: none).
    if addresses is not None:
        by_address = {int(a, 16): k for k, a in enumerate(table.address_cells)}
        callers = []
        for j in range(n):
            caller = -1
            if addresses[j] and functions[j]:
                caller = by_address.get(int(addresses[j], 16) - (int(tails[j], 16) if suffixes[j] else 0), -1)
            if not functions[j]:
                bases[j] = addresses[j]
            callers.append(caller)
    else:
        by_name, shared = {}, set()
        heads_of_rows = [m.rpartition("@")[0] for m in table.module_cells] if module_column else None
        for k, fcell in enumerate(table.function_cells):
            module = None
            if heads_of_rows is not None:
                w = cache.get(heads_of_rows[k])
                if w is None:
                    w = cache[heads_of_rows[k]] = where(heads_of_rows[k])
                module = w[0]
            key = (fcell, module)
            if key in by_name:
                shared.add(key)
            by_name[key] = k
        keys = list(zip(bases, site_modules))
        callers = list(map(by_name.get, keys, repeat(-1)))
        if shared:
            rows_of = {}
            for k, fcell in enumerate(table.function_cells):
                key = (fcell, cache[heads_of_rows[k]][0] if heads_of_rows is not None else None)
                if key in shared:
                    rows_of.setdefault(key, []).append(k)
            for j in range(n):
                if keys[j] in shared:
                    callers[j] = _nearest(table, rows_of[keys[j]], files.items[site_files[j]], lines[j]) \
                        if lines[j] else -1

    # Entries in the page's shape: [caller, its name and module where it
    # has no row, calls, its sites [[displacement, file, line, calls]]].
    row_of_site = list(chain.from_iterable(map(repeat, range(len(table)), map(sub, starts[1:], starts[:-1]))))
    edges = [[] for _ in range(len(table))]    # caller row -> callee rows
    for c, k in zip(callers, row_of_site):
        if c >= 0:
            edges[c].append(k)
    ids_ = list(ids) + [-1]                     # [-1] -> -1
    caller_ids = list(map(ids_.__getitem__, callers))
    unnamed = [b if c < 0 else "" for b, c in zip(bases, callers)]
    unmoduled = [m if c < 0 else None for m, c in zip(site_modules, callers)]
    sites = map(list, zip(suffixes, site_files, lines, counts))
    entries = list(map(Caller, zip(caller_ids, unnamed, unmoduled, counts, map(list, zip(sites)))))
    group_keys = list(zip(callers, unnamed, unmoduled))
    per_row = []
    for k in range(len(table)):
        a, b = starts[k], starts[k + 1]
        if b - a <= 1 or len(set(group_keys[a:b])) == b - a:
            per_row.append(entries[a:b])
            continue
        merged = {}
        for j in range(a, b):
            g = merged.get(group_keys[j])
            if g is None:
                merged[group_keys[j]] = entries[j]
            else:
                g[3] += entries[j][3]
                g[4].extend(entries[j][4])
        per_row.append(list(merged.values()))
    return per_row, _components(edges)


def _estimates(profile, ti):
    """The gprof-style estimate, per row of table ti and per caller entry
    of that row, of the function's inclusive time through that caller: its
    inclusive time in this thread shared over its callers by call counts.
    Calls from inside a recursion (from a caller that the function itself
    reaches, in this thread's call graph) get no share: their time is in
    the outer call already, as gprof leaves calls within a cycle out of
    what it propagates. (The page computes the same from the components.)"""
    per_row, component = profile.table_callers()[ti]
    hiers = profile.timing.hier_values(profile.report.threads[ti])
    if hiers is None:
        return None
    row_of = {fid: k for k, fid in enumerate(profile.row_functions[ti])}
    out = []
    for k, callers in enumerate(per_row):
        me = component[k]
        fid = profile.row_functions[ti][k]
        inside = [c[0] >= 0 and component[row_of[c[0]]] == me for c in callers]
        if all(inside):
            inside = [c[0] == fid for c in callers]
        total = sum(c[3] for c, i in zip(callers, inside) if not i)
        out.append([0.0 if i or not total else hiers[k] * c[3] / total for c, i in zip(callers, inside)])
    return out


def _nearest(table, found, file, line):
    """Among rows of one name, the one in file that starts last at or
    before line, if only one does."""
    best, best_line = [], -1
    for k in found:
        p = table.name(k).position
        if p is None or p.file != file or p.line is None or p.line > line:
            continue
        if p.line > best_line:
            best, best_line = [k], p.line
        elif p.line == best_line:
            best.append(k)
    return best[0] if len(best) == 1 else -1


def _components(edges):
    """Strongly connected components of a graph given as lists of
    successors per node 0..n-1: a component number per node; iterative
    Tarjan."""
    n = len(edges)
    index = [-1] * n
    low = [0] * n
    on_stack = [False] * n
    component = [-1] * n
    stack = []
    counter = 0
    for root in range(n):
        if index[root] >= 0:
            continue
        if not edges[root]:
            # No successor: a component of its own.
            index[root] = low[root] = component[root] = counter
            counter += 1
            continue
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack[root] = True
        work = [(root, iter(edges[root]))]
        while work:
            node, successors = work[-1]
            for child in successors:
                if index[child] < 0:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack[child] = True
                    work.append((child, iter(edges[child])))
                    break
                if on_stack[child] and index[child] < low[node]:
                    low[node] = index[child]
            else:
                work.pop()
                if work:
                    parent = work[-1][0]
                    if low[node] < low[parent]:
                        low[parent] = low[node]
                if low[node] == index[node]:
                    while True:
                        member = stack.pop()
                        on_stack[member] = False
                        component[member] = index[node]
                        if member == node:
                            break
    return component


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
