"""What a report holds, as read: nothing here is computed."""

from dataclasses import dataclass, field
from typing import List, Optional, Tuple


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


@dataclass
class Position:
    """A module cell: module!file@line. Parts the report left empty are
    empty strings, an unknown line is None."""
    module: str
    file: str
    line: Optional[int]

    def text(self):
        return f"{self.module}!{self.file}@{'' if self.line is None else self.line}"


@dataclass
class Name:
    """An address's name cells."""
    text: str                 # the function cell, or the address where no name was found
    base: str                 # text without its " + displacement"
    displacement: int
    address: Optional[int]    # from the Address cell, or the unresolved address
    resolved: bool
    position: Optional[Position]   # None without the Module column

    @property
    def module(self):
        return self.position.module if self.position else None


@dataclass
class CallSite:
    count: int
    caller: Name              # where the call came from: "Caller + 2a"
    line_no: int


@dataclass
class FunctionRow:
    name: Name
    count: int
    line_no: int
    recursions: Optional[int] = None
    self_ticks: Optional[int] = None
    self_ticks_per_call: Optional[int] = None
    self_ms: Optional[int] = None
    self_percent: Optional[float] = None
    hier_ticks: Optional[int] = None
    hier_ms: Optional[int] = None
    hier_percent: Optional[float] = None
    callers: List[CallSite] = field(default_factory=list)


@dataclass
class ThreadTable:
    thread_id: int
    max_depth: Optional[int]
    functions: List[FunctionRow]
    line_no: int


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
