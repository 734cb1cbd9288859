"""The body of a call-tree file: one section per thread, its nodes depth
first, each read in one piece where its rows are as the DLL writes them,
else row by row, cell by cell (see parse)."""

from itertools import repeat
from operator import add, le

from .model import Layout, TreeReport, TreeThread
from .parse_cells import UINT, ints, name_columns_ok, quote, read_int, read_names

SEPARATOR = "-" * 79
TREE_THREAD = "Tree for thread\t"
# After a thread's "Tree for thread" line when its full tree sent calls to
# a shorter path.
TREE_LIMIT = "Calls booked to a shorter path\t"
# The number columns of a call-tree file, in their order.
TREE_COLUMNS = ("Depth", "Calls", "SelfTicks", "HierTicks")


def read_body(r, header):
    modules = r.read_modules()
    threads = []
    layout = None
    functions, known = [], {}
    while True:
        line = r.peek()
        if line is None:
            r.fail("it ends before the closing line \"Profile report generated in ...\"")
        if line == SEPARATOR:
            tree, tree_layout = _read_section(r, functions, known)
            if layout is not None and tree_layout != layout:
                r.fail("this thread's tree has other columns than the ones before it", tree.line_no)
            layout = tree_layout
            if threads and tree.thread_id <= threads[-1].thread_id:
                r.fail(f"the trees are not in ascending thread-id order ({tree.thread_id} after "
                       f"{threads[-1].thread_id})", tree.line_no)
            threads.append(tree)
            continue
        if line == "":
            generated = r.read_closing()
            return TreeReport(*r.report_fields(), layout, modules, header, functions, threads, generated)
        r.fail(f"expected a thread's tree or the end of the file, found {quote(line)}")


def _read_heading(r, or_else=""):
    index = r.i
    line = r.take("the tree's heading row")
    cells = line.split("\t")
    names = [c.strip() for c in cells[:-1]]
    if cells[-1] != "" or names[:1] != ["Depth"]:
        r.fail(f"expected the tree's heading row (Depth, ...){or_else}, found {quote(line)}", index)
    layout = Layout(ticks=True, hier=True, address="Address" in names, module="Module" in names)
    if names != list(TREE_COLUMNS) + layout.name_columns():
        r.fail(f"the heading row {quote(line)} is not one a call-tree file has", index)
    return layout


def _read_section(r, functions, known):
    start = r.i
    r.take("the separator line")
    thread = int(r.take_labelled(TREE_THREAD, UINT, "the \"Tree for thread\" line"))
    limit_calls = None
    if (r.peek() or "").startswith(TREE_LIMIT):
        limit_calls = int(r.take_labelled(TREE_LIMIT, UINT, "the \"Calls booked to a shorter path\" line"))
        layout = _read_heading(r)
    else:
        layout = _read_heading(r, " or the line \"Calls booked to a shorter path\"")
    names = r.names_for(layout)
    first = r.i
    columns = _whole_tree(r.lines, first, layout) if r.fast else None
    if columns is None:
        columns = _tree_rows(r, first, layout, names, thread)
    depth, calls, self_ticks, hier_ticks, keys, taken = columns
    r.i = first + taken
    if depth:
        if depth[0] != 1:
            r.fail(f"the first node has depth {depth[0]}, not 1", first)
        if min(depth) < 1 or not all(map(le, depth[1:], map(add, depth, repeat(1)))):
            k = next(k for k in range(1, len(depth)) if not 1 <= depth[k] <= depth[k - 1] + 1)
            r.fail(f"a node of depth {depth[k]} after one of depth {depth[k - 1]}: the rows "
                   f"are not a tree written depth first", first + k)
    before = len(known)
    setdefault = known.setdefault
    func = [setdefault(key, len(known)) for key in keys]
    for key in list(known)[before:]:
        functions.append(names.name(*key))
    return TreeThread(thread, start + 1, depth, calls, self_ticks, hier_ticks, func, limit_calls), layout


def _whole_tree(lines, first, layout):
    """A thread's tree read in one piece, as a table is: (depth, calls, self
    ticks, hier ticks, name keys, lines taken), or None when a row is not
    as the DLL writes rows."""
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
    numbers = [ints(cells[k:-1:period]) for k in range(len(TREE_COLUMNS))]
    if None in numbers:
        return None
    n = len(TREE_COLUMNS)
    functions = cells[n + a:-1:period]
    modules = cells[n + a + 1:-1:period]
    addresses = cells[n:-1:period] if a else None
    if not name_columns_ok(addresses, functions, modules, m):
        return None
    keys = list(zip(addresses if a else repeat(None), functions, modules))
    return numbers[0], numbers[1], numbers[2], numbers[3], keys, len(block) + 1


def _tree_rows(r, first, layout, names, thread):
    """A tree's rows one by one, cell by cell: the columns, or the error."""
    depth, calls, self_ticks, hier_ticks, keys = [], [], [], [], []
    index = first
    while True:
        if index >= len(r.lines):
            r.i = index
            r.take(f"the end of the tree of thread {thread}")
        line = r.lines[index]
        if line == "":
            break
        (d, c, s, h), key = _tree_row(r, line, index, layout, names)
        depth.append(d)
        calls.append(c)
        self_ticks.append(s)
        hier_ticks.append(h)
        keys.append(key)
        index += 1
    return depth, calls, self_ticks, hier_ticks, keys, index - first + 1


def _tree_row(r, line, index, layout, names):
    """A tree row cell by cell: its numbers and its name key (address cell
    or None, function cell, module cell), or the error it has."""
    cells = line.split("\t")
    if cells[-1] != "":
        r.fail("a tree row that does not end with a tab", index)
    cells.pop()
    width = len(TREE_COLUMNS) + int(layout.address) + 2
    if len(cells) != width:
        r.fail(f"a row of this tree has {width} cells, this one has {len(cells)}", index)
    values = [read_int(r, c, f"number in the {col} column", index) for c, col in zip(cells, TREE_COLUMNS)]
    name_cells = cells[len(TREE_COLUMNS):]
    read_names(r, name_cells, layout, index, names)
    # The same key as a tree read in one piece gives the row.
    key = tuple(name_cells) if layout.address else (None,) + tuple(name_cells)
    return values, key
