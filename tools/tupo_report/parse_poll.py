"""The body of a polling report: its heading and one row per address."""

from .errors import ReportError
from .model import Layout, PollReport, PollRow
from .parse_cells import UINT, Names, quote, read_names


def is_heading(line):
    """Whether line is a polling report's heading (Hits, then name columns)."""
    if line is None:
        return False
    cells = line.split("\t")
    return len(cells) >= 3 and cells[0].strip() == "Hits" and cells[-1] == ""


def read_body(r, header):
    modules = r.read_modules()
    index = r.i
    line = r.take("the polling heading")
    cells = line.split("\t")
    names = [c.strip() for c in cells[:-1]]
    layout = Layout(address="Address" in names, module="Module" in names)
    if cells[-1] != "" or names != ["Hits"] + layout.name_columns():
        r.fail(f"expected the polling heading (Hits, ...), found {quote(line)}", index)
    cell_names = Names(layout, r.module_names)
    width = 1 + int(layout.address) + 2
    rows = []
    while r.peek() is not None:
        index = r.i
        line = r.take("a row")
        cells = line.split("\t")
        if cells[-1] != "":
            r.fail("a row that does not end with a tab", index)
        cells.pop()
        if len(cells) != width:
            r.fail(f"a row of this report has {width} cells, this one has {len(cells)}", index)
        hits = cells[0].strip()
        if not UINT.fullmatch(hits):
            r.fail(f"expected a number of hits, found {quote(cells[0])}", index)
        rows.append(PollRow(int(hits), read_names(r, cells[1:], layout, index, cell_names), index + 1))
    if not r.text.complete:
        r.fail("its last line has no line end", len(r.lines) - 1)
    if header is not None and header.total_addrs != len(rows):
        if len(rows) < header.total_addrs:
            r.fail(f"the summary gives {header.total_addrs} addresses, "
                   f"the file holds {len(rows)} rows", len(r.lines))
        raise ReportError(r.text.path, f"the summary gives {header.total_addrs} addresses, "
                                       f"the file holds {len(rows)} rows")
    return PollReport(*r.report_fields(), layout, modules, header, rows)
