"""The body of a call-attributed report: one table per thread, each read in
one piece where its rows are as the DLL writes them, else row by row, cell
by cell (see parse)."""

import re
from itertools import compress, repeat
from operator import not_

from .model import CallSite, CapReport, Columns, FunctionRow, Layout, ROW_FIELDS, SiteCells, SiteLayout, ThreadTable
from .parse_cells import (INT, UINT, ints, name_columns_ok, percents_ok, quote, read_int, read_names,
                          read_percent)

SEPARATOR = "-" * 79
CAP_THREAD = "Profile for thread\t"
# A line "label<TAB>value" in a table's preamble (between the "Profile for
# thread" line and the heading): "Max stack depth", and whatever a later
# DLL adds there, kept as it stands.
_PREAMBLE = re.compile(r"([^\t]+)\t([^\t]*)")


def read_body(r, header):
    modules = r.read_modules()
    threads = []
    layout = None
    while True:
        line = r.peek()
        if line is None:
            r.fail("it ends before the closing line \"Profile report generated in ...\"")
        if line == SEPARATOR:
            table, table_layout = _read_table(r)
            if layout is not None and table_layout != layout:
                r.fail("this thread's table has other columns than the ones before it", table.line_no)
            layout = table_layout
            threads.append(table)
            continue
        if line == "":
            generated = r.read_closing()
            return CapReport(*r.report_fields(), layout, modules, header, threads, generated)
        r.fail(f"expected a thread table or the end of the report, found {quote(line)}")


def _read_table(r):
    start = r.i
    r.take("the separator line")
    thread = r.take_labelled(CAP_THREAD, UINT, "the \"Profile for thread\" line")
    depth, preamble = _read_preamble(r)
    layout = _read_heading(r)
    names = r.names_for(layout)
    numeric = layout.numeric_columns()
    whole = _whole_table(r.lines, r.i, layout, numeric, names) if r.fast else None
    if whole is not None:
        (columns, function_cells, module_cells, address_cells, is_site, sites), taken = whole
        first = r.i
        r.i += taken
        return ThreadTable(int(thread), depth, start + 1, columns, function_cells, module_cells,
                           address_cells, names, None, first, is_site, sites, preamble), layout
    # Row by row, cell by cell: slower, and says what is wrong.
    functions = []
    while True:
        index = r.i
        line = r.take(f"the end of the table of thread {thread}")
        if line == "":
            break
        _read_row(r, line, index, functions, layout, numeric, names)
    columns = Columns()
    for c in numeric:
        columns.add(c, [getattr(row, ROW_FIELDS[c]) for row in functions])
    return ThreadTable(int(thread), depth, start + 1, columns, [row.name.text for row in functions],
                       [row.name.cell for row in functions],
                       [f"{row.name.address:016X}" for row in functions] if layout.address else None,
                       names, functions, preamble=preamble), layout


def _read_preamble(r):
    """The lines before the heading: "Max stack depth" (a number), and any
    other "label<TAB>value" line, kept as it stands for what may come."""
    depth, preamble = None, []
    while True:
        line = r.peek() or ""
        if line.startswith("Count\t") or line.startswith("Count ") or line == "Count":
            return depth, preamble
        if line.startswith("Max stack depth\t"):
            if depth is not None:
                r.fail("a second \"Max stack depth\" line")
            depth = int(r.take_labelled("Max stack depth\t", INT, "the Max stack depth line"))
            continue
        m = _PREAMBLE.fullmatch(line)
        if m is None or line == SEPARATOR:
            return depth, preamble
        preamble.append((m.group(1), m.group(2)))
        r.i += 1


def _read_heading(r):
    index = r.i
    line = r.take("the table's heading row")
    cells = line.split("\t")
    names = [c.strip() for c in cells[:-1]]
    if cells[-1] != "" or not names or names[0] != "Count":
        r.fail(f"expected the table's heading row (Count, ...), found {quote(line)}", index)
    layout = Layout(recursions="Recursions" in names, ticks="SelfTicks" in names,
                    time="SelfTime" in names, percent="SelfPercent" in names,
                    hier=any(x in names for x in ("HierTicks", "HierTime", "HierPercent")),
                    address="Address" in names, module="Module" in names)
    if names != layout.numeric_columns() + layout.name_columns():
        r.fail(f"the heading row {quote(line)} is not one a report writes", index)
    return layout


# --- a table in one piece -----------------------------------------------------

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
        # Possessive, as parse_cells' column patterns: each row has as many
        # tabs as the heading says (checked first), so no row could be
        # matched otherwise.
        pattern = _SITE_ROWS[key] = re.compile(f"(?:{row})*+")
    return pattern


def _whole_table(lines, first, layout, numeric, names):
    """A thread table read in one piece: its rows sorted into function and
    call-site rows, each kind split into cells all at once and checked a
    column at a time. Gives (the table's columns, cells, row lines and
    sites, the lines taken with the empty line that ends the table), or
    None when any row is not as the DLL writes rows (then the table is read
    row by row, which takes every form the cell rules allow, and names what
    is wrong)."""
    try:
        end = lines.index("", first)
    except ValueError:
        return None
    block = lines[first:end]
    site_layout = SiteLayout(layout)
    prefix = site_layout.prefix
    if not block:
        columns = Columns()
        for c in numeric:
            columns.add(c, [])
        return (columns, [], [], [] if layout.address else None, [], SiteCells([], site_layout, names.site)), 1
    n, a, m = len(numeric), int(layout.address), int(layout.module)
    is_site = list(map(str.startswith, block, repeat(prefix)))
    if is_site[0]:
        return None
    frows = list(compress(block, map(not_, is_site)))
    srows = list(compress(block, is_site))

    # Function rows: the number cells, the name cells, an empty last cell.
    period = n + a + 2
    if list(map(str.count, frows, repeat("\t"))).count(period) != len(frows) or \
            not all(map(str.endswith, frows, repeat("\t"))):
        return None
    cells = "".join(frows).split("\t")
    columns = Columns()
    for k, column in enumerate(numeric):
        column_cells = cells[k:-1:period]
        if column.endswith("Percent"):
            # Checked now, read when asked for: most commands need no shares.
            if not percents_ok(column_cells):
                return None
            columns.add(column, cells=column_cells, convert=_floats)
        else:
            values = ints(column_cells)
            if values is None:
                return None
            columns.add(column, values)
    function_cells = cells[n + a:-1:period]
    module_cells = cells[n + a + 1:-1:period]
    address_cells = cells[n:-1:period] if a else None
    if not name_columns_ok(address_cells, function_cells, module_cells, m):
        return None

    # Call-site rows: the blank cells (checked by the prefix), the count,
    # the caller's name cells, an empty last cell; checked all at once.
    if srows:
        if list(map(str.count, srows, repeat("\t"))).count(site_layout.cells) != len(srows) or \
                not _site_rows(layout, prefix).fullmatch("".join(srows)):
            return None
    sites = SiteCells(srows, site_layout, names.site)
    # Where each function row stands among the rows: found when asked for.
    return (columns, function_cells, module_cells if m else [""] * len(frows),
            address_cells, is_site, sites), len(block) + 1


def _floats(cells):
    return list(map(float, cells))


# --- row by row, cell by cell ---------------------------------------------------

def _read_row(r, line, index, functions, layout, numeric, names):
    sl = SiteLayout(layout)
    function_cells = len(numeric) + int(layout.address) + 2
    cells = line.split("\t")
    if cells[-1] != "":
        r.fail("a table row that does not end with a tab", index)
    cells.pop()
    if cells[0].strip() != "":
        if len(cells) != function_cells:
            r.fail(f"a function row of this table has {function_cells} cells, "
                   f"this one has {len(cells)}", index)
        functions.append(_read_function_row(r, cells, numeric, layout, index, names))
    else:
        if len(cells) != sl.cells:
            r.fail(f"a call-site row of this table has {sl.cells} cells, "
                   f"this one has {len(cells)}", index)
        if any(c.strip() for c in cells[:sl.blanks]):
            r.fail("a call-site row with a value where its cells are blank", index)
        if not functions:
            r.fail("a call-site row before the first function row", index)
        count = read_int(r, cells[sl.count], "call count", index)
        caller = read_names(r, cells[sl.count + 1:], layout, index, names)
        site = CallSite(count, None, index + 1, None)
        site._caller = caller
        functions[-1].callers.append(site)


def _read_function_row(r, cells, numeric, layout, index, names):
    values = {}
    for column, cell in zip(numeric, cells):
        if column.endswith("Percent"):
            values[column] = read_percent(r, cell, column, index)
        else:
            values[column] = read_int(r, cell, f"number in the {column} column", index)
    name = read_names(r, cells[len(numeric):], layout, index, names)
    return FunctionRow(
        name=name, count=values["Count"], line_no=index + 1,
        recursions=values.get("Recursions"), self_ticks=values.get("SelfTicks"),
        self_ticks_per_call=values.get("SelfTicks/Call"), self_ms=values.get("SelfTime"),
        self_percent=values.get("SelfPercent"), hier_ticks=values.get("HierTicks"),
        hier_ms=values.get("HierTime"), hier_percent=values.get("HierPercent"))
