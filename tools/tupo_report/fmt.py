"""Plain-text tables and number forms shared by the commands."""


def table(headings, rows, right=None, groups=()):
    """Lines of a table: every column right-aligned to its widest cell but
    the last, which is left as it is (names can be long). groups are
    (title, first column, last column), centred on a line above the
    headings."""
    right = right if right is not None else [True] * (len(headings) - 1) + [False]
    widths = [len(h) for h in headings]
    for row in rows:
        for k, cell in enumerate(row[:-1]):
            widths[k] = max(widths[k], len(cell))
    out = []
    if groups:
        starts = [sum(widths[:k]) + 2 * k for k in range(len(widths))]
        line = ""
        for title, first, last in groups:
            begin, end = starts[first], starts[last] + widths[last]
            text = title.center(end - begin, "-") if end - begin > len(title) + 2 else title
            line = line.ljust(begin) + text
        out.append(line.rstrip())
    for row in [headings] + rows:
        cells = []
        for k, cell in enumerate(row):
            if k == len(row) - 1:
                cells.append(cell)
            elif right[k]:
                cells.append(cell.rjust(widths[k]))
            else:
                cells.append(cell.ljust(widths[k]))
        out.append("  ".join(cells).rstrip())
    return out


def number(value, decimals=0):
    if value is None:
        return "-"
    return f"{value:.{decimals}f}"


def percent(value):
    return "-" if value is None else f"{value:.1f}"


def signed(value, decimals=0):
    if value is None:
        return "-"
    text = f"{value:+.{decimals}f}"
    return "0" if float(text) == 0 and decimals == 0 else text


def time_text(timing, value, precise=None):
    """A time in the unit time_unit names: milliseconds with two decimals
    where the report gave ticks, whole ones where it gave only those."""
    if value is None or timing.unit is None or timing.unit == "percent":
        return "-"
    if timing.unit == "ticks":
        return f"{value:.0f}"
    precise = timing.precise if precise is None else precise
    return f"{value / 1000.0:.2f}" if precise else f"{value / 1000.0:.0f}"


def per_call(value):
    """A time per call: two decimals below 10, one below 1000, else none."""
    if value is None:
        return "-"
    if abs(value) < 10:
        return f"{value:.2f}"
    if abs(value) < 1000:
        return f"{value:.1f}"
    return f"{value:.0f}"


def time_unit(timing):
    return {"us": "ms", "ticks": "ticks"}.get(timing.unit)


def amount(timing, value, about=False, precise=None):
    """A time with its unit, for sentences."""
    unit = time_unit(timing)
    if value is None or unit is None:
        return None
    return f"{'about ' if about else ''}{time_text(timing, value, precise)} {unit}"


def plural(n, word, words=None):
    return f"{n} {word if n == 1 else (words or word + 's')}"
