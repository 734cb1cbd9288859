"""Callers and callees of a call-attributed report: each function's callers
per thread from its call-site rows, the call graph they make, and the
estimate of a function's inclusive time through each caller, made here
once for every command and the page.

The caller of a call site is the row the site lies in: by address where
the report has them (the site's address less its displacement is the
function's), else by name and module in the same table where only one row
fits; among rows of one name, the one in the site's file that starts last
before the site's line.

The estimate is gprof's: a function's inclusive time in a thread shared
over its callers in that thread by their calls. Calls from inside a
recursion (from a caller that the function itself reaches, in the thread's
call graph) get no share: their time is in the outer call already, as
gprof leaves calls within a cycle out of what it propagates."""

from dataclasses import dataclass, field
from itertools import chain, compress, repeat
from operator import add, itemgetter, sub
from typing import Dict, List, Optional

_HEX_DIGITS = "0123456789abcdef"


class Strings:
    """A table of texts that recur (files, modules, names): a number for
    each, in the order first seen, after any given to start with."""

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


@dataclass(slots=True)
class Site:
    """Calls from one call site of a caller."""
    displacement: str      # as written after the caller's name (" + 2a"), or ""
    file: int              # the site's source file: its number in CallGraph.files
    line: int              # its line, 0 where unknown
    calls: int

    @property
    def key(self):
        return (self.displacement, self.file, self.line)


@dataclass(slots=True)
class Caller:
    """One caller of a function, with all its call sites to it."""
    caller: int                         # its function id; -1 where the caller has no row
    name: str                           # where it has none: its name, without displacement ("" else)
    module: Optional[str]               # ... and its module
    count: int                          # calls from it
    sites: List[Site] = field(default_factory=list)
    estimate: Optional[float] = None    # the callee's inclusive time through it (None without inclusive times)
    recursive: bool = False             # its calls come from inside a recursion of the callee

    @property
    def key(self):
        """What one caller is across threads: its function, or its name."""
        return self.caller if self.caller >= 0 else (self.name, self.module)

    def merged_with(self, other):
        """This caller's entry with another's (another thread's) added."""
        self.count += other.count
        at = {s.key: s for s in self.sites}
        for s in other.sites:
            mine = at.get(s.key)
            if mine is None:
                s = at[s.key] = Site(s.displacement, s.file, s.line, s.calls)
                self.sites.append(s)
            else:
                mine.calls += s.calls
        if other.estimate is not None:
            self.estimate = (self.estimate or 0.0) + other.estimate
        self.recursive = self.recursive and other.recursive
        return self


@dataclass
class TableGraph:
    """One thread's table: per row its callers, and the component of the
    table's call graph each row is in (rows calling each other in a cycle
    share one)."""
    callers: List[List[Caller]]
    component: List[int]


class CallGraph:
    """The callers of every function in a profile's view, per table and
    merged over the tables."""

    def __init__(self, profile):
        self.profile = profile
        self.files = Strings()          # the files call sites name
        self._tables = None
        self._merged = None

    def tables(self) -> List[Optional[TableGraph]]:
        """Per table of the report, its TableGraph (None for a table out of
        view). Made once."""
        if self._tables is None:
            p = self.profile
            self._tables = [None if ids is None else _table_graph(p, self.files, ti, ids)
                            for ti, ids in enumerate(p.row_functions)]
        return self._tables

    def merged(self) -> Dict[int, List[Caller]]:
        """Per function id: its callers over all tables in view, one entry
        per caller, their sites and estimates added up."""
        if self._merged is None:
            out = {}
            for ti, graph in enumerate(self.tables()):
                if graph is None:
                    continue
                ids = self.profile.row_functions[ti]
                for k, callers in enumerate(graph.callers):
                    if not callers:
                        continue
                    by_key = out.setdefault(ids[k], {})
                    for c in callers:
                        m = by_key.get(c.key)
                        if m is None:
                            by_key[c.key] = Caller(c.caller, c.name, c.module, 0, [], None, True).merged_with(c)
                        else:
                            m.merged_with(c)
            self._merged = {fid: list(by_key.values()) for fid, by_key in out.items()}
        return self._merged


# --- one table's callers, step by step -------------------------------------------

def _table_graph(profile, files, ti, ids):
    """One table's callers per row, as Caller entries with their estimates,
    and its call graph's components. The work is done a column at a time
    where it can be (a report has hundreds of thousands of sites)."""
    table = profile.report.threads[ti]
    sites = table.site_columns()
    bases, displacements, tails = _caller_names(sites.functions)
    places = _SitePlaces(table, files, profile.layout.module, sites.modules)
    callers = _caller_rows(table, sites, bases, tails, displacements, places, profile.layout.module)
    per_row, edges = _entries(table, ids, sites, callers, bases, displacements, places)
    component = _components(edges)
    hiers = profile.timing.hier_values(table)
    if hiers is not None:
        _estimate(per_row, component, ids, hiers)
    return TableGraph(per_row, component)


def _caller_names(functions):
    """Each site's "Caller + 2a" taken apart: the caller's name, the
    displacement as written (" + 2a", or "" where there is none) and its
    digits."""
    parts = list(map(str.rpartition, functions, repeat(" + ")))
    bases = list(map(itemgetter(0), parts))
    seps = list(map(itemgetter(1), parts))
    tails = list(map(itemgetter(2), parts))
    displacements = list(map(add, seps, tails))
    if "" in seps or "".join(compress(tails, seps)).strip(_HEX_DIGITS):
        # Some without a displacement (or with text that is not one).
        for j in range(len(functions)):
            if not seps[j] or tails[j].strip(_HEX_DIGITS) or not tails[j]:
                bases[j], displacements[j] = functions[j], ""
    return bases, displacements, tails


class _SitePlaces:
    """The module, file (its number in files) and line of every site, from
    its Module cell (module!file@line), each module!file split once."""

    def __init__(self, table, files, module_column, cells):
        self.table = table
        self.files = files
        self.cache = {}
        n = len(cells)
        if module_column:
            parts = list(map(str.rpartition, cells, repeat("@")))
            heads = list(map(itemgetter(0), parts))
            for h in set(heads):
                self.where(h)
            places = list(map(self.cache.__getitem__, heads))
            self.modules = list(map(itemgetter(0), places))
            self.file_ids = list(map(itemgetter(1), places))
            line_cells = list(map(itemgetter(2), parts))
            self.lines = [int(x) if x else 0 for x in line_cells] if "" in line_cells else list(map(int, line_cells))
        else:
            self.modules = [None] * n
            self.file_ids = [files("")] * n
            self.lines = [0] * n

    def where(self, head):
        """(module, file's number) of a Module cell's module!file."""
        w = self.cache.get(head)
        if w is None:
            p = self.table.cell_names.position(head + "@")
            if p is not None:
                module, file = p.module, p.file
            else:
                module, _, file = head.partition("!")
            w = self.cache[head] = (module, self.files(file))
        return w


def _caller_rows(table, sites, bases, tails, displacements, places, module_column):
    """The row in this table each site lies in (-1: none, or not surely one)."""
    functions, addresses = sites.functions, sites.addresses
    n = len(functions)
    if addresses is not None:
        by_address = {int(a, 16): k for k, a in enumerate(table.address_cells)}
        callers = []
        for j in range(n):
            caller = -1
            if addresses[j] and functions[j]:
                caller = by_address.get(int(addresses[j], 16) - (int(tails[j], 16) if displacements[j] else 0), -1)
            if not functions[j]:
                bases[j] = addresses[j]
            callers.append(caller)
        return callers
    # By name and module; rows of one name and module are told apart by
    # where the site is.
    row_modules = [places.where(m.rpartition("@")[0])[0] for m in table.module_cells] if module_column else None
    by_name, shared = {}, set()
    for k, fcell in enumerate(table.function_cells):
        key = (fcell, row_modules[k] if row_modules is not None else None)
        if key in by_name:
            shared.add(key)
        by_name[key] = k
    keys = list(zip(bases, places.modules))
    callers = list(map(by_name.get, keys, repeat(-1)))
    if shared:
        rows_of = {}
        for k, fcell in enumerate(table.function_cells):
            key = (fcell, row_modules[k] if row_modules is not None else None)
            if key in shared:
                rows_of.setdefault(key, []).append(k)
        for j in range(n):
            if keys[j] in shared:
                callers[j] = _nearest(table, rows_of[keys[j]], places.files.items[places.file_ids[j]],
                                      places.lines[j]) if places.lines[j] else -1
    return callers


def _entries(table, ids, sites, callers, bases, displacements, places):
    """Per row, its callers as Caller entries (sites of one caller together),
    and the table's call graph as lists of callee rows per caller row."""
    starts = sites.starts
    counts = sites.counts
    row_of_site = list(chain.from_iterable(map(repeat, range(len(table)), map(sub, starts[1:], starts[:-1]))))
    edges = [[] for _ in range(len(table))]
    for c, k in zip(callers, row_of_site):
        if c >= 0:
            edges[c].append(k)
    ids_ = list(ids) + [-1]                     # [-1] -> -1
    caller_ids = list(map(ids_.__getitem__, callers))
    unnamed = [b if c < 0 else "" for b, c in zip(bases, callers)]
    unmoduled = [m if c < 0 else None for m, c in zip(places.modules, callers)]
    one_site = map(Site, displacements, places.file_ids, places.lines, counts)
    entries = list(map(Caller, caller_ids, unnamed, unmoduled, counts, map(list, zip(one_site))))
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
                g.count += entries[j].count
                g.sites.extend(entries[j].sites)
        per_row.append(list(merged.values()))
    return per_row, edges


def _estimate(per_row, component, ids, hiers):
    """Each caller's estimate of the function's inclusive time through it,
    and whether its calls come from inside a recursion of the function
    (then no share: their time is in the outer call)."""
    row_of = {fid: k for k, fid in enumerate(ids)}
    for k, callers in enumerate(per_row):
        if not callers:
            continue
        me, fid = component[k], ids[k]
        inside = [c.caller >= 0 and component[row_of[c.caller]] == me for c in callers]
        if all(inside):
            # Called only from inside its cycle: only its calls of itself
            # are within an outer call of its own.
            inside = [c.caller == fid for c in callers]
        total = sum(c.count for c, i in zip(callers, inside) if not i)
        for c, i in zip(callers, inside):
            c.recursive = i
            c.estimate = 0.0 if i or not total else hiers[k] * c.count / total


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
