"""Whether a call-attributed report and a call-tree file can be of one
capture, as html --tree and pprof --tree need them to be.

Both are dumped from the same data after the same stop, so they agree: one
process has one gMicroSecsPerTick and one system line, every thread with
a table has a tree, and per thread the tree's calls (with those booked to
a shorter path) are the table's Count summed, its self ticks the table's
to the rounding of every row and node. A pair whose header figures differ,
or whose every thread compared disagrees, is refused; where only some
threads disagree, or nothing could be compared, a warning says so (a
thread killed while it linked a new path into its tree loses its tree)."""

from .errors import UsageError
from .tree import TreeTiming


def check(report, tree):
    """Warnings for a pair that may not be one capture; UsageError for one
    that cannot be."""
    def refuse(why):
        raise UsageError(f"{tree.path} is not the call tree of the capture of {report.path}: {why}")
    rh, th = report.header, tree.header
    compared = False
    if rh is not None and th is not None:
        compared = True
        if rh.us_per_tick != th.us_per_tick:
            refuse(f"gMicroSecsPerTick is {th.us_per_tick:g} in the tree, {rh.us_per_tick:g} in the report "
                   f"(each run measures its own)")
        if rh.system != th.system:
            refuse(f"the system line is {th.system!r} in the tree, {rh.system!r} in the report")

    trees = {t.thread_id: t for t in tree.threads}
    missing = [t.thread_id for t in report.threads if t.thread_id not in trees]
    disagree, agree = [], 0
    us_per_tick = TreeTiming(tree, rh).us_per_tick
    for table in report.threads:
        t = trees.get(table.thread_id)
        if t is None:
            continue
        why = _disagreement(table, t, us_per_tick)
        if why is None:
            agree += 1
        else:
            disagree.append(why)
    compared = compared or agree or disagree
    if disagree and not agree:
        refuse("; ".join(disagree[:3]) + (" ..." if len(disagree) > 3 else ""))
    warnings = []
    if disagree:
        warnings.append(f"{tree.path} may not be the call tree of the capture of {report.path}: "
                        + "; ".join(disagree[:3]) + (" ..." if len(disagree) > 3 else ""))
    if missing:
        listed = ", ".join(map(str, missing[:5])) + (" ..." if len(missing) > 5 else "")
        warnings.append(f"{tree.path} has no tree for thread{'s' if len(missing) > 1 else ''} {listed}, "
                        f"which {'have tables' if len(missing) > 1 else 'has a table'} in {report.path}: "
                        f"those are left out of the flame graph and of the arcs' times")
    if not compared:
        warnings.append(f"{report.path} and {tree.path} have no header and no thread in common to compare: "
                        f"whether they are of one capture cannot be told")
    return warnings


def _disagreement(table, tree_thread, us_per_tick):
    """Why one thread's table and tree cannot be of one capture, or None."""
    calls = sum(table.columns["Count"])
    booked = sum(tree_thread.calls) + (tree_thread.limit_calls or 0)
    if calls != booked:
        return f"thread {table.thread_id} made {calls} calls by the report, {booked} by the tree"
    nodes = len(tree_thread.depth)
    tree_ticks = sum(tree_thread.self_ticks)
    columns = table.columns
    if "SelfTicks" in columns:
        # Each row and each node rounded to whole ticks.
        if abs(sum(columns["SelfTicks"]) - tree_ticks) > len(table) + nodes:
            return (f"thread {table.thread_id} took {sum(columns['SelfTicks'])} ticks by the report, "
                    f"{tree_ticks} by the tree")
    elif "SelfTime" in columns and us_per_tick:
        # Whole milliseconds: half of one a row, beside the nodes' ticks.
        ms = sum(columns["SelfTime"])
        tree_ms = tree_ticks * us_per_tick / 1000.0
        if abs(ms - tree_ms) > 0.5 * len(table) + nodes * us_per_tick / 1000.0 + 1e-9:
            return f"thread {table.thread_id} took {ms} ms by the report, {tree_ms:.2f} ms by the tree"
    return None
