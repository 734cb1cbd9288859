"""top: the functions of all threads in one table, sorted."""

from . import fmt
from .errors import UsageError
from .model import CapReport, TreeReport
from .names import shorten_all, shorten_path
from .polling import PollProfile
from .profile import Profile


def run(report, count=20, by=None, thread=None, width=100):
    if isinstance(report, CapReport):
        return cap_top(report, count, by, thread, width)
    if isinstance(report, TreeReport):
        from . import tree
        return tree.top_paths(report, count, by, thread, width)
    for option, value in (("--by", by), ("--thread", thread)):
        if value is not None:
            raise UsageError(f"{option} does not apply to a polling report (one thread, hits only)")
    return poll_top(report, count, width)


def describe_counted(profile):
    """The header figures in one or two sentences."""
    report, timing = profile.report, profile.timing
    header = report.header
    lines = []
    threads = len(report.threads)
    if header is not None:
        elapsed = header.elapsed_ticks * header.us_per_tick
        counted = header.counted_ticks * header.us_per_tick
        # The header counts a function once for each thread that called
        # it; the tables below merge it over the threads.
        lines.append(f"Counted time {counted / 1000:.2f} ms in all threads, {elapsed / 1000:.2f} ms "
                     f"elapsed; {fmt.plural(header.total_calls, 'call')} of "
                     f"{fmt.plural(header.total_functions, 'function')}, each counted once per thread "
                     f"that called it ({fmt.plural(profile.function_count(), 'distinct function')} in the "
                     f"tables); {fmt.plural(threads, 'thread')} with a table.")
    else:
        if timing.counted_source == "estimate":
            counted = fmt.amount(timing, timing.counted, about=True)
            lines.append(f"Counted time {counted} in all threads (derived from SelfPercent: "
                         f"the report has no header); {fmt.plural(threads, 'thread')} with a table.")
        else:
            lines.append(f"The report has no header: no counted or elapsed time, no totals; "
                         f"{fmt.plural(threads, 'thread')} with a table.")
    return lines


def samples_sentence(threads):
    """What times from samples (time=samples) rest on."""
    booked = sum(t.samples[0] for t in threads if t.samples is not None)
    hooks = sum(t.samples[1] for t in threads if t.samples is not None)
    unread = sum(t.samples[2] for t in threads if t.samples is not None)
    return (f"Times from samples (time=samples): {fmt.plural(booked, 'sample')} booked to the functions "
            f"({hooks} more found a thread inside a hook, {unread} could not be read); "
            f"a time from n samples is good to about 1/\u221an of it.")


def untabled_sentence(profile):
    """How much of the counted time belongs to threads without a table."""
    timing = profile.timing
    share = profile.share_of_counted(profile.untabled_self) if profile.untabled_self is not None else None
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


def notes(profile):
    """What the reader of a call-attributed report should know before
    reading its figures, as sentences (for top and the page)."""
    out = [n[0].upper() + n[1:] + "." for n in profile.timing.notes]
    away = profile.rounded_away()
    if away is not None:
        share, zero, rows = away
        if share is not None and share > 50.0:
            out.append(f"The report gives whole milliseconds only, and about {share:.0f} % of the time is in "
                       f"functions it shows as 0 ms ({zero} of {rows} rows): the order by self time is "
                       f"unreliable. Written with FMT_TICKS, a report gives times to a hundredth of a "
                       f"millisecond.")
        elif share is None and zero * 2 > rows:
            out.append(f"The report gives whole milliseconds only, and {zero} of {rows} rows show 0 ms: the "
                       f"order by self time is unreliable. Written with FMT_TICKS, a report gives times to "
                       f"a hundredth of a millisecond.")
    a = profile.ambiguity
    if a is not None:
        if a.unmerged:
            out.append(f"{a.functions} functions share their name cells with another function "
                       f"(shown as #2, #3, ...): the report's names are ambiguous, and such functions "
                       f"are not merged across threads. FMT_ADDRESS, or names=full in tupo_options, "
                       f"tells them apart.")
        else:
            out.append(f"{a.functions} functions share their name cells with another function "
                       f"(shown as #2, #3, ...); the report's addresses tell them apart. names=full in "
                       f"tupo_options gives each its own name.")
    return out


def cap_top(report, count, by, thread, width=100):
    profile = Profile(report, thread)
    timing = profile.timing
    if by == "hier" and not timing.has_hier:
        raise UsageError(f"--by hier: {report.path} has no inclusive times (it was written without FMT_HIER)")
    if by == "self" and not timing.has_self:
        raise UsageError(f"--by self: {report.path} has no time columns, only calls")
    if by is None:
        by = "self" if timing.has_self else "count"
    out = [f"{report.path}: call-attributed report"]
    out += describe_counted(profile)
    if thread is not None and profile.base is not None:
        out.append(f"Shares are of thread {thread}'s own time"
                   + (f" ({fmt.amount(timing, profile.base)})." if fmt.amount(timing, profile.base) else "."))
    out += [f"Note: {n}" for n in notes(profile)]
    out.append("")
    scope = "all threads" if thread is None else f"thread {thread}"
    order = {"self": "self time", "hier": "inclusive time", "count": "calls"}[by]
    shown = profile.ranked(by, count)
    out.append(f"Functions of {scope} by {order} ({len(shown)} of {profile.function_count()}):")
    unit = fmt.time_unit(timing)
    per_call = {"ms": "us", "ticks": "ticks"}.get(unit)
    shares = timing.has_self and profile.base
    headings = ["Calls"]
    if unit:
        headings += [f"Self {unit}"]
    if shares:
        headings += ["Self %", "Sum %"]
    if timing.has_hier and unit:
        headings += [f"Incl {unit}"]
    if timing.has_hier and profile.base:
        headings += ["Incl %"]
    if per_call:
        headings += [f"Self {per_call}/call"] + ([f"Incl {per_call}/call"] if timing.has_hier else [])
    headings += ["Function"]
    rows = []
    running = 0.0
    labels = shorten_all([f.label for f in shown], width, [len(f.module) + 1 if f.module else 0 for f in shown])
    for f, label in zip(shown, labels):
        row = [str(f.calls)]
        if unit:
            row.append(fmt.time_text(timing, f.self))
        if shares:
            share = profile.share(f.self)
            running += share or 0.0
            row += [fmt.percent(share), fmt.percent(running)]
        if timing.has_hier and unit:
            row.append(fmt.time_text(timing, f.hier))
        if timing.has_hier and profile.base:
            row.append(fmt.percent(profile.share(f.hier)))
        if per_call:
            row.append(fmt.per_call(f.per_call(f.self)))
            if timing.has_hier:
                row.append(fmt.per_call(f.per_call(f.hier)))
        row.append(label)
        rows.append(row)
    out += ["  " + line for line in fmt.table(headings, rows)]
    out.append("")

    out.append("Threads:")
    shown = [t for t in profile.threads if thread is None or t.thread_id == thread]
    sampled = any(t.samples is not None for t in shown)
    headings = ["Thread"] + ([f"Self {unit}"] if unit else []) + \
        (["Share %"] if timing.has_self and timing.counted else []) + \
        (["Samples"] if sampled else []) + ["Functions", "Calls", "Depth"]
    rows = []
    for t in shown:
        row = [str(t.thread_id)]
        if unit:
            row.append(fmt.time_text(timing, t.self))
        if timing.has_self and timing.counted:
            row.append(fmt.percent(profile.share_of_counted(t.self)))
        if sampled:
            row.append("-" if t.samples is None else str(t.samples[0]))
        row += [str(t.functions), str(t.calls), "-" if t.max_depth is None else str(t.max_depth)]
        rows.append(row)
    # Depth is last and may be "-": keep the table's last column aligned too.
    out += ["  " + line for line in fmt.table(headings, rows, [True] * len(headings))]
    if sampled:
        out.append(samples_sentence(shown))
    out.append(untabled_sentence(profile))
    return "\n".join(out) + "\n"


def poll_top(report, count, width=100):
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
        if title == "Functions":
            labels = shorten_all([g.label for g in shown], width, [g.begin for g in shown])
        else:
            labels = [shorten_path(g.label, width) for g in shown]
        rows = [[str(g.hits), fmt.percent(profile.share(g.hits)), label] for g, label in zip(shown, labels)]
        out += ["  " + line for line in fmt.table(["Hits", "Share %", title[:-1].capitalize()], rows)]
    return "\n".join(out) + "\n"
