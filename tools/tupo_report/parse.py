"""Reads both kinds of tupo report, in any layout their options give.

The layout is read off the file itself: the header section and the module
list are recognised by their first lines, the columns of every table by its
heading row. Every row is checked against that heading, so that a file that
is not a report, was cut short, or was edited out of shape stops with one
ReportError that names the line.
"""

import re

from .errors import ReportError
from .model import (CallSite, CapHeader, CapReport, FunctionRow, Layout, Name,
                    PollHeader, PollReport, PollRow, Position, ThreadTable)
from .textfile import read_text

CAP_TITLE = "Call-attributed profiling summary"
POLL_TITLE = "Polling summary"
SEPARATOR = "-" * 79
MODULE_HEADING = "module\t\tbase"

_INT = re.compile(r"-?\d+")
_UINT = re.compile(r"\d+")
_PERCENT = re.compile(r"-?\d+(\.\d+)?(e[+-]\d+)?")
_ADDRESS = re.compile(r"[0-9A-F]{16}")
_DISPLACED = re.compile(r"(.*) \+ ([0-9a-f]+)")
_DATE = re.compile(r"[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d+")
_SYSTEM = re.compile(r"(Windows|WinNT) \d+\.\d+")
_CLOSING = re.compile(r"Profile report generated in (\d+) milliseconds\.")


def read_report(path, encoding=None):
    """A CapReport or a PollReport; ReportError for anything else."""
    return _Reader(read_text(path, encoding)).read()


class _Reader:
    def __init__(self, text):
        self.text = text
        self.lines = text.lines
        self.i = 0
        self.module_names = []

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
        # Without a header section the file starts with the module list, or
        # else with the body: a thread table, the closing lines of a
        # call-attributed report without tables, or a polling heading.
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

    # --- name cells --------------------------------------------------------

    def read_names(self, cells, layout, index):
        """The name cells of a row (address, function, module), each given
        without its tab."""
        address = None
        if layout.address:
            address_text = cells[0]
            if not _ADDRESS.fullmatch(address_text):
                self.fail(f"expected an address in the Address column, found {_quote(address_text)}", index)
            address = int(address_text, 16)
            cells = cells[1:]
        function, module = cells[0], cells[1]
        resolved = True
        if layout.address and function == "":
            function, resolved = address_text, False
        elif not layout.address and _ADDRESS.fullmatch(function):
            address, resolved = int(function, 16), False
        elif function == "":
            self.fail("a row without a function name", index)
        base, displacement = function, 0
        if resolved:
            m = _DISPLACED.fullmatch(function)
            if m:
                base, displacement = m.group(1), int(m.group(2), 16)
        position = None
        if layout.module:
            position = self.read_position(module, index)
        elif module != "":
            self.fail(f"a cell after the function where the heading has none: {_quote(module)}", index)
        return Name(function, base, displacement, address, resolved, position)

    def read_position(self, cell, index):
        head, at, line = cell.rpartition("@")
        if not at or not (line == "" or _UINT.fullmatch(line)):
            self.fail(f"the Module cell {_quote(cell)} is not module!file@line", index)
        for name in self.module_names:
            if head.startswith(name + "!"):
                module, file = name, head[len(name) + 1:]
                break
        else:
            module, bang, file = head.partition("!")
            if not bang:
                self.fail(f"the Module cell {_quote(cell)} is not module!file@line", index)
        return Position(module, file, int(line) if line else None)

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
                self.expect_empty("an empty line before the closing line")
                self.expect_empty("an empty line before the closing line")
                closing = self.take("the closing line")
                m = _CLOSING.fullmatch(closing)
                if not m:
                    self.fail(f"expected the closing line \"Profile report generated in ...\", "
                              f"found {_quote(closing)}", self.i - 1)
                if self.peek() is not None:
                    self.fail("text after the closing line")
                return CapReport(self.text.path, self.text.encoding, self.text.marked,
                                 self.text.line_ends, layout, modules, header, threads, int(m.group(1)))
            self.fail(f"expected a thread table or the end of the report, found {_quote(line)}")

    def read_thread_table(self):
        start = self.i
        self.take("the separator line")
        thread = self.take_labelled("Profile for thread\t", _UINT, "the \"Profile for thread\" line")
        depth = None
        if (self.peek() or "").startswith("Max stack depth\t"):
            depth = int(self.take_labelled("Max stack depth\t", _INT, "the Max stack depth line"))
        layout = self.read_cap_heading()
        numeric = layout.numeric_columns()
        n, a, m = len(numeric), int(layout.address), int(layout.module)
        function_cells = n + a + 2
        site_cells = n + m + a + 3
        blanks = n - 1 + m
        functions = []
        while True:
            index = self.i
            line = self.take(f"the end of the table of thread {thread}")
            if line == "":
                break
            cells = line.split("\t")
            if cells[-1] != "":
                self.fail("a table row that does not end with a tab", index)
            cells.pop()
            if cells[0].strip() != "":
                if len(cells) != function_cells:
                    self.fail(f"a function row of this table has {function_cells} cells, "
                              f"this one has {len(cells)}", index)
                functions.append(self.read_function_row(cells, numeric, layout, index))
            else:
                if len(cells) != site_cells:
                    self.fail(f"a call-site row of this table has {site_cells} cells, "
                              f"this one has {len(cells)}", index)
                if any(c.strip() for c in cells[:blanks + 1]):
                    self.fail("a call-site row with a value where its cells are blank", index)
                if not functions:
                    self.fail("a call-site row before the first function row", index)
                count = self.read_int(cells[blanks + 1], "call count", index)
                caller = self.read_names(cells[blanks + 2:], layout, index)
                functions[-1].callers.append(CallSite(count, caller, index + 1))
        return ThreadTable(int(thread), depth, functions, start + 1), layout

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

    def read_function_row(self, cells, numeric, layout, index):
        values = {}
        for column, cell in zip(numeric, cells):
            if column.endswith("Percent"):
                text = cell.strip()
                if not _PERCENT.fullmatch(text):
                    self.fail(f"expected a number in the {column} column, found {_quote(cell)}", index)
                values[column] = float(text)
            else:
                values[column] = self.read_int(cell, f"number in the {column} column", index)
        name = self.read_names(cells[len(numeric):], layout, index)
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
            rows.append(PollRow(int(hits), self.read_names(cells[1:], layout, index), index + 1))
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


_FLOAT_TEXT = re.compile(r"-?(\d+(\.\d*)?|\.\d+)(e[+-]\d+)?|-?inf|-?nan", re.IGNORECASE)
_PAIR_INT = re.compile(r"-?\d+/-?\d+")
_PAIR_FLOAT = re.compile(rf"(?:{_FLOAT_TEXT.pattern})/(?:{_FLOAT_TEXT.pattern})", re.IGNORECASE)


def _quote(line, limit=60):
    text = line if len(line) <= limit else line[:limit] + "..."
    return repr(text)
