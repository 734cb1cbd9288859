"""top: the functions of all threads in one table, sorted."""

from . import fmt
from .errors import UsageError
from .model import CapReport
from .profile import PollProfile, Profile


def run(report, count=20, by="self", thread=None):
    if isinstance(report, CapReport):
        return cap_top(report, count, by, thread)
    return poll_top(report, count)


def describe_counted(profile):
    """The header figures in one or two sentences."""
    report, timing = profile.report, profile.timing
    header = report.header
    lines = []
    threads = len(report.threads)
    if header is not None:
        elapsed = header.elapsed_ticks * header.us_per_tick
        counted = header.counted_ticks * header.us_per_tick
        lines.append(f"Counted time {counted / 1000:.2f} ms in all threads, {elapsed / 1000:.2f} ms "
                     f"elapsed; {fmt.plural(header.total_calls, 'call')} of "
                     f"{fmt.plural(header.total_functions, 'function')}; "
                     f"{fmt.plural(threads, 'thread')} with a table.")
    else:
        if timing.counted_source == "estimate":
            counted = fmt.amount(timing, timing.counted, about=True)
            lines.append(f"Counted time {counted} in all threads (derived from SelfPercent: "
                         f"the report has no header); {fmt.plural(threads, 'thread')} with a table.")
        else:
            lines.append(f"The report has no header: no counted or elapsed time, no totals; "
                         f"{fmt.plural(threads, 'thread')} with a table.")
    return lines


def untabled_sentence(profile):
    """How much of the counted time belongs to threads without a table."""
    timing = profile.timing
    share = profile.share(profile.untabled_self) if profile.untabled_self is not None else None
    calls = profile.untabled_calls
    if calls == 0:
        # Time is counted only for closed calls: no call, no time. What
        # the tables' whole milliseconds miss of the total is rounding.
        return ("Threads without a table: none (every call the header counts is in a table; "
                "the report leaves out only threads whose calls never nested).")
    if share is None and calls is None:
        return ("Threads without a table (the report leaves out threads whose calls never "
                "nested): how much time they took is not in the report.")
    about = not timing.precise or timing.counted_source != "header"
    parts = []
    if share is not None:
        amount = fmt.amount(timing, profile.untabled_self, about=about)
        parts.append(f"{amount}, {share:.1f} % of the counted time" if amount
                     else f"{'about ' if about else ''}{share:.1f} % of the counted time")
    if calls is not None:
        parts.append(f"{fmt.plural(calls, 'call')} of {fmt.plural(profile.untabled_functions, 'function')}")
    return ("Threads without a table: " + "; ".join(parts) + ". The report leaves out threads "
            "whose calls never nested, but counts their time and calls in its totals.")


def cap_top(report, count, by, thread):
    if thread is not None and thread not in {t.thread_id for t in report.threads}:
        ids = ", ".join(str(t.thread_id) for t in report.threads) or "none"
        raise UsageError(f"no table for thread {thread} in {report.path} (threads with a table: {ids})")
    profile = Profile(report, thread)
    timing = profile.timing
    out = [f"{report.path}: call-attributed report"]
    out += describe_counted(profile)
    notes = list(timing.notes)
    if by == "hier" and not timing.has_hier:
        notes.append("the report has no inclusive times: sorted by self time instead")
        by = "self"
    if by == "self" and not timing.has_self:
        by = "count"
    out += [f"Note: {n}." for n in notes]
    out.append("")
    scope = "all threads" if thread is None else f"thread {thread}"
    order = {"self": "self time", "hier": "inclusive time", "count": "calls"}[by]
    functions = profile.sorted_functions(by)
    shown = functions[:count] if count > 0 else functions
    out.append(f"Functions of {scope} by {order} ({len(shown)} of {len(functions)}):")
    unit = fmt.time_unit(timing)
    headings = ["Calls"]
    if unit:
        headings += [f"Self {unit}"]
    if timing.has_self:
        headings += ["Self %"]
    if timing.has_hier and unit:
        headings += [f"Incl {unit}"]
    if timing.has_hier:
        headings += ["Incl %"]
    headings += ["Function"]
    rows = []
    for f in shown:
        row = [str(f.calls)]
        if unit:
            row.append(fmt.time_text(timing, f.self))
        if timing.has_self:
            row.append(fmt.percent(profile.share(f.self)))
        if timing.has_hier and unit:
            row.append(fmt.time_text(timing, f.hier))
        if timing.has_hier:
            row.append(fmt.percent(profile.share(f.hier)))
        row.append(f.label)
        rows.append(row)
    out += ["  " + line for line in fmt.table(headings, rows)]
    out.append("")

    out.append("Threads:")
    headings = ["Thread"] + ([f"Self {unit}"] if unit else []) + \
        (["Share %"] if timing.has_self else []) + ["Functions", "Calls", "Depth"]
    rows = []
    for t in profile.threads:
        if thread is not None and t.thread_id != thread:
            continue
        row = [str(t.thread_id)]
        if unit:
            row.append(fmt.time_text(timing, t.self))
        if timing.has_self:
            row.append(fmt.percent(profile.share(t.self)))
        row += [str(t.functions), str(t.calls), "-" if t.max_depth is None else str(t.max_depth)]
        rows.append(row)
    # Depth is last and may be "-": keep the table's last column aligned too.
    out += ["  " + line for line in fmt.table(headings, rows, [True] * len(headings))]
    out.append(untabled_sentence(profile))
    return "\n".join(out) + "\n"


def poll_top(report, count):
    profile = PollProfile(report)
    header = report.header
    out = [f"{report.path}: polling report"]
    if header is not None:
        out.append(f"{fmt.plural(header.total_hits, 'sampling pass', 'sampling passes')} in "
                   f"{header.millisecs} ms of polling ({fmt.plural(header.starts, 'start')}); "
                   f"{fmt.plural(profile.total, 'hit')} booked at {fmt.plural(len(report.rows), 'address', 'addresses')} "
                   f"(a pass whose read failed books none).")
    else:
        out.append(f"{fmt.plural(profile.total, 'hit')} at {fmt.plural(len(report.rows), 'address', 'addresses')} "
                   f"(the report has no header).")
    for title, groups in (("Functions", profile.functions), ("Source lines", profile.lines)):
        if title == "Source lines" and not report.layout.module:
            out += ["", "Source lines: the report has no Module column, so no source lines."]
            continue
        ranked = PollProfile.ranked(groups)
        shown = ranked[:count] if count > 0 else ranked
        out += ["", f"{title} by hits ({len(shown)} of {len(ranked)}):"]
        rows = [[str(g.hits), fmt.percent(profile.share(g.hits)), g.label] for g in shown]
        out += ["  " + line for line in fmt.table(["Hits", "Share %", title[:-1].capitalize()], rows)]
    return "\n".join(out) + "\n"
