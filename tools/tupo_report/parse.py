"""Reads tupo's call-attributed reports, polling reports and call-tree
files, in any layout their options give.

The layout is read off the file itself: the header section and the module
list are recognised by their first lines, the columns of every table by its
heading row. Every row is checked against that heading, so that a file that
is not a report, was cut short, or was edited out of shape stops with one
ReportError that names the line.

This module reads what the three kinds of file share (the title and the
header, the module list, the closing line) and tells them apart; the
bodies are read by parse_cap (call-attributed tables), parse_poll and
parse_tree, and the cells of every row by the rules of parse_cells.

Tables are read in two ways that accept exactly the same text. A table
whose rows are as the DLL writes them is read in one piece: its rows sorted
into function and call-site rows, split into cells all at once, and checked
a column at a time with string methods and patterns over whole columns
(call-site rows are checked by one pattern over all of them and taken apart
only when asked for). A table that is not is read row by row, cell by cell,
by the code that says what is wrong with it.
"""

import re

from . import parse_cap, parse_poll, parse_tree
from .errors import ReportError
from .model import CapHeader, CommonHeader, PollHeader
from .parse_cells import ADDRESS, FLOAT_TEXT, INT, Names, quote
from .textfile import read_text

CAP_TITLE = "Call-attributed profiling summary"
POLL_TITLE = "Polling summary"
TREE_TITLE = "Call tree summary"
SEPARATOR = "-" * 79
MODULE_HEADING = "module\t\tbase"

_DATE = re.compile(r"[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d+")
_SYSTEM = re.compile(r"(Windows|WinNT) \d+\.\d+")
_CLOSING = re.compile(r"Profile report generated in (\d+) milliseconds\.")
_PAIR_INT = re.compile(r"-?\d+/-?\d+")
_PAIR_FLOAT = re.compile(rf"(?:{FLOAT_TEXT.pattern})/(?:{FLOAT_TEXT.pattern})", re.IGNORECASE)

# Set to False, every table is read row by row, cell by cell (the tests
# compare the two ways).
FAST = True


def read_report(path, encoding=None):
    """A CapReport, PollReport or TreeReport; ReportError for anything else."""
    return Reader(read_text(path, encoding), FAST, encoding).read()


class Reader:
    """The lines of one file and where the reading stands in them."""

    def __init__(self, text, fast=True, encoding=None):
        self.text = text
        self.lines = text.lines
        self.i = 0
        self.fast = fast
        self.encoding = encoding       # as --encoding gave it, or None
        self.module_names = []
        self.what = "file"             # what the file is, once that is known
        self._names = None

    # --- line access -------------------------------------------------------

    def fail(self, message, index=None, cut=True):
        index = self.i if index is None else index
        last = len(self.lines) - 1
        if cut and (index >= len(self.lines) or (index == last and not self.text.complete)):
            # Whatever looked wrong, the cause is the missing end.
            raise ReportError(self.text.path, f"the {self.what} is cut short ({message})",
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
            self.fail(f"expected {what}, found {quote(line)}", self.i - 1)
        return line[len(label):]

    def expect_empty(self, what):
        line = self.take(what)
        if line != "":
            self.fail(f"expected {what}, found {quote(line)}", self.i - 1)

    def names_for(self, layout):
        """One Names per layout, shared by the file's tables."""
        if self._names is None or self._names.layout != layout:
            self._names = Names(layout, self.module_names)
        return self._names

    # --- the whole file ----------------------------------------------------

    def read(self):
        first = self.lines[0] if self.lines else ""
        if first == CAP_TITLE:
            self.what = "report"
            return parse_cap.read_body(self, self.read_cap_header())
        if first == POLL_TITLE:
            self.what = "polling report"
            return parse_poll.read_body(self, self.read_poll_header())
        if first == TREE_TITLE:
            self.what = "call-tree file"
            return parse_tree.read_body(self, CommonHeader(*self.read_common_header()))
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
        if parse_poll.is_heading(line):
            self.what = "polling report"
            return parse_poll.read_body(self, None)
        if line == SEPARATOR and (self.lines[j + 1] if j + 1 < len(self.lines) else "").startswith(
                parse_tree.TREE_THREAD):
            self.what = "call-tree file"
            return parse_tree.read_body(self, None)
        if line == SEPARATOR or (line == "" and self.lines[j + 1:j + 2] in ([], [""])):
            self.what = "report"
            return parse_cap.read_body(self, None)
        if j == 0:
            read_as = (f" (read as {self.text.encoding}, as --encoding says: is that the file's code page?)"
                       if self.encoding and not self.text.marked else "")
            self.fail("not a tupo report: it starts with neither a report title, a module list, "
                      "a thread table nor a polling heading" + read_as, 0, cut=False)
        self.fail("after the module list comes neither a thread table, the closing line "
                  "nor a polling heading", j)

    # --- sections every kind has ---------------------------------------------

    def read_common_header(self):
        self.take("the title")
        date = self.take("the date line")
        if not _DATE.fullmatch(date):
            self.fail(f"expected the date line, found {quote(date)}", self.i - 1)
        system = self.take("the system line")
        if not _SYSTEM.fullmatch(system):
            self.fail(f"expected the system line, found {quote(system)}", self.i - 1)
        self.expect_empty("an empty line after the system line")
        us = self.take_labelled("gMicroSecsPerTick\t", FLOAT_TEXT, "the gMicroSecsPerTick line")
        return date, system, float(us)

    def read_cap_header(self):
        date, system, us = self.read_common_header()
        ticks = self.take_labelled("Ticks (elapsed/counted)\t", _PAIR_INT, "the Ticks (elapsed/counted) line")
        secs = self.take_labelled("Secs  (elapsed/counted)\t", _PAIR_FLOAT, "the Secs (elapsed/counted) line")
        functions = self.take_labelled("Total functions  ", INT, "the Total functions line")
        calls = self.take_labelled("Total calls      ", INT, "the Total calls line")
        elapsed_ticks, counted_ticks = (int(x) for x in ticks.split("/"))
        elapsed_secs, counted_secs = (float(x) for x in secs.split("/"))
        return CapHeader(date, system, us, elapsed_ticks, counted_ticks, elapsed_secs,
                         counted_secs, int(functions), int(calls))

    def read_poll_header(self):
        date, system, us = self.read_common_header()
        values = [int(self.take_labelled(label + "\t", INT, f"the {label!r} line"))
                  for label in ("starts", "total hits", "total addrs", "millisecs")]
        return PollHeader(date, system, us, *values)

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
            if not tabs or not ADDRESS.fullmatch(base):
                self.fail(f"expected a module line (name, two tabs, base), found {quote(line)}",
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
                      f"found {quote(closing)}", self.i - 1)
        if self.peek() is not None:
            self.fail("text after the closing line")
        return int(m.group(1))

    def report_fields(self):
        """The fields every Report starts with, from the file read."""
        t = self.text
        return t.path, t.encoding, t.marked, t.line_ends
