"""html: one self-contained page (no network, no external files) from a
call-attributed report, a polling report, or both, and a call-tree file
for the flame graph and the exact time of every arc.

The page's markup, style and script live beside this module in page/; the
figures go into the page as one JSON document that the script renders. The
tables and lists draw only the rows in view, so that a report of 100,000
rows opens quickly and a function with 20,000 callees is shown at once."""

import html as html_text
import json
import os
from itertools import repeat
from pathlib import Path

from . import fmt
from . import tree as trees
from .model import CapReport, PollReport
from .polling import PollProfile
from .profile import Profile, Strings
from .top import notes as report_notes
from .top import untabled_sentence

_PAGE = Path(__file__).with_name("page")


def page(report, poll=None, tree=None, warnings=()):
    if isinstance(report, PollReport):
        report, poll = None, report
    strings = Strings()  # the texts that recur, to keep the page small
    data = {"files": [], "facts": [], "notes": list(warnings), "strings": strings.items}
    title = "tupo profile"
    tabled = 0   # the page's functions that have rows (those of the tree alone come after)
    if report is not None:
        data["files"].append(os.path.basename(report.path))
        data["cap"], tabled = _cap_data(report, strings, data, tree)
        title = f"tupo profile: {os.path.basename(report.path)}"
    if tree is not None:
        data["files"].append(os.path.basename(tree.path))
    if poll is not None:
        data["files"].append(os.path.basename(poll.path))
        data["poll"] = _poll_data(poll, strings, data, tabled)
        if report is None:
            title = f"tupo profile: {os.path.basename(poll.path)}"
    payload = json.dumps(data, ensure_ascii=False, separators=(",", ":"), check_circular=False)
    # Inside <script> nothing may look like a closing tag or a comment.
    payload = payload.replace("<", "\\u003c")
    template = (_PAGE / "page.html").read_text(encoding="utf-8")
    return (template.replace("@TITLE@", html_text.escape(title))
            .replace("@STYLE@", (_PAGE / "page.css").read_text(encoding="utf-8"))
            .replace("@SCRIPT@", (_PAGE / "page.js").read_text(encoding="utf-8"))
            .replace("@DATA@", payload))


def _cap_data(report: CapReport, strings, data, tree):
    profile = Profile(report)
    timing = profile.timing
    unit = fmt.time_unit(timing)
    # Times go to the page in the unit the tables show.
    scale = 0.001 if timing.unit == "us" else 1.0
    decimals = 3 if timing.precise or timing.unit == "percent" else 0

    def t(value):
        # With only percent columns, the values are shares already.
        return None if value is None or timing.unit is None else round(value * scale, decimals)

    facts = data["facts"]
    header = report.header
    if header is not None:
        facts += [["Report", header.date + ", " + header.system],
                  ["gMicroSecsPerTick", fmt.number(header.us_per_tick, 7).rstrip("0").rstrip(".")],
                  ["Elapsed", f"{header.elapsed_ticks * header.us_per_tick / 1000:.2f} ms "
                              f"({header.elapsed_ticks} ticks)"],
                  ["Counted (all threads)", f"{header.counted_ticks * header.us_per_tick / 1000:.2f} ms "
                                            f"({header.counted_ticks} ticks)"],
                  ["Total functions", str(header.total_functions)],
                  ["Total calls", str(header.total_calls)]]
    else:
        data["notes"].append("The call-attributed report has no header: no elapsed time, "
                             "counted time or totals from it.")
        if timing.counted_source == "estimate":
            facts.append(["Counted (all threads)",
                          f"about {fmt.time_text(timing, timing.counted)} {unit} (from SelfPercent)"])
    facts.append(["Threads with a table", str(len(report.threads))])
    data["notes"] += report_notes(profile)
    data["notes"].append(untabled_sentence(profile))

    # The page's function list: every function of the report, then those
    # of the tree the report has no row for.
    def entry(text, name):
        p = name.position
        return [text, strings(name.module or ""), strings(p.file if p else ""), p.line if p and p.line else 0]
    funcs = [entry(f.text, f.name) for f in profile.all_functions]

    arcs_of = None
    flame = None
    tick = None
    if tree is not None:
        mapping = trees.match_functions(tree, profile)
        fi = trees.placing(tree, funcs, lambda name: entry(name.text, name))
        tree_timing = trees.TreeTiming(tree)
        tick = tree_timing.of(1) * scale if timing.unit == "us" and tree_timing.unit == "us" else None
        arcs_of = {}
        flame_threads = []
        for tt in tree.threads:
            m = mapping[tt.thread_id]
            arcs_of[tt.thread_id] = trees.exact_arcs(tt, m)
            flame_threads.append({"id": tt.thread_id, "label": f"Thread {tt.thread_id}", "depth": tt.depth,
                                  "fi": [fi(m[f]) for f in tt.func], "calls": tt.calls,
                                  "self": tt.self_ticks, "hier": tt.hier_ticks,
                                  "limit": tt.limit_calls})
        flame = {"tick": tick, "unit": "ms" if tick is not None else "ticks", "threads": flame_threads}
        if tick is None:
            data["notes"].append("The call-tree file has no header (or the report has no times): the flame "
                                 "graph shows ticks.")
        for tt in tree.threads:
            if tt.limit_calls:
                data["notes"].append(f"Thread {tt.thread_id}'s call tree reached its node limit: "
                                     f"{tt.limit_calls} calls were booked to a shorter path.")

    def tree_time(ticks):
        return None if ticks is None or tick is None else round(ticks * tick, decimals)

    def entries(callers):
        return [[c.caller, c.name, c.module, c.count, [[s.displacement, s.file, s.line, s.calls] for s in c.sites]]
                for c in callers]
    table_callers = [None if g is None else ([entries(c) for c in g.callers], g.component)
                     for g in profile.graph.tables()]

    def with_arcs(callers, arcs):
        """A row's callers with the exact time of each arc from the tree
        appended to each entry; an arc the report has no site for (its
        callers not listed) gets an entry of its own."""
        out = []
        by_caller = {}
        for c in callers:
            g = list(c) + [None]
            out.append(g)
            by_caller[c[0] if c[0] >= 0 else ("n", len(out))] = g
        outside = [k for k in by_caller if not isinstance(k, int)]
        for (caller, _), (calls, ticks) in arcs.items():
            if caller >= 0 or caller < -2:
                g = by_caller.get(caller)
                if g is None:
                    g = by_caller[caller] = [fi_of(caller), "", None, calls, [], None]
                    out.append(g)
            elif len(outside) == 1:
                g = by_caller[outside[0]]
            else:
                g = by_caller.get("start")
                if g is None:
                    g = by_caller["start"] = [-1, "(the thread's outermost calls)", None, calls, [], None]
                    out.append(g)
            g[5] = (g[5] or 0) + ticks
        for g in out:
            g[5] = tree_time(g[5])
        return out

    fi_of = (lambda fid: fid) if tree is None else fi
    several = len(profile.threads) > 1

    def scaled(values):
        if values is None or timing.unit is None:
            return repeat(None)
        return [round(v * scale, decimals) for v in values]

    # With several threads, the merged view's callers are those of its
    # threads' views, merged on the page when asked for.
    rows = []
    for f in profile.functions:
        rows.append([f.id, f.calls, f.recursions, t(f.self), t(f.hier), None if several else []])
    views = [{"id": "all", "label": "All threads", "rows": rows,
              "facts": [["Functions", str(len(profile.functions))],
                        ["Calls in the tables", str(profile.tabled_calls)]]}]
    for ti, thread in enumerate(profile.threads):
        share = profile.share(thread.self)
        facts_t = [["Functions", str(thread.functions)], ["Calls", str(thread.calls)]]
        if thread.max_depth is not None:
            facts_t.append(["Max stack depth", str(thread.max_depth)])
        if unit and thread.self is not None:
            facts_t.append(["Self time", f"{fmt.time_text(timing, thread.self)} {unit}"])
        if share is not None:
            facts_t.append(["Share of counted time", f"{share:.1f} %"])
        view = {"id": f"t{thread.thread_id}", "label": f"Thread {thread.thread_id}", "facts": facts_t}
        table = report.threads[ti]
        callers, components = table_callers[ti]
        if arcs_of is not None:
            by_callee = _by_callee(arcs_of.get(thread.thread_id, {}))
            callers = [with_arcs(c, by_callee.get(fid, {})) for c, fid in zip(callers, profile.row_functions[ti])]
        if several:
            counts = table.columns["Count"]
            recs = table.columns.get("Recursions") or [None] * len(table)
            view["rows"] = list(map(list, zip(profile.row_functions[ti], counts, recs,
                                              scaled(timing.self_values(table)),
                                              scaled(timing.hier_values(table)), callers, components)))
        else:
            # A report of one thread: its table is the merged one, sent once.
            view["rowsOf"] = "all"
            by_id = {r[0]: r for r in rows}
            for fid, c, comp in zip(profile.row_functions[ti], callers, components):
                by_id[fid][5] = c
                by_id[fid].append(comp)
        views.append(view)
    cap = {"unit": unit, "decimals": 2 if timing.precise else 0,
           "counted": t(timing.counted),
           "percentOnly": timing.unit == "percent",
           "hasSelf": timing.has_self, "hasHier": timing.has_hier,
           "hasRecursions": bool(report.layout and report.layout.recursions),
           "perCall": {"ms": "us", "ticks": "ticks"}.get(unit),
           "arcs": "exact" if tree is not None and tick is not None else
                   ("estimate" if timing.has_hier else None),
           "funcs": funcs, "views": views, "flame": flame, "siteFiles": profile.graph.files.items}
    return cap, len(profile.all_functions)


def _by_callee(arcs):
    out = {}
    if arcs:
        for (caller, callee), value in arcs.items():
            out.setdefault(callee, {})[(caller, callee)] = value
    return out


def _poll_data(report: PollReport, strings, data, tabled):
    profile = PollProfile(report)
    header = report.header
    facts = data["facts"]
    if header is not None:
        facts += [["Polling", f"{header.millisecs} ms, {fmt.plural(header.starts, 'start')}, "
                              f"{header.total_hits} sampling passes"],
                  ["Hits booked", f"{profile.total} at {fmt.plural(len(report.rows), 'address', 'addresses')}"]]
    else:
        facts.append(["Hits booked", f"{profile.total} at {fmt.plural(len(report.rows), 'address', 'addresses')}"])
    # A polled function links to its row in the call-attributed tables
    # when it is there too (and surely is: one function of that name); a
    # function of the call tree alone has no row to link to.
    cap_keys = {}
    cap = data.get("cap")
    if cap is not None:
        for i, (name, module, _, _) in enumerate(cap["funcs"][:tabled]):
            key = (name, strings.items[module] or None)
            cap_keys[key] = -1 if key in cap_keys else i
    functions = [[g.label, g.hits, g.addresses, cap_keys.get((g.key[0], g.key[1]), -1)]
                 for g in PollProfile.ranked(profile.functions)]
    lines = [[g.label, g.hits, g.addresses, ", ".join(g.functions)] for g in PollProfile.ranked(profile.lines)]
    return {"total": profile.total, "functions": functions, "lines": lines,
            "hasLines": bool(report.layout and report.layout.module)}
