"""diff: what changed between two call-attributed reports.

A time is read to the precision its report prints it: whole milliseconds
stand for anything within half a millisecond, one-decimal percentages for
anything within 0.05 points. A difference of times no larger than the
coarser report's rounding is no change; --min raises the threshold (a time
in ms, or a share in percent of the larger run's counted time, and then of
its calls too)."""

import re
from dataclasses import dataclass
from typing import Optional

from . import fmt
from .errors import UsageError
from .profile import Profile

_MIN = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*(ms|%)\s*", re.IGNORECASE)


def parse_min(text):
    """--min: (value, "ms" or "%"). A bare number is refused: 5 could mean
    milliseconds or percent."""
    m = _MIN.fullmatch(text)
    if not m:
        raise UsageError(f"--min takes a time in milliseconds (2ms) or a share in percent (1%), with "
                         f"its unit, found {text!r}")
    return float(m.group(1)), m.group(2).lower()


class _Scale:
    """The time both reports can be compared in: microseconds when both
    have times, else the share of the counted time, else nothing; and the
    rounding of the coarser of the two in that unit."""

    def __init__(self, before, after):
        tb, ta = before.timing, after.timing
        self.notes = []
        if tb.unit == ta.unit and tb.unit in ("us", "ticks"):
            self.kind = tb.unit
            self.precise = tb.precise and ta.precise
            self.unit = "ms" if tb.unit == "us" else "ticks"
            self.of = lambda profile, value: value
            self.roundings = (tb.resolution, ta.resolution)
        elif tb.has_self and ta.has_self and tb.counted and ta.counted:
            self.kind, self.precise, self.unit = "share", True, "%"
            self.of = lambda profile, value: profile.share(value)
            self.roundings = tuple(t.resolution * 100.0 / t.counted if t.unit != "percent" else t.resolution
                                   for t in (tb, ta))
            self.notes.append("the two reports have different time columns: times are compared "
                              "as shares of each run's counted time")
        else:
            self.kind, self.precise, self.unit = None, False, None
            self.of = lambda profile, value: None
            self.roundings = (0.0, 0.0)
            self.notes.append("the two reports have no times to compare: only calls are compared")
        # A row's time is within this of what was measured; a function's
        # time is its rows' sum, within as many times that.
        self.rounding = max(self.roundings)

    def rounding_of(self, fb, fa):
        """How far a function's before and after times may differ by the
        rounding alone: the coarser of the two, over the rows summed."""
        return max(fb.row_count * self.roundings[0] if fb else 0.0, fa.row_count * self.roundings[1] if fa else 0.0)

    def text(self, value):
        if value is None:
            return "-"
        if self.kind == "us":
            return f"{value / 1000:.2f}" if self.precise else f"{value / 1000:.0f}"
        if self.kind == "share":
            return f"{value:.1f}"
        return f"{value:.0f}"

    def change(self, value):
        if value is None:
            return "-"
        text = self.text(abs(value))
        if float(text) == 0:
            return "0"
        return ("+" if value > 0 else "-") + text

    def amount(self, value):
        """A threshold as text, in the scale's unit."""
        if self.kind == "us":
            ms = value / 1000
            return f"{ms:.3g} ms"
        if self.kind == "share":
            return f"{value:.3g} points of the counted time"
        return f"{value:.3g} ticks"


@dataclass
class _Threshold:
    """What counts as a change: beyond the rounding, and at least --min."""
    asked: float          # a time change must be at least this (the scale's unit)
    calls: float          # a change of calls at least this
    rule: str             # the words for it


@dataclass
class _Change:
    score: float
    label: str
    mark: str             # "new", "gone" or ""
    calls: tuple          # before, after
    d_calls: int
    selfs: tuple
    d_self: Optional[float]
    hiers: tuple
    d_hier: Optional[float]
    changed: bool


def run(before, after, count=20, by="any", minimum=None):
    pb, pa = Profile(before), Profile(after)
    scale = _Scale(pb, pa)
    time_base, calls_base = _bases(pb, pa, scale)
    threshold = _threshold(scale, minimum, time_base, calls_base)
    rows = _changes(pb, pa, scale, threshold, time_base, calls_base, by)
    changed = [r for r in rows if r.changed]
    shown = changed[:count] if count > 0 else changed

    out = [f"before: {before.path}", f"after:  {after.path}"]
    out += _totals(pb, pa, scale)
    out += [f"Note: {n}." for n in scale.notes]
    new = sum(1 for r in rows if r.mark == "new")
    gone = sum(1 for r in rows if r.mark == "gone")
    rule = threshold.rule
    out.append(f"Functions: {len(pb.functions)} -> {len(pa.functions)} ({new} new, {gone} gone); "
               f"of the {len(rows)} in either run {len(changed)} changed{' ' + rule if rule else ''}.")
    out.append("")
    if not shown:
        out.append("No function changed" + (f" {rule}." if rule else "."))
        return "\n".join(out) + "\n"
    order = {"any": "largest change", "self": "change of self time",
             "hier": "change of inclusive time", "count": "change of calls"}[by]
    out.append(f"Functions by {order} ({len(shown)} of {len(changed)}):")
    out += _table(shown, scale)
    return "\n".join(out) + "\n"


def _bases(pb, pa, scale):
    """Each change as a share of the larger of the two runs' totals, so that
    times and calls can be ranked together: those totals."""
    time_base = None
    if scale.kind == "share":
        time_base = 100.0
    elif scale.kind is not None:
        time_base = max(pb.timing.counted or 0.0, pa.timing.counted or 0.0) or None
        if time_base is None:
            time_base = max(sum(f.self or 0 for f in p.functions) for p in (pb, pa)) or None
    return time_base, max(pb.tabled_calls, pa.tabled_calls) or 1


def _threshold(scale, minimum, time_base, calls_base):
    asked = 0.0
    calls_threshold = 0
    # Worth a word only where the rounding is coarse (not ticks).
    coarse = (scale.kind == "us" and not scale.precise) or (scale.kind == "share" and scale.rounding >= 0.001)
    rule = f"beyond the reports' rounding ({scale.amount(scale.rounding)} a row)" if coarse else ""
    if minimum is not None:
        value, unit = minimum
        if unit == "ms":
            if scale.kind != "us":
                raise UsageError("--min in ms needs two reports with times in milliseconds; "
                                 "give a share instead (--min 1%)")
            asked = value * 1000.0
            rule = f"by at least {value:g} ms"
        else:
            asked = value / 100.0 * time_base if time_base else 0.0
            calls_threshold = value / 100.0 * calls_base
            rule = f"by at least {value:g} % of the larger run's counted time or calls"
        if asked <= scale.rounding and coarse:
            rule += f" (and beyond the reports' rounding, {scale.amount(scale.rounding)} a row)"
    return _Threshold(asked, calls_threshold, rule)


def _changes(pb, pa, scale, threshold, time_base, calls_base, by):
    """Every function of either run with its changes and score, largest
    first."""
    b_by_key = {f.match_key: f for f in pb.functions}
    a_by_key = {f.match_key: f for f in pa.functions}
    keys = list(b_by_key) + [k for k in a_by_key if k not in b_by_key]
    asked = threshold.asked

    def time_changed(d, rounding):
        # A float sum can land a hair beyond the rounding it stays within.
        slack = max(rounding, asked) * 1e-9
        return d is not None and abs(d) > rounding + slack and abs(d) >= asked - slack

    rows = []
    for key in keys:
        fb, fa = b_by_key.get(key), a_by_key.get(key)
        calls = (fb.calls if fb else 0, fa.calls if fa else 0)
        selfs = (scale.of(pb, fb.self) if fb else 0.0, scale.of(pa, fa.self) if fa else 0.0)
        hiers = (scale.of(pb, fb.hier) if fb else 0.0, scale.of(pa, fa.hier) if fa else 0.0)
        d_calls = calls[1] - calls[0]
        d_self = None if None in selfs else selfs[1] - selfs[0]
        d_hier = None if None in hiers else hiers[1] - hiers[0]
        mark = "new" if fb is None else "gone" if fa is None else ""
        rounding = scale.rounding_of(fb, fa)
        changed = bool(mark) or (abs(d_calls) > 0 and abs(d_calls) >= threshold.calls) or \
            time_changed(d_self, rounding) or time_changed(d_hier, rounding)
        scores = {"count": abs(d_calls) / calls_base}
        if time_base and d_self is not None:
            scores["self"] = abs(d_self) / time_base
        if time_base and d_hier is not None:
            scores["hier"] = abs(d_hier) / time_base
        score = max(scores.values()) if by == "any" else scores.get(by, scores["count"])
        rows.append(_Change(score, (fa or fb).label, mark, calls, d_calls, selfs, d_self, hiers, d_hier, changed))
    rows.sort(key=lambda r: (-r.score, r.label))
    return rows


def _table(shown, scale):
    unit = scale.unit
    headings = ["before", "after", "change"]
    groups = [("Calls", 0, 2)]
    if unit:
        headings += ["before", "after", "change"] * 2
        groups += [(f"Self {unit}", 3, 5), (f"Incl {unit}", 6, 8)]
    headings += ["", "Function"]
    table_rows = []
    for r in shown:
        # The run that lacks the function shows "-", not zeros.
        b = (lambda text: "-") if r.mark == "new" else (lambda text: text)
        a = (lambda text: "-") if r.mark == "gone" else (lambda text: text)
        row = [b(str(r.calls[0])), a(str(r.calls[1])), fmt.signed(r.d_calls)]
        if unit:
            row += [b(scale.text(r.selfs[0])), a(scale.text(r.selfs[1])), scale.change(r.d_self)]
            row += [b(scale.text(r.hiers[0])), a(scale.text(r.hiers[1])), scale.change(r.d_hier)]
        row += [r.mark, r.label]
        table_rows.append(row)
    right = [True] * (len(headings) - 2) + [False, False]
    return ["  " + line for line in fmt.table(headings, table_rows, right, groups)]


def _totals(pb, pa, scale):
    lines = []
    hb, ha = pb.report.header, pa.report.header
    if scale.kind == "us" and pb.timing.counted and pa.timing.counted:
        b, a = pb.timing.counted, pa.timing.counted
        rel = f", {100.0 * (a - b) / b:+.1f} %" if b else ""
        lines.append(f"Counted time: {b / 1000:.2f} ms -> {a / 1000:.2f} ms ({(a - b) / 1000:+.2f} ms{rel}).")
    if hb and ha:
        lines.append(f"Calls: {hb.total_calls} -> {ha.total_calls} ({ha.total_calls - hb.total_calls:+d}); "
                     f"elapsed {hb.elapsed_ticks * hb.us_per_tick / 1000:.2f} ms -> "
                     f"{ha.elapsed_ticks * ha.us_per_tick / 1000:.2f} ms.")
    else:
        lines.append(f"Calls in the tables: {pb.tabled_calls} -> {pa.tabled_calls} "
                     f"({pa.tabled_calls - pb.tabled_calls:+d}).")
    return lines
