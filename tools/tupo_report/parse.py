"""Reads tupo's call-attributed reports, polling reports and call-tree
files, in any layout their options give.

The layout is read off the file itself: the header section and the module
list are recognised by their first lines, the columns of every table by its
heading row. Every row is checked against that heading, so that a file that
is not a report, was cut short, or was edited out of shape stops with one
ReportError that names the line.

Tables are read in two ways that accept exactly the same text. A table
whose rows are as the DLL writes them is read in one piece: its rows sorted
into function and call-site rows, split into cells all at once, and checked
a column at a time with string methods and patterns over whole columns
(call-site rows are checked by one pattern over all of them and taken apart
only when asked for). A table that is not is read row by row, cell by cell,
by the code that says what is wrong with it. The column checks are built
from the same cell rules as that code: whitespace around a number is what
str.strip() removes, digits are what int() reads, and what int() reads
beyond the rules (a sign +, underscores) is refused; so a table either
passes both or gets the cell-by-cell reading.
"""

import re
from itertools import compress, repeat
from operator import add, contains, itemgetter, le, not_

from .errors import ReportError
from .model import (CallSite, CapHeader, CapReport, CommonHeader, FunctionRow, Layout, Name,
                    PollHeader, PollReport, PollRow, Position, ROW_FIELDS, SiteCells, ThreadTable,
                    TreeReport, TreeThread)
from .textfile import read_text

CAP_TITLE = "Call-attributed profiling summary"
POLL_TITLE = "Polling summary"
TREE_TITLE = "Call tree summary"
SEPARATOR = "-" * 79
MODULE_HEADING = "module\t\tbase"
CAP_THREAD = "Profile for thread\t"
TREE_THREAD = "Tree for thread\t"
# After a thread's "Tree for thread" line when its full tree sent calls to
# a shorter path.
TREE_LIMIT = "Calls booked to a shorter path\t"
# The number columns of a call-tree file, in their order.
TREE_COLUMNS = ("Depth", "Calls", "SelfTicks", "HierTicks")

_INT = re.compile(r"-?\d+")
_UINT = re.compile(r"\d+")
_PERCENT = re.compile(r"-?\d+(\.\d+)?(e[+-]\d+)?")
_ADDRESS = re.compile(r"[0-9A-F]{16}")
_HEX = re.compile(r"[0-9a-f]+")
_DATE = re.compile(r"[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d+")
_SYSTEM = re.compile(r"(Windows|WinNT) \d+\.\d+")
_CLOSING = re.compile(r"Profile report generated in (\d+) milliseconds\.")

def read_report(path, encoding=None):
    """A CapReport, PollReport or TreeReport; ReportError for anything else."""
    return _Reader(read_text(path, encoding)).read()


class _Names:
    """Takes name cells apart: one Name per distinct function (cached()),
    the module and file of a Module cell split once per distinct
    module!file."""

    def __init__(self, layout, module_names):
        self.layout = layout
        self.module_names = module_names
        self.heads = {}
        self.names = {}

    def position(self, cell):
        """The Position of a Module cell, or None when it is not one."""
        head, at, line = cell.rpartition("@")
        if not at or not (line == "" or _UINT.fullmatch(line)):
            return None
        where = self.heads.get(head)
        if where is None:
            for name in self.module_names:
                if head.startswith(name + "!"):
                    where = (name, head[len(name) + 1:])
                    break
            else:
                module, bang, file = head.partition("!")
                if not bang:
                    return None
                where = (module, file)
            self.heads[head] = where
        return Position(where[0], where[1], int(line) if line else None)

    def module_of(self, cell):
        """The module of a Module cell (known to be one)."""
        head = cell.rpartition("@")[0]
        where = self.heads.get(head)
        if where is None:
            p = self.position(cell)
            return p.module if p is not None else None
        return where[0]

    def name(self, address_text, function, module):
        """A Name from cells the checks accepted."""
        address, resolved = None, True
        if address_text is not None:
            address = int(address_text, 16)
            if function == "":
                function, resolved = address_text, False
        elif len(function) == 16 and _ADDRESS.fullmatch(function):
            address, resolved = int(function, 16), False
        base, displacement = function, 0
        if resolved and " + " in function:
            head, _, tail = function.rpartition(" + ")
            if _HEX.fullmatch(tail):
                base, displacement = head, int(tail, 16)
        position = self.position(module) if self.layout.module else None
        return Name(function, base, displacement, address, resolved, position, module)

    def cached(self, address_text, function, module):
        key = (address_text, function, module)
        name = self.names.get(key)
        if name is None:
            name = self.names[key] = self.name(address_text, function, module)
        return name

    def site(self, cells):
        """A call site's Name, from its cells (checked when the table was read)."""
        if self.layout.address:
            return self.name(cells[0], cells[1], cells[2] if self.layout.module else "")
        return self.name(None, cells[0], cells[1] if self.layout.module else "")


# Set to False, every table is read row by row, cell by cell (the tests
# compare the two ways).
FAST = True


def _site_prefix(layout):
    """The blank cells that open a call-site row, as the DLL writes them:
    w - 1 spaces and a tab for each number column but Count (width w, in
    the order the report writes them), one for the Module column, then an
    empty cell."""
    widths = ([10] if layout.recursions else []) + ([9] if layout.ticks else []) + \
        ([8] if layout.time else []) + ([11] if layout.percent else [])
    if layout.hier:
        widths += ([9] if layout.ticks else []) + ([8] if layout.time else []) + ([11] if layout.percent else [])
    widths += ([9] if layout.ticks else []) + ([6] if layout.module else [])
    return "".join(" " * (w - 1) + "\t" for w in widths) + "\t"


def _ints(column):
    """The numbers of a column of cells, each of which must be what
    _INT.fullmatch(cell.strip()) accepts; None if one is not. int() reads
    the same cells, and more: a sign + and underscores, refused here."""
    joined = "".join(column)
    if "+" in joined or "_" in joined:
        return None
    try:
        return list(map(int, column))
    except ValueError:
        return None


_PERCENT_PLAIN = re.compile(r"(?: *\d+\.\d\t)*")
_PERCENT_COLUMN = re.compile(r"(?:[^\S\t]*-?\d+(?:\.\d+)?(?:e[+-]\d+)?[^\S\t]*\t)*")


def _percents(column):
    joined = "\t".join(column) + "\t"
    if not (_PERCENT_PLAIN.fullmatch(joined) or _PERCENT_COLUMN.fullmatch(joined)):
        return None
    return list(map(float, column))


def _addresses_ok(column):
    return not "".join(column).strip("0123456789ABCDEF") and all(len(c) == 16 for c in set(column))


def _modules_ok(column):
    """Every cell is module!file@line: a "!" before the last "@", and after
    that only digits."""
    parts = list(map(str.rpartition, column, repeat("@")))
    if "".join(map(itemgetter(1), parts)) != "@" * len(parts):
        return False
    tail = "".join(map(itemgetter(2), parts))
    if tail and not tail.isdecimal():
        return False
    return all(map(contains, map(itemgetter(0), parts), repeat("!")))


_SITE_ROWS = {}


def _site_rows(layout, prefix):
    """A pattern for call-site rows written one after another: the blank
    cells as the DLL writes them, a count of spaces and digits, the name
    cells. (A Module cell needs a "!" before its last "@", only digits
    after that.)"""
    key = (layout.address, layout.module, prefix)
    pattern = _SITE_ROWS.get(key)
    if pattern is None:
        row = re.escape(prefix) + r" *\d+\t"
        row += r"[0-9A-F]{16}\t[^\t]*\t" if layout.address else r"[^\t]+\t"
        row += r"[^\t!]*![^\t]*@\d*\t" if layout.module else r"\t"
        pattern = _SITE_ROWS[key] = re.compile(f"(?:{row})*")
    return pattern


def _name_columns_ok(addresses, functions, modules, module_column):
    """The name columns of rows read in one piece, as the DLL writes them:
    an address in every Address cell (None without the column), else a
    name in every Function cell; module!file@line in every Module cell, or
    every one empty without the column."""
    if addresses is not None:
        if not _addresses_ok(addresses):
            return False
    elif "" in functions:
        return False
    if module_column:
        return _modules_ok(modules)
    return modules.count("") == len(modules)


def _whole_table(lines, first, layout, numeric, names):
    """A thread table read in one piece: its rows sorted into function and
    call-site rows, each kind split into cells all at once and checked a
    column at a time. Gives (the table's columns, cells, row lines and
    sites, the lines taken with the empty line that ends the table), or None when any row is not as the DLL writes
    rows (then the table is read row by row, which takes every form the
    cell rules allow, and names what is wrong)."""
    try:
        end = lines.index("", first)
    except ValueError:
        return None
    block = lines[first:end]
    if not block:
        return ({c: [] for c in numeric}, [], [], [] if layout.address else None, [], None), 1
    n, a, m = len(numeric), int(layout.address), int(layout.module)
    prefix = _site_prefix(layout)
    is_site = list(map(str.startswith, block, repeat(prefix)))
    if is_site[0]:
        return None
    at_function = list(compress(range(len(block)), map(not_, is_site)))
    frows = list(map(block.__getitem__, at_function))
    srows = list(compress(block, is_site))

    # Function rows: the number cells, the name cells, an empty last cell.
    period = n + a + 2
    if list(map(str.count, frows, repeat("\t"))).count(period) != len(frows) or \
            not all(map(str.endswith, frows, repeat("\t"))):
        return None
    cells = "".join(frows).split("\t")
    columns = {}
    for k, column in enumerate(numeric):
        values = (_percents if column.endswith("Percent") else _ints)(cells[k:-1:period])
        if values is None:
            return None
        columns[column] = values
    function_cells = cells[n + a:-1:period]
    module_cells = cells[n + a + 1:-1:period]
    address_cells = cells[n:-1:period] if a else None
    if not _name_columns_ok(address_cells, function_cells, module_cells, m):
        return None

    # Call-site rows: the blank cells (checked by the prefix), the count,
    # the caller's name cells, an empty last cell; checked all at once.
    site_tabs = n + m + a + 3
    if srows:
        if list(map(str.count, srows, repeat("\t"))).count(site_tabs) != len(srows) or \
                not _site_rows(layout, prefix).fullmatch("".join(srows)):
            return None
    sites = SiteCells(srows, len(prefix), names.site)
    return (columns, function_cells, module_cells if m else [""] * len(frows),
            address_cells, at_function, sites), len(block) + 1


def _whole_tree(lines, first, layout):
    """A thread's tree read in one piece, as _whole_table reads a table:
    (depth, calls, self ticks, hier ticks, name keys, lines taken), or None
    when a row is not as the DLL writes rows."""
    try:
        end = lines.index("", first)
    except ValueError:
        return None
    block = lines[first:end]
    a, m = int(layout.address), int(layout.module)
    period = len(TREE_COLUMNS) + a + 2
    if list(map(str.count, block, repeat("\t"))).count(period) != len(block) or \
            not all(map(str.endswith, block, repeat("\t"))):
        return None
    cells = "".join(block).split("\t")
    numbers = [_ints(cells[k:-1:period]) for k in range(len(TREE_COLUMNS))]
    if None in numbers:
        return None
    n = len(TREE_COLUMNS)
    functions = cells[n + a:-1:period]
    modules = cells[n + a + 1:-1:period]
    addresses = cells[n:-1:period] if a else None
    if not _name_columns_ok(addresses, functions, modules, m):
        return None
    keys = list(zip(addresses if a else repeat(None), functions, modules))
    return numbers[0], numbers[1], numbers[2], numbers[3], keys, len(block) + 1


class _Reader:
    def __init__(self, text):
        self.text = text
        self.lines = text.lines
        self.i = 0
        self.module_names = []
        self._names = None

    # --- line access -------------------------------------------------------

    def fail(self, message, index=None, cut=True):
        index = self.i if index is None else index
        last = len(self.lines) - 1
        if cut and (index >= len(self.lines) or (index == last and not self.text.complete)):
            # Whatever looked wrong, the cause is the missing end.
            raise ReportError(self.text.path, f"the report is cut short ({message})",
                              min(index, last) + 1 if last >= 0 else None)
        raise ReportError(self.text.path, message, index + 1)

    def peek(self, offset=0):
        j = self.i + offset
        return self.lines[j] if j < len(self.lines) else None

    def take(self, what):
        line = self.peek()
        if line is None:
            self.fail(f"it ends where {what} should follow")
        self.i += 1
        return line

    def take_labelled(self, label, pattern, what):
        line = self.take(what)
        if not line.startswith(label) or not pattern.fullmatch(line[len(label):]):
            self.fail(f"expected {what}, found {_quote(line)}", self.i - 1)
        return line[len(label):]

    def expect_empty(self, what):
        line = self.take(what)
        if line != "":
            self.fail(f"expected {what}, found {_quote(line)}", self.i - 1)

    # --- the whole file ----------------------------------------------------

    def read(self):
        first = self.lines[0] if self.lines else ""
        if first == CAP_TITLE:
            return self.read_cap(self.read_cap_header())
        if first == POLL_TITLE:
            return self.read_poll(self.read_poll_header())
        if first == TREE_TITLE:
            return self.read_tree(CommonHeader(*self.read_common_header()))
        # Without a header section the file starts with the module list, or
        # else with the body: a thread table or tree, the closing lines of a
        # report without tables, or a polling heading.
        j = 0
        if self.lines[:2] == ["", MODULE_HEADING]:
            j = 2
            while j < len(self.lines) and self.lines[j] != "":
                j += 1
            j += 1
            if j >= len(self.lines):
                self.fail("it ends after the module list", len(self.lines))
        line = self.lines[j] if j < len(self.lines) else ""
        if self._is_poll_heading(line):
            return self.read_poll(None)
        if line == SEPARATOR and (self.lines[j + 1] if j + 1 < len(self.lines) else "").startswith(TREE_THREAD):
            return self.read_tree(None)
        if line == SEPARATOR or (line == "" and self.lines[j + 1:j + 2] in ([], [""])):
            return self.read_cap(None)
        if j == 0:
            self.fail("not a tupo report: it starts with neither a report title, a module list, "
                      "a thread table nor a polling heading", 0, cut=False)
        self.fail("after the module list comes neither a thread table, the closing line "
                  "nor a polling heading", j)

    @staticmethod
    def _is_poll_heading(line):
        if line is None:
            return False
        cells = line.split("\t")
        return len(cells) >= 3 and cells[0].strip() == "Hits" and cells[-1] == ""

    # --- common sections ---------------------------------------------------

    def read_common_header(self):
        self.take("the title")
        date = self.take("the date line")
        if not _DATE.fullmatch(date):
            self.fail(f"expected the date line, found {_quote(date)}", self.i - 1)
        system = self.take("the system line")
        if not _SYSTEM.fullmatch(system):
            self.fail(f"expected the system line, found {_quote(system)}", self.i - 1)
        self.expect_empty("an empty line after the system line")
        us = self.take_labelled("gMicroSecsPerTick\t", _FLOAT_TEXT, "the gMicroSecsPerTick line")
        return date, system, float(us)

    def read_modules(self):
        """The module list, if one follows here."""
        if not (self.peek() == "" and self.peek(1) == MODULE_HEADING):
            return None
        self.i += 2
        modules = []
        while True:
            line = self.take("the end of the module list")
            if line == "":
                break
            name, tabs, base = line.rpartition("\t\t")
            if not tabs or not _ADDRESS.fullmatch(base):
                self.fail(f"expected a module line (name, two tabs, base), found {_quote(line)}",
                          self.i - 1)
            modules.append((name, int(base, 16)))
        # Longest first: a module cell is split at the longest known name.
        self.module_names = sorted({name for name, _ in modules}, key=len, reverse=True)
        return modules

    def read_closing(self):
        """The two empty lines and the closing line; nothing may follow."""
        self.expect_empty("an empty line before the closing line")
        self.expect_empty("an empty line before the closing line")
        closing = self.take("the closing line")
        m = _CLOSING.fullmatch(closing)
        if not m:
            self.fail(f"expected the closing line \"Profile report generated in ...\", "
                      f"found {_quote(closing)}", self.i - 1)
        if self.peek() is not None:
            self.fail("text after the closing line")
        return int(m.group(1))

    # --- name cells, cell by cell --------------------------------------------

    def read_names(self, cells, layout, index, names):
        """The name cells of a row (address, function, module), each given
        without its tab."""
        address_text = None
        if layout.address:
            address_text = cells[0]
            if not _ADDRESS.fullmatch(address_text):
                self.fail(f"expected an address in the Address column, found {_quote(address_text)}", index)
            cells = cells[1:]
        function, module = cells[0], cells[1]
        if function == "" and not layout.address:
            self.fail("a row without a function name", index)
        if layout.module:
            if names.position(module) is None:
                self.fail(f"the Module cell {_quote(module)} is not module!file@line", index)
        elif module != "":
            self.fail(f"a cell after the function where the heading has none: {_quote(module)}", index)
        return names.name(address_text, function, module)

    # --- call-attributed report --------------------------------------------

    def read_cap_header(self):
        date, system, us = self.read_common_header()
        ticks = self.take_labelled("Ticks (elapsed/counted)\t", _PAIR_INT, "the Ticks (elapsed/counted) line")
        secs = self.take_labelled("Secs  (elapsed/counted)\t", _PAIR_FLOAT, "the Secs (elapsed/counted) line")
        functions = self.take_labelled("Total functions  ", _INT, "the Total functions line")
        calls = self.take_labelled("Total calls      ", _INT, "the Total calls line")
        elapsed_ticks, counted_ticks = (int(x) for x in ticks.split("/"))
        elapsed_secs, counted_secs = (float(x) for x in secs.split("/"))
        return CapHeader(date, system, us, elapsed_ticks, counted_ticks, elapsed_secs,
                         counted_secs, int(functions), int(calls))

    def read_cap(self, header):
        modules = self.read_modules()
        threads = []
        layout = None
        while True:
            line = self.peek()
            if line is None:
                self.fail("it ends before the closing line \"Profile report generated in ...\"")
            if line == SEPARATOR:
                table, table_layout = self.read_thread_table()
                if layout is not None and table_layout != layout:
                    self.fail("this thread's table has other columns than the ones before it",
                              table.line_no)
                layout = table_layout
                threads.append(table)
                continue
            if line == "":
                generated = self.read_closing()
                return CapReport(self.text.path, self.text.encoding, self.text.marked,
                                 self.text.line_ends, layout, modules, header, threads, generated)
            self.fail(f"expected a thread table or the end of the report, found {_quote(line)}")

    def read_thread_table(self):
        start = self.i
        self.take("the separator line")
        thread = self.take_labelled(CAP_THREAD, _UINT, "the \"Profile for thread\" line")
        depth = None
        if (self.peek() or "").startswith("Max stack depth\t"):
            depth = int(self.take_labelled("Max stack depth\t", _INT, "the Max stack depth line"))
        layout = self.read_cap_heading()
        names = self.names_for(layout)
        numeric = layout.numeric_columns()
        whole = _whole_table(self.lines, self.i, layout, numeric, names) if FAST else None
        if whole is not None:
            (columns, function_cells, module_cells, address_cells, row_at, sites), taken = whole
            first = self.i
            self.i += taken
            return ThreadTable(int(thread), depth, start + 1, columns, function_cells, module_cells,
                               address_cells, names, None, first, row_at, sites), layout
        # Row by row, cell by cell: slower, and says what is wrong.
        functions = []
        while True:
            index = self.i
            line = self.take(f"the end of the table of thread {thread}")
            if line == "":
                break
            self._cap_row(line, index, functions, layout, numeric, names, thread)
        columns = {c: [getattr(r, ROW_FIELDS[c]) for r in functions] for c in numeric}
        return ThreadTable(int(thread), depth, start + 1, columns, [r.name.text for r in functions],
                           [r.name.cell for r in functions],
                           [f"{r.name.address:016X}" for r in functions] if layout.address else None,
                           names, functions), layout

    def names_for(self, layout):
        """One _Names per layout, shared by the report's tables."""
        if self._names is None or self._names.layout != layout:
            self._names = _Names(layout, self.module_names)
        return self._names

    def _cap_row(self, line, index, functions, layout, numeric, names, thread):
        n, a, m = len(numeric), int(layout.address), int(layout.module)
        function_cells = n + a + 2
        site_cells = n + m + a + 3
        blanks = n - 1 + m
        cells = line.split("\t")
        if cells[-1] != "":
            self.fail("a table row that does not end with a tab", index)
        cells.pop()
        if cells[0].strip() != "":
            if len(cells) != function_cells:
                self.fail(f"a function row of this table has {function_cells} cells, "
                          f"this one has {len(cells)}", index)
            functions.append(self.read_function_row(cells, numeric, layout, index, names))
        else:
            if len(cells) != site_cells:
                self.fail(f"a call-site row of this table has {site_cells} cells, "
                          f"this one has {len(cells)}", index)
            if any(c.strip() for c in cells[:blanks + 1]):
                self.fail("a call-site row with a value where its cells are blank", index)
            if not functions:
                self.fail("a call-site row before the first function row", index)
            count = self.read_int(cells[blanks + 1], "call count", index)
            caller = self.read_names(cells[blanks + 2:], layout, index, names)
            site = CallSite(count, None, index + 1, None)
            site._caller = caller
            functions[-1].callers.append(site)

    def read_cap_heading(self):
        index = self.i
        line = self.take("the table's heading row")
        cells = line.split("\t")
        names = [c.strip() for c in cells[:-1]]
        if cells[-1] != "" or not names or names[0] != "Count":
            self.fail(f"expected the table's heading row (Count, ...), found {_quote(line)}", index)
        layout = Layout(recursions="Recursions" in names, ticks="SelfTicks" in names,
                        time="SelfTime" in names, percent="SelfPercent" in names,
                        hier=any(x in names for x in ("HierTicks", "HierTime", "HierPercent")),
                        address="Address" in names, module="Module" in names)
        if names != layout.numeric_columns() + layout.name_columns():
            self.fail(f"the heading row {_quote(line)} is not one a report writes", index)
        return layout

    def read_function_row(self, cells, numeric, layout, index, names):
        values = {}
        for column, cell in zip(numeric, cells):
            if column.endswith("Percent"):
                text = cell.strip()
                if not _PERCENT.fullmatch(text):
                    self.fail(f"expected a number in the {column} column, found {_quote(cell)}", index)
                values[column] = float(text)
            else:
                values[column] = self.read_int(cell, f"number in the {column} column", index)
        name = self.read_names(cells[len(numeric):], layout, index, names)
        return FunctionRow(
            name=name, count=values["Count"], line_no=index + 1,
            recursions=values.get("Recursions"), self_ticks=values.get("SelfTicks"),
            self_ticks_per_call=values.get("SelfTicks/Call"), self_ms=values.get("SelfTime"),
            self_percent=values.get("SelfPercent"), hier_ticks=values.get("HierTicks"),
            hier_ms=values.get("HierTime"), hier_percent=values.get("HierPercent"))

    def read_int(self, cell, what, index):
        text = cell.strip()
        if not _INT.fullmatch(text):
            self.fail(f"expected a {what}, found {_quote(cell)}", index)
        return int(text)

    # --- polling report ----------------------------------------------------

    def read_poll_header(self):
        date, system, us = self.read_common_header()
        values = [int(self.take_labelled(label + "\t", _INT, f"the {label!r} line"))
                  for label in ("starts", "total hits", "total addrs", "millisecs")]
        return PollHeader(date, system, us, *values)

    def read_poll(self, header):
        modules = self.read_modules()
        index = self.i
        line = self.take("the polling heading")
        cells = line.split("\t")
        names = [c.strip() for c in cells[:-1]]
        layout = Layout(address="Address" in names, module="Module" in names)
        if cells[-1] != "" or names != ["Hits"] + layout.name_columns():
            self.fail(f"expected the polling heading (Hits, ...), found {_quote(line)}", index)
        cell_names = _Names(layout, self.module_names)
        width = 1 + int(layout.address) + 2
        rows = []
        while self.peek() is not None:
            index = self.i
            line = self.take("a row")
            cells = line.split("\t")
            if cells[-1] != "":
                self.fail("a row that does not end with a tab", index)
            cells.pop()
            if len(cells) != width:
                self.fail(f"a row of this report has {width} cells, this one has {len(cells)}", index)
            hits = cells[0].strip()
            if not _UINT.fullmatch(hits):
                self.fail(f"expected a number of hits, found {_quote(cells[0])}", index)
            rows.append(PollRow(int(hits), self.read_names(cells[1:], layout, index, cell_names), index + 1))
        if not self.text.complete:
            self.fail("its last line has no line end", len(self.lines) - 1)
        if header is not None and header.total_addrs != len(rows):
            if len(rows) < header.total_addrs:
                self.fail(f"the summary gives {header.total_addrs} addresses, "
                          f"the file holds {len(rows)} rows", len(self.lines))
            raise ReportError(self.text.path, f"the summary gives {header.total_addrs} addresses, "
                              f"the file holds {len(rows)} rows")
        return PollReport(self.text.path, self.text.encoding, self.text.marked, self.text.line_ends,
                          layout, modules, header, rows)

    # --- call-tree file ------------------------------------------------------

    def read_tree(self, header):
        modules = self.read_modules()
        threads = []
        layout = None
        functions, known = [], {}
        while True:
            line = self.peek()
            if line is None:
                self.fail("it ends before the closing line \"Profile report generated in ...\"")
            if line == SEPARATOR:
                tree, tree_layout = self.read_tree_section(functions, known)
                if layout is not None and tree_layout != layout:
                    self.fail("this thread's tree has other columns than the ones before it", tree.line_no)
                layout = tree_layout
                if threads and tree.thread_id <= threads[-1].thread_id:
                    self.fail(f"the trees are not in ascending thread-id order ({tree.thread_id} after "
                              f"{threads[-1].thread_id})", tree.line_no)
                threads.append(tree)
                continue
            if line == "":
                generated = self.read_closing()
                return TreeReport(self.text.path, self.text.encoding, self.text.marked, self.text.line_ends,
                                  layout, modules, header, functions, threads, generated)
            self.fail(f"expected a thread's tree or the end of the file, found {_quote(line)}")

    def read_tree_heading(self, or_else=""):
        index = self.i
        line = self.take("the tree's heading row")
        cells = line.split("\t")
        names = [c.strip() for c in cells[:-1]]
        if cells[-1] != "" or names[:1] != ["Depth"]:
            self.fail(f"expected the tree's heading row (Depth, ...){or_else}, found {_quote(line)}", index)
        layout = Layout(ticks=True, hier=True, address="Address" in names, module="Module" in names)
        if names != list(TREE_COLUMNS) + layout.name_columns():
            self.fail(f"the heading row {_quote(line)} is not one a call-tree file has", index)
        return layout

    def read_tree_section(self, functions, known):
        start = self.i
        self.take("the separator line")
        thread = int(self.take_labelled(TREE_THREAD, _UINT, "the \"Tree for thread\" line"))
        limit_calls = None
        if (self.peek() or "").startswith(TREE_LIMIT):
            limit_calls = int(self.take_labelled(TREE_LIMIT, _UINT, "the \"Calls booked to a shorter path\" line"))
            layout = self.read_tree_heading()
        else:
            layout = self.read_tree_heading(" or the line \"Calls booked to a shorter path\"")
        names = self.names_for(layout)
        first = self.i
        columns = _whole_tree(self.lines, first, layout) if FAST else None
        if columns is None:
            columns = self._tree_rows(first, layout, names, thread)
        depth, calls, self_ticks, hier_ticks, keys, taken = columns
        self.i = first + taken
        if depth:
            if depth[0] != 1:
                self.fail(f"the first node has depth {depth[0]}, not 1", first)
            if min(depth) < 1 or not all(map(le, depth[1:], map(add, depth, repeat(1)))):
                k = next(k for k in range(1, len(depth)) if not 1 <= depth[k] <= depth[k - 1] + 1)
                self.fail(f"a node of depth {depth[k]} after one of depth {depth[k - 1]}: the rows "
                          f"are not a tree written depth first", first + k)
        before = len(known)
        setdefault = known.setdefault
        func = [setdefault(key, len(known)) for key in keys]
        for key in list(known)[before:]:
            functions.append(names.name(*key))
        return TreeThread(thread, start + 1, depth, calls, self_ticks, hier_ticks, func, limit_calls), layout

    def _tree_rows(self, first, layout, names, thread):
        """A tree's rows one by one, cell by cell: the columns, or the error."""
        depth, calls, self_ticks, hier_ticks, keys = [], [], [], [], []
        index = first
        while True:
            if index >= len(self.lines):
                self.i = index
                self.take(f"the end of the tree of thread {thread}")
            line = self.lines[index]
            if line == "":
                break
            (d, c, s, h), key = self._tree_row(line, index, layout, names)
            depth.append(d)
            calls.append(c)
            self_ticks.append(s)
            hier_ticks.append(h)
            keys.append(key)
            index += 1
        return depth, calls, self_ticks, hier_ticks, keys, index - first + 1

    def _tree_row(self, line, index, layout, names):
        """A tree row cell by cell: its numbers and its name key (address
        cell or None, function cell, module cell), or the error it has."""
        cells = line.split("\t")
        if cells[-1] != "":
            self.fail("a tree row that does not end with a tab", index)
        cells.pop()
        width = len(TREE_COLUMNS) + int(layout.address) + 2
        if len(cells) != width:
            self.fail(f"a row of this tree has {width} cells, this one has {len(cells)}", index)
        values = [self.read_int(c, f"number in the {col} column", index) for c, col in zip(cells, TREE_COLUMNS)]
        name_cells = cells[len(TREE_COLUMNS):]
        self.read_names(name_cells, layout, index, names)
        # The same key as a tree read in one piece gives the row.
        key = tuple(name_cells) if layout.address else (None,) + tuple(name_cells)
        return values, key


_FLOAT_TEXT = re.compile(r"-?(\d+(\.\d*)?|\.\d+)(e[+-]\d+)?|-?inf|-?nan", re.IGNORECASE)
_PAIR_INT = re.compile(r"-?\d+/-?\d+")
_PAIR_FLOAT = re.compile(rf"(?:{_FLOAT_TEXT.pattern})/(?:{_FLOAT_TEXT.pattern})", re.IGNORECASE)


def _quote(line, limit=60):
    text = line if len(line) <= limit else line[:limit] + "..."
    return repr(text)
