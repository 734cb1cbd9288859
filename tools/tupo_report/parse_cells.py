"""The cells of a report's rows: what a number, a percentage, an address
and the name cells (Address, Function, Module) may be, as the row-by-row
reading checks them one at a time and the reading in one piece checks them
a column at a time. The two follow the same rules: whitespace around a
number is what str.strip() removes, digits are what int() reads, and what
int() reads beyond the rules (a sign +, underscores) is refused."""

import re
from itertools import repeat
from operator import itemgetter

from .model import Name, Position

INT = re.compile(r"-?\d+")
UINT = re.compile(r"\d+")
PERCENT = re.compile(r"-?\d+(\.\d+)?(e[+-]\d+)?")
ADDRESS = re.compile(r"[0-9A-F]{16}")
HEX = re.compile(r"[0-9a-f]+")
FLOAT_TEXT = re.compile(r"-?(\d+(\.\d*)?|\.\d+)(e[+-]\d+)?|-?inf|-?nan", re.IGNORECASE)


def quote(line, limit=60):
    text = line if len(line) <= limit else line[:limit] + "..."
    return repr(text)


class Names:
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
        if not at or not (line == "" or UINT.fullmatch(line)):
            return None
        where = self.where(head)
        if where is None:
            return None
        return Position(where[0], where[1], int(line) if line else None)

    def where(self, head):
        """(module, file) of a Module cell's module!file, split at the
        longest module the module list names, else at the first "!"; None
        without a "!"."""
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
        return where

    def module_of(self, cell):
        """The module of a Module cell (known to be one)."""
        where = self.where(cell.rpartition("@")[0])
        return where[0] if where is not None else None

    def modules_of(self, cells):
        """The modules of a column of Module cells (known to be ones), each
        distinct module!file split once."""
        heads = list(map(itemgetter(0), map(str.rpartition, cells, repeat("@"))))
        module = {h: self.where(h)[0] for h in set(heads)}
        return list(map(module.__getitem__, heads))

    def name(self, address_text, function, module):
        """A Name from cells the checks accepted."""
        address, resolved = None, True
        if address_text is not None:
            address = int(address_text, 16)
            if function == "":
                function, resolved = address_text, False
        elif len(function) == 16 and ADDRESS.fullmatch(function):
            address, resolved = int(function, 16), False
        base, displacement = function, 0
        if resolved and " + " in function:
            head, _, tail = function.rpartition(" + ")
            if HEX.fullmatch(tail):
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


# --- a column at a time -------------------------------------------------------

def ints(column):
    """The numbers of a column of cells, each of which must be what
    INT.fullmatch(cell.strip()) accepts; None if one is not. int() reads
    the same cells, and more: a sign + and underscores, refused here."""
    joined = "".join(column)
    if "+" in joined or "_" in joined:
        return None
    try:
        return list(map(int, column))
    except ValueError:
        return None


# The loops of these patterns are possessive (*+): each cell ends at its
# tab, so no cell could be matched otherwise, and the engine need not keep
# a way back for every one of a hundred thousand.
_PERCENT_PLAIN = re.compile(r"(?: *\d+\.\d\t)*+")
_PERCENT_COLUMN = re.compile(r"(?:[^\S\t]*-?\d+(?:\.\d+)?(?:e[+-]\d+)?[^\S\t]*\t)*+")


def percents_ok(column):
    """Every cell what PERCENT.fullmatch(cell.strip()) accepts: float()
    then reads each as that pattern does."""
    joined = "\t".join(column) + "\t"
    return bool(_PERCENT_PLAIN.fullmatch(joined) or _PERCENT_COLUMN.fullmatch(joined))


def percents(column):
    return list(map(float, column)) if percents_ok(column) else None


def addresses_ok(column):
    return not "".join(column).strip("0123456789ABCDEF") and all(len(c) == 16 for c in set(column))


# Every cell module!file@line: a "!" before the last "@", after that only
# digits (the pattern's [^\t]* runs to the last "@" of its cell, since
# what follows it holds no "@").
_MODULE_COLUMN = re.compile(r"(?:[^\t!]*![^\t]*@\d*\t)*+")


def modules_ok(column):
    """Every cell is module!file@line: a "!" before the last "@", and after
    that only digits."""
    return not column or _MODULE_COLUMN.fullmatch("\t".join(column) + "\t") is not None


def name_columns_ok(addresses, functions, modules, module_column):
    """The name columns of rows read in one piece, as the DLL writes them:
    an address in every Address cell (None without the column), else a
    name in every Function cell; module!file@line in every Module cell, or
    every one empty without the column."""
    if addresses is not None:
        if not addresses_ok(addresses):
            return False
    elif "" in functions:
        return False
    if module_column:
        return modules_ok(modules)
    return modules.count("") == len(modules)


# --- a cell at a time -----------------------------------------------------------

def read_names(reader, cells, layout, index, names):
    """The name cells of a row (address, function, module), each given
    without its tab, checked one by one; reader.fail() names what is wrong."""
    address_text = None
    if layout.address:
        address_text = cells[0]
        if not ADDRESS.fullmatch(address_text):
            reader.fail(f"expected an address in the Address column, found {quote(address_text)}", index)
        cells = cells[1:]
    function, module = cells[0], cells[1]
    if function == "" and not layout.address:
        reader.fail("a row without a function name", index)
    if layout.module:
        if names.position(module) is None:
            reader.fail(f"the Module cell {quote(module)} is not module!file@line", index)
    elif module != "":
        reader.fail(f"a cell after the function where the heading has none: {quote(module)}", index)
    return names.name(address_text, function, module)


def read_int(reader, cell, what, index):
    text = cell.strip()
    if not INT.fullmatch(text):
        reader.fail(f"expected a {what}, found {quote(cell)}", index)
    return int(text)


def read_percent(reader, cell, column, index):
    text = cell.strip()
    if not PERCENT.fullmatch(text):
        reader.fail(f"expected a number in the {column} column, found {quote(cell)}", index)
    return float(text)
