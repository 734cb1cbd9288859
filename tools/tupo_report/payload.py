"""The page's data, described once: html fills these and writes them into
the page as one JSON document (the fields by these names), and the
page's script (page/js/) reads them by the same names.

What a page lists many of is kept as columns: a list of n rows is an
object of lists of n values, one per field, so that 100,000 rows are
100,000 numbers per field rather than 100,000 objects. Texts that recur
(names, modules, files, call sites) are numbers into Page.strings."""

from dataclasses import dataclass, field, fields, is_dataclass
from typing import Dict, List, Optional


@dataclass
class Funcs:
    """The functions the page names, by function number: the report's
    functions at their ids, then those only the call tree has."""
    name: List[int] = field(default_factory=list)     # its name as shown (with #2 where two read alike)
    module: List[int] = field(default_factory=list)   # its module ("" where none)
    file: List[int] = field(default_factory=list)     # its source file ("" where none)
    line: List[int] = field(default_factory=list)     # its line, 0 where none

    def add(self, name, module, file, line):
        self.name.append(name)
        self.module.append(module)
        self.file.append(file)
        self.line.append(line)
        return len(self.name) - 1


@dataclass
class Sites:
    """Call sites: what a site is (its displacement, file and line, as one
    text) and the calls from it."""
    text: List[int] = field(default_factory=list)
    calls: List[int] = field(default_factory=list)


@dataclass
class Callers:
    """The callers of every row of a table, row after row: row k's are
    start[k] to start[k + 1]; caller j's sites are sites_start[j] to
    sites_start[j + 1]."""
    start: List[int] = field(default_factory=lambda: [0])
    func: List[int] = field(default_factory=list)       # the caller's function, -1 where it has no row
    name: List[int] = field(default_factory=list)       # where it has none, its name (module!name); else -1
    calls: List[int] = field(default_factory=list)
    # The row's inclusive time through this caller: exact from the call
    # tree, or gprof's estimate (Cap.arcs says which); None without.
    time: List[Optional[float]] = field(default_factory=list)
    # 1 where the calls come from inside a recursion of the row's function:
    # their time is inside the outer call's.
    recursive: List[int] = field(default_factory=list)
    sites_start: List[int] = field(default_factory=lambda: [0])
    sites: Sites = field(default_factory=Sites)


@dataclass
class Rows:
    """One table: a row per function, with the figures of its view."""
    func: List[int] = field(default_factory=list)
    calls: List[int] = field(default_factory=list)
    recursions: Optional[List[int]] = None
    self: Optional[List[Optional[float]]] = None     # in Cap.unit
    hier: Optional[List[Optional[float]]] = None
    # None in the merged view of several threads: the page adds up its
    # threads' callers (and their sites) when a function is shown.
    callers: Optional[Callers] = None


@dataclass
class View:
    id: str                       # in the page's address: #v=ID
    label: str
    facts: List[List[str]]        # [label, text]
    rows: Optional[Rows] = None
    rows_of: Optional[str] = None  # the view whose rows these are (a report of one thread)
    thread: Optional[int] = None
    main: bool = False            # the thread that runs the program's main function
    share: Optional[float] = None  # its share of the counted time, percent


@dataclass
class FlameThread:
    """One thread's call tree, its nodes depth first."""
    id: int
    label: str
    depth: List[int]
    func: List[int]
    calls: List[int]
    self: List[int]               # ticks
    hier: List[int]
    limit: Optional[int]          # calls booked to a shorter path


@dataclass
class Flame:
    tick: Optional[float]         # milliseconds per tick, None: the graph shows ticks
    unit: str
    threads: List[FlameThread]


@dataclass
class Cap:
    """The call-attributed report's part of the page."""
    unit: Optional[str]           # "ms", "ticks", or None (no times)
    decimals: int
    counted: Optional[float]      # what shares are of, in unit (100 with only percentages)
    percent_only: bool
    has_self: bool
    has_hier: bool
    has_recursions: bool
    per_call: Optional[str]       # "us" or "ticks": the unit of the per-call columns
    arcs: Optional[str]           # "exact" (from the call tree), "estimate", or None
    funcs: Funcs
    views: List[View]
    flame: Optional[Flame] = None


@dataclass
class HitRows:
    label: List[int] = field(default_factory=list)
    hits: List[int] = field(default_factory=list)
    addresses: List[int] = field(default_factory=list)
    func: List[int] = field(default_factory=list)       # functions: its function of the report, or -1
    functions: List[int] = field(default_factory=list)  # source lines: the functions at the line


@dataclass
class Poll:
    total: int
    has_lines: bool
    functions: HitRows
    lines: HitRows


@dataclass
class TraceThread:
    """One thread's calls in a trace, in the order of their begins (a caller
    before its callees)."""
    id: int
    name: Optional[str]           # the name the program gave the thread
    kept: Optional[str]           # what the file says of a buffer that did not keep every call
    depth_max: int
    begin: List[float]            # microseconds since the trace's zero, to the nanosecond
    dur: List[float]
    func: List[int]               # into Trace.funcs
    depth: List[int]              # 1 for an outermost call
    skip: List[int]               # the first call after this one's callees


@dataclass
class Trace:
    """A trace's part of the page: the timeline."""
    span: float                   # microseconds from the trace's zero to its last call's end
    timeline: str                 # what its time is, for the view's line of help
    funcs: Funcs
    row: List[int]                # each function's row in the call-attributed tables, -1 where none
    threads: List[TraceThread]


@dataclass
class Page:
    title: str
    files: List[str]
    facts: List[List[str]]
    notes: List[str]
    strings: List[str]
    # String number -> the shorter forms of that text (a name or a source
    # place), longest first, each a flat list of edits of the whole text:
    # start, end, mark (the text from start to end replaced by "", "…" or
    # "…::"; names.MARKS). The page shows the longest that fits.
    forms: Dict[str, List[List[int]]]
    cap: Optional[Cap] = None
    poll: Optional[Poll] = None
    trace: Optional[Trace] = None


def plain(value):
    """The payload as JSON's values: dataclasses become objects of their
    fields; lists of numbers or texts are passed on as they are."""
    if is_dataclass(value):
        return {f.name: plain(getattr(value, f.name)) for f in fields(value)}
    if isinstance(value, list) and value and (is_dataclass(value[0]) or isinstance(value[0], (list, dict))):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value
