"""What a report holds, as read: nothing here is computed."""

from collections.abc import Mapping
from itertools import compress
from operator import not_
from dataclasses import dataclass, field
from typing import List, NamedTuple, Optional, Tuple


@dataclass
class Layout:
    """Which columns a report shows, read off its headings."""
    recursions: bool = False
    ticks: bool = False
    time: bool = False
    percent: bool = False
    hier: bool = False
    address: bool = False
    module: bool = False

    def numeric_columns(self):
        """The call-attributed table's number columns, in their order."""
        shown = [("Count", True), ("Recursions", self.recursions),
                 ("SelfTicks", self.ticks), ("SelfTicks/Call", self.ticks),
                 ("SelfTime", self.time), ("SelfPercent", self.percent),
                 ("HierTicks", self.hier and self.ticks),
                 ("HierTime", self.hier and self.time),
                 ("HierPercent", self.hier and self.percent)]
        return [name for name, on in shown if on]

    def name_columns(self):
        return [name for name, on in (("Address", self.address), ("Function", True),
                                      ("Module", self.module)) if on]


@dataclass(slots=True)
class Position:
    """A module cell: module!file@line. Parts the report left empty are
    empty strings, an unknown line is None."""
    module: str
    file: str
    line: Optional[int]

    def text(self):
        return f"{self.module}!{self.file}@{'' if self.line is None else self.line}"


@dataclass(slots=True)
class Name:
    """An address's name cells."""
    text: str                 # the function cell, or the address where no name was found
    base: str                 # text without its " + displacement"
    displacement: int
    address: Optional[int]    # from the Address cell, or the unresolved address
    resolved: bool
    position: Optional[Position]   # None without the Module column
    cell: str = ""            # the Module cell as written ("" without the column)

    @property
    def module(self):
        return self.position.module if self.position else None


class CallSite:
    """Calls from one call site. The caller's name cells are checked when
    the row is read but taken apart only when asked for: most commands
    never look at most sites."""
    __slots__ = ("count", "line_no", "_cells", "_names", "_caller")

    def __init__(self, count, cells, line_no, names):
        self.count = count
        self.line_no = line_no
        self._cells = cells       # the name cells as written
        self._names = names       # what takes them apart: names(cells) -> Name
        self._caller = None

    @property
    def caller(self) -> Name:
        """Where the call came from: "Caller + 2a"."""
        if self._caller is None:
            self._caller = self._names(self._cells)
        return self._caller


class FunctionRow:
    """A function's row, with its call sites under it. The sites of a table
    read in one piece are kept as that table's cells and become CallSite
    objects only when asked for."""
    __slots__ = ("name", "count", "line_no", "recursions", "self_ticks", "self_ticks_per_call",
                 "self_ms", "self_percent", "hier_ticks", "hier_ms", "hier_percent", "_callers", "_sites")

    def __init__(self, name, count, line_no, recursions=None, self_ticks=None, self_ticks_per_call=None,
                 self_ms=None, self_percent=None, hier_ticks=None, hier_ms=None, hier_percent=None,
                 callers=None, sites=None):
        self.name: Name = name
        self.count: int = count
        self.line_no: int = line_no
        self.recursions: Optional[int] = recursions
        self.self_ticks: Optional[int] = self_ticks
        self.self_ticks_per_call: Optional[int] = self_ticks_per_call
        self.self_ms: Optional[int] = self_ms
        self.self_percent: Optional[float] = self_percent
        self.hier_ticks: Optional[int] = hier_ticks
        self.hier_ms: Optional[int] = hier_ms
        self.hier_percent: Optional[float] = hier_percent
        self._callers = callers
        self._sites = sites       # (a table's SiteCells, first site, end) or None

    @property
    def callers(self) -> List[CallSite]:
        if self._callers is None:
            if self._sites is None:
                self._callers = []
            else:
                cells, first, end = self._sites
                self._callers = cells.sites(first, end, self.line_no + 1)
        return self._callers

    def __repr__(self):
        return f"FunctionRow({self.name.text!r}, count={self.count}, line {self.line_no})"


class SiteColumns(NamedTuple):
    """A table's call-site rows as columns: the sites of row k are
    starts[k] to starts[k + 1]."""
    counts: List[int]
    functions: List[str]              # the caller's Function cell ("Caller + 2a"; "" where only an address)
    modules: List[str]                # its Module cell ("" without the column)
    addresses: Optional[List[str]]    # its Address cell, None without the column
    starts: List[int]


class SiteLayout:
    """Where a call-site row's cells are, for a table's columns: the one
    place that knows. A site row opens with blank cells (one for each
    number column but Count, one for the Module column, then the empty cell
    of the Function column), then the count, then the caller's name cells
    (its address where the table has the column, its function, its module
    cell, empty without the column), then the empty cell after the last
    tab. The DLL writes the blank cells as spaces, w - 1 for a width w, in
    an order of its own (prefix)."""
    __slots__ = ("blanks", "count", "address", "cells", "prefix")

    def __init__(self, layout):
        numeric = layout.numeric_columns()
        self.blanks = len(numeric) - 1 + int(layout.module) + 1   # blank cells before the count
        self.count = self.blanks                                  # the count's cell
        self.address = layout.address
        self.cells = self.blanks + 1 + int(layout.address) + 2    # cells before the last tab
        widths = ([10] if layout.recursions else []) + ([9] if layout.ticks else []) + \
            ([8] if layout.time else []) + ([11] if layout.percent else [])
        if layout.hier:
            widths += ([9] if layout.ticks else []) + ([8] if layout.time else []) + ([11] if layout.percent else [])
        widths += ([9] if layout.ticks else []) + ([6] if layout.module else [])
        self.prefix = "".join(" " * (w - 1) + "\t" for w in widths) + "\t"


class SiteCells:
    """The call-site rows of one table, checked and kept as the rows
    themselves (SiteLayout says where their cells are)."""
    __slots__ = ("rows", "prefix", "layout", "names")

    def __init__(self, rows, layout, names):
        self.rows = rows          # the rows as written
        self.layout = layout      # the table's SiteLayout
        self.prefix = len(layout.prefix)
        self.names = names        # names(cells) -> Name

    def sites(self, first, end, line_no):
        """Sites first to end, the first of them on line line_no."""
        out = []
        p, names = self.prefix, self.names
        for j in range(first, end):
            cells = self.rows[j][p:].split("\t")
            out.append(CallSite(int(cells[0]), tuple(cells[1:-1]), line_no + j - first, names))
        return out

    def columns(self, starts):
        """All sites as SiteColumns, split at once (a report has hundreds
        of thousands)."""
        rows = self.rows
        layout = self.layout
        a = int(layout.address)
        period = layout.cells
        cells = "".join(rows).split("\t")
        at = layout.count
        counts = list(map(int, cells[at:-1:period]))
        addresses = cells[at + 1:-1:period] if a else None
        functions = cells[at + 1 + a:-1:period]
        modules = cells[at + 2 + a:-1:period]
        return SiteColumns(counts, functions, modules, addresses, starts)


class Columns(Mapping):
    """A table's number columns by heading, in their order. A column that
    was checked but is not needed at once is kept as its cells, and made
    numbers when first asked for (most commands never read some columns)."""

    def __init__(self):
        self._values = {}
        self._later = {}
        self._order = []

    def add(self, heading, values=None, cells=None, convert=None):
        """A column of numbers, or cells that convert(cells) makes them."""
        self._order.append(heading)
        if values is not None:
            self._values[heading] = values
        else:
            self._later[heading] = (cells, convert)

    def __getitem__(self, heading):
        values = self._values.get(heading)
        if values is None:
            cells, convert = self._later.pop(heading)   # KeyError for a heading it has not
            values = self._values[heading] = convert(cells)
        return values

    def __iter__(self):
        return iter(self._order)

    def __len__(self):
        return len(self._order)


# FunctionRow's attribute for each number column of a table.
ROW_FIELDS = {"Count": "count", "Recursions": "recursions", "SelfTicks": "self_ticks",
              "SelfTicks/Call": "self_ticks_per_call", "SelfTime": "self_ms",
              "SelfPercent": "self_percent", "HierTicks": "hier_ticks", "HierTime": "hier_ms",
              "HierPercent": "hier_percent"}


class ThreadTable:
    """One thread's table, kept as columns: row k has columns["Count"][k],
    function_cells[k], ... Most commands read the columns; the rows
    (functions) are made when asked for."""

    def __init__(self, thread_id, max_depth, line_no, columns, function_cells, module_cells,
                 address_cells, names, functions=None, first_line=None, is_site=None, sites=None, preamble=()):
        self.thread_id: int = thread_id
        self.max_depth: Optional[int] = max_depth
        self.line_no: int = line_no
        # Lines "label<TAB>value" between the "Profile for thread" line and
        # the heading that this reader has no meaning for, as they stand.
        self.preamble: List[Tuple[str, str]] = list(preamble)
        self.columns = columns                  # heading -> list of values
        self.function_cells = function_cells    # the Function cells as written
        self.module_cells = module_cells        # the Module cells ("" without the column)
        self.address_cells = address_cells      # the Address cells, or None without the column
        self.cell_names = names                 # the reader's: takes the name cells apart
        self._functions = functions
        # Read in one piece: row k is line first_line + row_at[k], its call
        # sites the rows that follow it up to the next function row.
        self._first_line = first_line
        self._is_site = is_site                 # per row read, whether it is a call-site row
        self._row_at_list = None
        self._sites = sites                     # SiteCells of the table

    def __len__(self):
        return len(self.function_cells)

    def name(self, k) -> Name:
        if self._functions is not None:
            return self._functions[k].name
        address = self.address_cells[k] if self.address_cells is not None else None
        return self.cell_names.cached(address, self.function_cells[k], self.module_cells[k])

    def text_of(self, k):
        """Row k's name as a Name's text would be, without making the Name:
        the Function cell, or the address where the cell is empty."""
        if self._functions is not None:
            return self._functions[k].name.text
        return self.function_cells[k] or (self.address_cells[k] if self.address_cells is not None else "")

    def module_of(self, k):
        """Row k's module, as its Name's would be, without making the Name."""
        if self._functions is not None:
            return self._functions[k].name.module
        cell = self.module_cells[k]
        return self.cell_names.module_of(cell) if cell else None

    @property
    def _row_at(self):
        """Where each function row stands among the table's rows."""
        if self._row_at_list is None:
            self._row_at_list = list(compress(range(len(self._is_site)), map(not_, self._is_site)))
        return self._row_at_list

    def site_columns(self) -> SiteColumns:
        """The call-site rows of the table as columns, read the same way
        however the table was read."""
        if self._functions is None:
            starts = [i - k for k, i in enumerate(self._row_at)]
            if self._sites is None:
                return SiteColumns([], [], [], [] if self.address_cells is not None else None, starts + [0])
            return self._sites.columns(starts + [len(self._sites.rows)])
        counts, functions, modules, addresses, starts = [], [], [], [], [0]
        with_address = self.address_cells is not None
        for row in self._functions:
            for c in row.callers:
                name = c.caller
                counts.append(c.count)
                functions.append("" if with_address and not name.resolved else name.text)
                modules.append(name.cell)
                addresses.append(f"{name.address:016X}" if name.address is not None else "")
            starts.append(len(counts))
        return SiteColumns(counts, functions, modules, addresses if with_address else None, starts)

    @property
    def functions(self) -> List[FunctionRow]:
        if self._functions is None:
            fields = [(ROW_FIELDS[c], values) for c, values in self.columns.items()]
            rows = []
            at = self._row_at + [None]
            ends = len(self._sites.rows) if self._sites is not None else 0
            for k in range(len(self.function_cells)):
                row = FunctionRow(self.name(k), 0, self._first_line + at[k] + 1)
                for attr, values in fields:
                    setattr(row, attr, values[k])
                first = at[k] - k
                end = at[k + 1] - k - 1 if k + 1 < len(self.function_cells) else ends
                if end > first:
                    row._sites = (self._sites, first, end)
                rows.append(row)
            self._functions = rows
        return self._functions


@dataclass
class CommonHeader:
    date: str
    system: str
    us_per_tick: float


@dataclass
class CapHeader(CommonHeader):
    elapsed_ticks: int
    counted_ticks: int
    elapsed_secs: float
    counted_secs: float
    total_functions: int
    total_calls: int


@dataclass
class PollHeader(CommonHeader):
    starts: int
    total_hits: int
    total_addrs: int
    millisecs: int


@dataclass
class Report:
    path: str
    encoding: str
    marked: bool
    line_ends: str
    layout: Optional[Layout]                 # None: a call-attributed report without tables
    modules: Optional[List[Tuple[str, int]]]  # None: no module list


@dataclass
class CapReport(Report):
    header: Optional[CapHeader] = None
    threads: List[ThreadTable] = field(default_factory=list)
    generated_ms: int = 0
    kind = "call-attributed"
    kind_text = "a call-attributed report"


@dataclass
class PollRow:
    hits: int
    name: Name
    line_no: int


@dataclass
class PollReport(Report):
    header: Optional[PollHeader] = None
    rows: List[PollRow] = field(default_factory=list)
    kind = "polling"
    kind_text = "a polling report"


@dataclass
class TreeThread:
    """One thread's calling-context tree, one node per row, depth first.
    The columns are kept as lists: node i has depth[i], calls[i], ...; its
    function is functions[func[i]] of the file."""
    thread_id: int
    line_no: int              # of the separator line
    depth: List[int]
    calls: List[int]
    self_ticks: List[int]
    hier_ticks: List[int]
    func: List[int]
    limit_calls: Optional[int] = None   # "Calls booked to a shorter path", where the file says


@dataclass
class TreeReport(Report):
    header: Optional[CommonHeader] = None
    functions: List[Name] = field(default_factory=list)   # distinct name cells
    threads: List[TreeThread] = field(default_factory=list)
    generated_ms: int = 0
    kind = "call-tree"
    kind_text = "a call-tree file"
