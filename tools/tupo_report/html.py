"""html: one self-contained page (no network, no external files) from a
call-attributed report, a polling report, or both.

The page's markup, style and script live beside this module in page/; the
figures go into the page as one JSON document that the script renders. The
tables draw only the rows in view, so that a report of 100,000 rows opens
quickly."""

import html as html_text
import json
import os
from pathlib import Path

from . import fmt
from .model import CapReport, PollReport
from .profile import PollProfile, Profile
from .top import untabled_sentence

_PAGE = Path(__file__).with_name("page")


class _Strings:
    """A table of the texts that recur (modules, files), to keep the page small."""

    def __init__(self):
        self.items, self.index = [], {}

    def __call__(self, text):
        text = text or ""
        if text not in self.index:
            self.index[text] = len(self.items)
            self.items.append(text)
        return self.index[text]


def _round(value, decimals):
    return None if value is None else round(value, decimals)


def page(report, poll=None):
    if isinstance(report, PollReport):
        report, poll = None, report
    strings = _Strings()
    data = {"files": [], "facts": [], "notes": [], "strings": strings.items}
    title = "tupo profile"
    if report is not None:
        data["files"].append(os.path.basename(report.path))
        data["cap"] = _cap_data(report, strings, data)
        title = f"tupo profile: {os.path.basename(report.path)}"
    if poll is not None:
        data["files"].append(os.path.basename(poll.path))
        data["poll"] = _poll_data(poll, strings, data)
        if report is None:
            title = f"tupo profile: {os.path.basename(poll.path)}"
    payload = json.dumps(data, ensure_ascii=False, separators=(",", ":"))
    # Inside <script> nothing may look like a closing tag or a comment.
    payload = payload.replace("<", "\\u003c")
    template = (_PAGE / "page.html").read_text(encoding="utf-8")
    return (template.replace("@TITLE@", html_text.escape(title))
            .replace("@STYLE@", (_PAGE / "page.css").read_text(encoding="utf-8"))
            .replace("@SCRIPT@", (_PAGE / "page.js").read_text(encoding="utf-8"))
            .replace("@DATA@", payload))


def _cap_data(report: CapReport, strings, data):
    profile = Profile(report)
    timing = profile.timing
    unit = fmt.time_unit(timing)
    # Times go to the page in the unit the tables show.
    scale = 0.001 if timing.unit == "us" else 1.0
    decimals = 3 if timing.precise or timing.unit == "percent" else 0

    def t(value):
        # With only percent columns, the values are shares already.
        return None if value is None or timing.unit is None else _round(value * scale, decimals)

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
    data["notes"] += [n[0].upper() + n[1:] + "." for n in timing.notes]
    data["notes"].append(untabled_sentence(profile))

    keys = list(profile.functions)
    index = {k: i for i, k in enumerate(keys)}
    funcs = []
    for k in keys:
        f = profile.functions[k]
        p = f.position
        funcs.append([f.name, strings(f.module or ""), strings(p.file if p else ""),
                      p.line if p and p.line else 0])

    def rows_of(prof):
        rows = []
        for f in prof.functions.values():
            callers = []
            for site in f.callers.values():
                p = site.site.position
                callers.append([index.get(site.caller_key, -1), site.site.text,
                                strings(p.file if p else ""), p.line if p and p.line else 0, site.count])
            rows.append([index[f.key], f.calls, f.recursions, t(f.self), t(f.hier), callers])
        return rows

    views = [{"id": "all", "label": "All threads", "rows": rows_of(profile),
              "facts": [["Functions (merged by name and module)", str(len(keys))],
                        ["Calls in the tables", str(profile.tabled_calls)]]}]
    for thread in profile.threads:
        # A report of one thread: its table is the merged one, sent once.
        tp = None if len(profile.threads) == 1 else Profile(report, thread.thread_id)
        share = profile.share(thread.self)
        facts_t = [["Functions", str(thread.functions)], ["Calls", str(thread.calls)]]
        if thread.max_depth is not None:
            facts_t.append(["Max stack depth", str(thread.max_depth)])
        if unit and thread.self is not None:
            facts_t.append(["Self time", f"{fmt.time_text(timing, thread.self)} {unit}"])
        if share is not None:
            facts_t.append(["Share of counted time", f"{share:.1f} %"])
        view = {"id": f"t{thread.thread_id}", "label": f"Thread {thread.thread_id}", "facts": facts_t}
        if tp is None:
            view["rowsOf"] = "all"
        else:
            view["rows"] = rows_of(tp)
        views.append(view)
    return {"unit": unit, "decimals": 2 if timing.precise else 0,
            "counted": t(timing.counted),
            "percentOnly": timing.unit == "percent",
            "hasSelf": timing.has_self, "hasHier": timing.has_hier,
            "hasRecursions": bool(report.layout and report.layout.recursions),
            "funcs": funcs, "views": views}


def _poll_data(report: PollReport, strings, data):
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
    # when it is there too.
    cap_keys = {}
    cap = data.get("cap")
    if cap is not None:
        for i, (name, module, _, _) in enumerate(cap["funcs"]):
            cap_keys[(name, strings.items[module] or None)] = i
    functions = [[g.label, g.hits, g.addresses, cap_keys.get((g.key[0], g.key[1]), -1)]
                 for g in PollProfile.ranked(profile.functions)]
    lines = [[g.label, g.hits, g.addresses, ", ".join(g.functions)] for g in PollProfile.ranked(profile.lines)]
    return {"total": profile.total, "functions": functions, "lines": lines,
            "hasLines": bool(report.layout and report.layout.module)}
