"""tupo-report's reader on reports that tupo.dll wrote under Wine.

report_probe.exe makes known calls (counts, recursion, call sites, nesting,
three threads, one of them flat), then dumps the same data under several
option sets and both text policies, and writes expected.json with what it
knows. Every report must read back to those numbers, whatever its layout,
and the layouts must agree with each other on the times.

It runs with tupo_options=tree=on and writes the call trees of the same
capture in every layout too: each must hold the paths the program took,
and what tupo-report makes of them (folded, top, pprof, the page and its
flame graph) must add up to the trees and to the reports. A second run
with a small tree_nodes fills the main thread's tree, whose file then says
how many calls went to a shorter path.

    test_dll_reports.py --probe report_probe.exe --wine-run tools/wine-run --work DIR
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time
import unittest
from pathlib import Path

from support import (FMT_ADDRESS, FMT_CALLERS, FMT_DEPTH, FMT_HEADER, FMT_HIER, FMT_MODULE,
                     FMT_MODULES, FMT_PERCENT, FMT_RECURSIONS, FMT_TICKS, FMT_TIME, page_funcs, pprof_listed, pprof_top,
                     read_both_ways, run_tool)
from tupo_report.parse import read_report
from tupo_report.profile import Timing

OPTIONS = None


# Fewer nodes than the main thread's 18 paths, more than any other thread's:
# only the main thread's tree fills up.
TREE_NODES = 12
_RUNS = {}


def probe_run(name, tupo_options):
    """The directory the probe wrote its files into, run once per name with
    those tupo_options (read when tupo.dll loads), and its expected.json."""
    if name in _RUNS:
        return _RUNS[name]
    work = Path(OPTIONS.work)
    work.mkdir(parents=True, exist_ok=True)
    out = work / name
    for old in out.glob("*") if out.exists() else []:
        old.unlink()
    # Output to a file, not a pipe: a Wine service started by the program
    # could hold a pipe open long after it ends.
    with open(work / f"{name}.log", "w") as log:
        status = subprocess.run([str(Path(OPTIONS.wine_run).resolve()), str(Path(OPTIONS.probe).resolve()), name],
                                cwd=work, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                env=dict(os.environ, tupo_options=tupo_options), timeout=240).returncode
    if status != 0:
        raise AssertionError(f"report_probe failed ({status}): {(work / f'{name}.log').read_text(errors='replace')}")
    _RUNS[name] = out, json.loads((out / "expected.json").read_text(encoding="utf-8"))
    return _RUNS[name]


class DllReports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out, cls.expected = probe_run("out", "tree=on")
        cls.cap = [(e, read_report(str(cls.out / e["file"]))) for e in cls.expected["cap_reports"]]
        cls.poll = [(e, read_report(str(cls.out / e["file"]))) for e in cls.expected["poll_reports"]]

    def test_layout_sections_and_encoding_follow_the_options(self):
        for entry, report in self.cap + self.poll:
            with self.subTest(report=entry["file"]):
                flags, utf8 = entry["flags"], entry["utf8"]
                self.assertEqual(report.marked, utf8)
                self.assertEqual(report.encoding, "utf-8" if utf8 else "cp1252")
                self.assertEqual(report.line_ends, "CR LF")
                self.assertEqual(report.header is not None, bool(flags & FMT_HEADER))
                self.assertEqual(report.modules is not None, bool(flags & FMT_MODULES))
                if report.modules is not None:
                    self.assertIn(self.expected["module"], [name for name, _ in report.modules])
                layout = report.layout
                self.assertEqual((layout.address, layout.module), (bool(flags & FMT_ADDRESS), bool(flags & FMT_MODULE)))
                if report.kind == "call-attributed":
                    shown = {"ticks": FMT_TICKS, "time": FMT_TIME, "percent": FMT_PERCENT,
                             "recursions": FMT_RECURSIONS}
                    for field, bit in shown.items():
                        self.assertEqual(getattr(layout, field), bool(flags & bit), field)
                    self.assertEqual(layout.hier, bool(flags & FMT_HIER) and bool(flags & (FMT_TICKS | FMT_TIME | FMT_PERCENT)))

    def test_tables_hold_the_calls_the_program_made(self):
        functions = self.expected["functions"]
        tabled = [t for t in self.expected["threads"] if t["tabled"]]
        for entry, report in self.cap:
            flags = entry["flags"]
            with self.subTest(report=entry["file"]):
                self.assertEqual([t.thread_id for t in report.threads], sorted(t["id"] for t in tabled))
                for known in tabled:
                    table = next(t for t in report.threads if t.thread_id == known["id"])
                    self.assertEqual(table.max_depth, known["depth"] if flags & FMT_DEPTH else None)
                    rows = {row.name.text: row for row in table.functions}
                    self.assertEqual(sorted(rows), sorted(n for n in known["functions"]))
                    for name, calls in known["functions"].items():
                        row = rows[name]
                        where = f"thread {known['id']}, {name}"
                        self.assertEqual(row.count, calls["count"], where)
                        self.assertTrue(row.name.resolved, where)
                        if flags & FMT_RECURSIONS:
                            self.assertEqual(row.recursions, calls["recursions"], where)
                        sites = sorted((s.caller.base, s.count) for s in row.callers)
                        expected_sites = sorted((c, n) for c, n in calls["callers"]) \
                            if flags & FMT_CALLERS else []
                        self.assertEqual(sites, expected_sites, where)
                        if flags & FMT_ADDRESS:
                            self.assertEqual(row.name.address, int(functions[name]["address"], 16), where)
                        if flags & FMT_MODULE:
                            p = row.name.position
                            self.assertEqual(p.module, self.expected["module"], where)
                            self.assertEqual(re.split(r"[\\/]", p.file)[-1], self.expected["source"], where)
                            self.assertEqual(p.line, functions[name]["line"], where)
                        else:
                            self.assertIsNone(row.name.position)

    def test_header_totals_count_every_thread(self):
        threads = self.expected["threads"]
        calls = sum(f["count"] for t in threads for f in t["functions"].values())
        functions = sum(len(t["functions"]) for t in threads)
        for entry, report in self.cap:
            if report.header is None:
                continue
            with self.subTest(report=entry["file"]):
                self.assertEqual(report.header.total_calls, calls)
                self.assertEqual(report.header.total_functions, functions)
                self.assertGreater(report.header.counted_ticks, 0)

    def test_every_layout_reads_the_same_times(self):
        # One capture, dumped again and again: ticks and milliseconds of a
        # function must be the same in every report that shows them, and
        # the two must agree through gMicroSecsPerTick.
        ticks, millis = {}, {}
        us_per_tick = next(r.header.us_per_tick for _, r in self.cap if r.header is not None)
        for entry, report in self.cap:
            for table in report.threads:
                for row in table.functions:
                    key = (table.thread_id, row.name.text)
                    # Each figure, in every report that shows it.
                    for field in ("self_ticks", "self_ticks_per_call", "hier_ticks"):
                        if getattr(row, field) is not None:
                            ticks.setdefault(key + (field,), set()).add(getattr(row, field))
                    for field in ("self_ms", "hier_ms"):
                        if getattr(row, field) is not None:
                            millis.setdefault(key + (field,), set()).add(getattr(row, field))
        self.assertTrue(ticks and millis)
        for key, seen in list(ticks.items()) + list(millis.items()):
            self.assertEqual(len(seen), 1, f"{key}: differs between layouts: {seen}")
        for key in {k[:2] for k in ticks} & {k[:2] for k in millis}:
            (self_ticks,), (per_call,) = ticks[key + ("self_ticks",)], ticks[key + ("self_ticks_per_call",)]
            (self_ms,) = millis[key + ("self_ms",)]
            self.assertLessEqual(abs(self_ms - self_ticks * us_per_tick / 1000), 0.51 + 1e-4 * self_ms, key)
            count = next(r for t in self.cap[0][1].threads if t.thread_id == key[0]
                         for r in t.functions if r.name.text == key[1]).count
            self.assertEqual(per_call, self_ticks // count, key)
        spin = [k for k in millis if k[1] == "Spin" and k[2] == "self_ms"]
        self.assertTrue(spin and all(min(millis[k]) > 0 for k in spin), "Spin took no time?")

    def test_counted_time_without_a_header_comes_from_the_percentages(self):
        reports = dict((e["file"], r) for e, r in self.cap)
        known = Timing(reports["cap-default-cp1252.txt"]).counted
        report = reports["cap-time-percent-cp1252.txt"]
        estimated = Timing(report)
        self.assertEqual(estimated.counted_source, "estimate")
        # The estimate rests on the row of the largest share. Its time is
        # whole milliseconds, halves rounded up (within half a millisecond);
        # its share, raised by 0.05 and rounded to a tenth, lies within the
        # tenth below the printed one. The counted time lies in the range
        # those allow, and so must the estimate; Spin's time is long enough
        # that the range is narrow.
        top = max((r for t in report.threads for r in t.functions), key=lambda r: r.self_percent)
        low = max(top.self_ms - 0.5, 0.0) * 1000.0 * 100.0 / top.self_percent
        high = (top.self_ms + 0.5) * 1000.0 * 100.0 / (top.self_percent - 0.1)
        self.assertLessEqual(high / low, 1.05, f"{top.name.text}: {top.self_ms} ms, {top.self_percent} %")
        self.assertTrue(low <= known <= high, (low, known, high))
        self.assertTrue(low <= estimated.counted <= high, (low, estimated.counted, high))
        # Neither a header nor percentages: no total, and it says so.
        bare = Timing(reports["cap-ticks-bare-cp1252.txt"])
        self.assertIsNone(bare.counted)
        self.assertTrue(any("no counted total" in n for n in bare.notes))

    def test_top_says_what_the_flat_thread_took(self):
        flat = next(t for t in self.expected["threads"] if not t["tabled"])
        calls = sum(f["count"] for f in flat["functions"].values())
        status, out, err = run_tool("top", self.out / "cap-everything-cp1252.txt")
        self.assertEqual(status, 0, err)
        m = re.search(r"Threads without a table: ([\d.]+) ms, ([\d.]+) % of the counted time; "
                      r"(\d+) calls of (\d+) functions\.", out)
        self.assertIsNotNone(m, out)
        self.assertEqual((int(m.group(3)), int(m.group(4))), (calls, len(flat["functions"])))
        # Its share is what the report's own figures leave outside the
        # tables: the counted ticks less the tables' self ticks.
        report = read_report(str(self.out / "cap-everything-cp1252.txt"))
        tabled = sum(f.self_ticks for t in report.threads for f in t.functions)
        counted = report.header.counted_ticks
        self.assertAlmostEqual(float(m.group(2)), 100.0 * (counted - tabled) / counted, delta=0.15)
        self.assertGreater(float(m.group(2)), 0.0)

        status, out, err = run_tool("top", self.out / "cap-names-cp1252.txt")
        self.assertEqual(status, 0, err)
        self.assertIn("how much time they took is not in the report", out)
        self.assertIn("no time columns", out)

    def test_encoding_option_reads_the_names_in_the_code_page_given(self):
        cafe = next(n for n in self.expected["functions"] if not n.isascii())
        plain = read_report(str(self.out / "cap-default-cp1252.txt"))
        marked = read_report(str(self.out / "cap-default-utf8.txt"), encoding=None)
        as_1251 = read_report(str(self.out / "cap-default-cp1252.txt"), encoding="cp1251")

        def names(report):
            return {r.name.text for t in report.threads for r in t.functions}
        self.assertIn(cafe, names(plain))
        self.assertIn(cafe, names(marked))
        # The same bytes read as another code page are other letters.
        self.assertIn(cafe.encode("cp1252").decode("cp1251"), names(as_1251))
        status, out, err = run_tool("top", "-n", "0", self.out / "cap-default-cp1252.txt")
        self.assertEqual(status, 0, err)
        self.assertIn("!" + cafe + "\n", out)

    def test_callgrind_export_keeps_inclusive_times_through_recursion(self):
        # Root calls Recurse (which calls itself) and Ping (which calls Pong,
        # which calls Ping): the calls from inside those recursions get no
        # share, so callgrind_annotate adds up Root's inclusive time to the
        # report's.
        report = read_report(str(self.out / "cap-everything-cp1252.txt"))
        export = Path(OPTIONS.work) / "everything.callgrind"
        status, _, err = run_tool("callgrind", self.out / "cap-everything-cp1252.txt", "-o", export)
        self.assertEqual(status, 0, err)
        # The report's Wine paths lead to the probe's sources, which
        # callgrind_annotate annotates without a word on standard error (a
        # file whose functions only call, main's, included).
        sources = Path(__file__).resolve().parent / "probe"
        # (--threshold=100: every function with a cost, and its file.) The
        # inclusive run comes last, for the figures below.
        for options in ([], ["--inclusive=yes"]):
            done = subprocess.run(["callgrind_annotate", "--auto=yes", "--threshold=100", *options, str(export)],
                                  capture_output=True, text=True, timeout=60, cwd=OPTIONS.work)
            self.assertEqual((done.returncode, done.stderr), (0, ""), options)
            for source in ("shapes.cpp", "report_probe.cpp"):
                self.assertIn(f"-- Auto-annotated source: {sources / source}\n", done.stdout)
            self.assertNotIn("could not be found", done.stdout)
            self.assertNotIn("No information has been collected", done.stdout)
            self.assertNotIn("WARNING", done.stdout)
        us = report.header.us_per_tick
        main = next(t for t in report.threads if t.thread_id == self.expected["threads"][0]["id"])
        root = next(r for r in main.functions if r.name.text == "Root")
        m = re.search(r"^\s*([\d,]+) .*:Root \[report_probe\]$", done.stdout, re.M)
        self.assertIsNotNone(m, done.stdout)
        self.assertAlmostEqual(int(m.group(1).replace(",", "")), root.hier_ticks * us, delta=5)
        totals = re.search(r"^\s*([\d,]+) \(100.0%\) ([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", done.stdout, re.M)
        tabled_calls = sum(r.count for t in report.threads for r in t.functions)
        self.assertEqual(int(totals.group(2).replace(",", "")), tabled_calls)

    def test_both_ways_of_reading_agree_on_every_report(self):
        # The fast way (a table at once) and the row-by-row way read every
        # report the DLL wrote alike.
        for entry in self.expected["cap_reports"] + self.expected["poll_reports"]:
            with self.subTest(report=entry["file"]):
                fast, slow = read_both_ways(self.out / entry["file"])
                self.assertNotEqual(fast[0], "error", fast)
                self.assertEqual(fast, slow)

    def test_one_capture_in_two_layouts_diffs_as_no_change(self):
        # The same data dumped with whole milliseconds and with ticks:
        # their times differ only by the rounding.
        for a, b in (("cap-default-cp1252.txt", "cap-everything-cp1252.txt"),
                     ("cap-time-percent-cp1252.txt", "cap-default-utf8.txt")):
            with self.subTest(before=a, after=b):
                status, out, err = run_tool("diff", self.out / a, self.out / b)
                self.assertEqual(status, 0, err)
                self.assertRegex(out, r"of the \d+ in either run 0 changed")
                self.assertIn("No function changed", out)

    def test_pprof_reads_the_export_with_the_reports_figures(self):
        # go tool pprof's flat values are the report's self times and calls,
        # summed over the threads, each row's time in whole nanoseconds
        # (a function that took no time listed by its calls only).
        path = self.out / "cap-everything-cp1252.txt"
        report = read_report(str(path))
        us = report.header.us_per_tick
        self_ns, calls = {}, {}
        for t in report.threads:
            for r in t.functions:
                self_ns[r.name.text] = self_ns.get(r.name.text, 0) + round(r.self_ticks * us * 1000)
                calls[r.name.text] = calls.get(r.name.text, 0) + r.count
        export = Path(OPTIONS.work) / "everything.pb.gz"
        status, _, err = run_tool("pprof", path, "-o", export)
        self.assertEqual(status, 0, err)
        self.assertEqual(pprof_top(export), pprof_listed({k: (v, v) for k, v in self_ns.items()}))
        self.assertEqual({k: v[0] for k, v in pprof_top(export, sample="calls").items()}, calls)

    def test_polling_reports_read_the_same_hits_in_every_layout(self):
        sequences = []
        for entry, report in self.poll:
            flags = entry["flags"]
            with self.subTest(report=entry["file"]):
                hits = [row.hits for row in report.rows]
                self.assertTrue(hits)
                if report.header is not None:
                    self.assertEqual(report.header.total_addrs, len(report.rows))
                    self.assertGreaterEqual(report.header.total_hits, sum(hits))
                    self.assertEqual(report.header.starts, 1)
                if flags & FMT_ADDRESS:
                    self.assertTrue(all(row.name.address is not None for row in report.rows))
                # The sampled thread spun in PollSpin, which makes no system
                # call, between StartPoll and StopPoll: of its own module's
                # code only PollSpin (and main, around the calls) can have
                # been sampled, however busy the machine was. Hits elsewhere
                # (tupo's StartPoll and StopPoll, the system) are allowed.
                per_function = {}
                for row in report.rows:
                    per_function[row.name.base] = per_function.get(row.name.base, 0) + row.hits
                self.assertGreater(per_function.get("PollSpin", 0), 0, per_function)
                own = {r.name.base for r in report.rows if r.name.resolved and r.name.module == "report_probe"}
                self.assertLessEqual(own, {"PollSpin", "main"}, per_function)
                if flags & FMT_MODULE:
                    lines = {r.name.position.line for r in report.rows if r.name.base == "PollSpin"}
                    self.assertEqual(lines, {self.expected["functions"]["PollSpin"]["line"]})
                sequences.append(hits)
        self.assertEqual(len({tuple(s) for s in sequences}), 1, sequences)

        status, out, err = run_tool("top", self.out / "poll-default-cp1252.txt")
        self.assertEqual(status, 0, err)
        listed = re.findall(r"^ +(\d+) +[\d.]+ +(\S+)$", out.split("Functions by hits")[1].split("Source lines")[0], re.M)
        report = dict((e["file"], r) for e, r in self.poll)["poll-default-cp1252.txt"]
        spin_hits = sum(r.hits for r in report.rows if r.name.base == "PollSpin")
        self.assertIn((str(spin_hits), "report_probe!PollSpin"), listed, out)


def expected_paths(expected):
    """Thread id -> {path of function names, outermost first: calls}, from
    the calls the probe made."""
    shape = expected["shape"]
    cafe = next(n for n in expected["functions"] if not n.isascii())
    b, wb = shape["branches"], shape["worker_branches"]
    main = {("Root",): 1, ("Root", "Trunk"): 1, ("Root", "Trunk", "Branch"): b,
            ("Root", "Trunk", "Branch", "Leaf"): 2 * b, ("Root", "Trunk", "Leaf"): 1,
            ("Root", cafe): 1, ("Root", "Spin"): 1}
    for k in range(1, shape["depth"] + 2):
        main[("Root",) + ("Recurse",) * k] = 1
    chain = ("Root",)
    for k in range(shape["pings"] + 1):
        chain += ("Ping" if k % 2 == 0 else "Pong",)
        main[chain] = 1
    worker = {("Worker",): 1, ("Worker", "Branch"): wb, ("Worker", "Branch", "Leaf"): 2 * wb}
    flat = {("Leaf",): shape["flat_leaves"], ("Spin",): 1}
    ids = [t["id"] for t in expected["threads"]]
    return dict(zip(ids, (main, worker, flat)))


def node_paths(tree, thread):
    """Each node's path of function names, outermost first."""
    out, stack = [], []
    for d, f in zip(thread.depth, thread.func):
        del stack[d - 1:]
        stack.append(tree.functions[f].text)
        out.append(tuple(stack))
    return out


def path_calls(tree, thread):
    return dict(zip(node_paths(tree, thread), thread.calls))


def per_function(tree, thread):
    """Function name -> [nodes, calls, self ticks, hier ticks of its nodes
    that lie inside no call of the same function, nodes of those]."""
    out = {}
    for path, c, st, h in zip(node_paths(tree, thread), thread.calls, thread.self_ticks, thread.hier_ticks):
        f = out.setdefault(path[-1], [0, 0, 0, 0, 0])
        f[0] += 1
        f[1] += c
        f[2] += st
        if path[-1] not in path[:-1]:
            f[3] += h
            f[4] += 1
    return out


def folded_by_leaf(text):
    """folded output -> {last frame's function name: summed value}."""
    sums = {}
    for line in text.splitlines():
        stack, value = line.rsplit(" ", 1)
        leaf = stack.split(";")[-1].split("!", 1)[-1]
        sums[leaf] = sums.get(leaf, 0) + int(value)
    return sums


def page_data(page):
    return json.loads(re.search(r'<script type="application/json" id="profile-data">(.*?)</script>',
                                Path(page).read_text(encoding="utf-8"), re.S).group(1))


class DllTrees(unittest.TestCase):
    """The call trees of the probe's capture (tupo_options=tree=on), in every
    layout, read by tupo-report and set beside the call-attributed reports
    of the same capture."""

    EVERYTHING = "tree-header-modules-address-module-{}.txt"

    @classmethod
    def setUpClass(cls):
        cls.out, cls.expected = probe_run("out", "tree=on")
        cls.paths = expected_paths(cls.expected)
        cls.tabled = [t["id"] for t in cls.expected["threads"] if t["tabled"]]

    def ok(self, *args):
        status, out, err = run_tool(*args)
        self.assertEqual(status, 0, err)
        return out

    def test_every_layout_holds_every_path_the_program_took(self):
        functions = self.expected["functions"]
        merged = {p: c for paths in self.paths.values() for p, c in paths.items()}
        first = None
        for entry in self.expected["tree_files"]:
            flags, path = entry["flags"], self.out / entry["file"]
            with self.subTest(tree=entry["file"]):
                fast, slow = read_both_ways(path)
                self.assertEqual(fast[0], "tree", fast)
                self.assertEqual(fast, slow)
                tree = read_report(str(path))
                self.assertEqual((tree.marked, tree.encoding, tree.line_ends),
                                 (entry["utf8"], "utf-8" if entry["utf8"] else "cp1252", "CR LF"))
                self.assertEqual(tree.header is not None, bool(flags & FMT_HEADER))
                self.assertEqual(tree.modules is not None, bool(flags & FMT_MODULES))
                self.assertEqual((tree.layout.address, tree.layout.module),
                                 (bool(flags & FMT_ADDRESS), bool(flags & FMT_MODULE)))
                # Every thread has a tree, the flat one too, each node a path
                # the program took, with its calls.
                self.assertEqual([t.thread_id for t in tree.threads], sorted(self.paths))
                for t in tree.threads:
                    self.assertEqual(path_calls(tree, t), self.paths[t.thread_id], t.thread_id)
                    self.assertIsNone(t.limit_calls)
                for name in tree.functions:
                    self.assertTrue(name.resolved, name.text)
                    if flags & FMT_ADDRESS:
                        self.assertEqual(name.address, int(functions[name.text]["address"], 16), name.text)
                    if flags & FMT_MODULE:
                        p = name.position
                        self.assertEqual((p.module, re.split(r"[\\/]", p.file)[-1], p.line),
                                         (self.expected["module"], self.expected["source"],
                                          functions[name.text]["line"]), name.text)
                # The same figures in every layout: one capture.
                figures = [(t.thread_id, node_paths(tree, t), t.calls, t.self_ticks, t.hier_ticks)
                           for t in tree.threads]
                first = first or figures
                self.assertEqual(figures, first)
                # tupo-report reads it: folded's calls are the paths'.
                calls = {tuple(f.split("!", 1)[-1] for f in stack.split(";")): int(v) for stack, v in
                         (line.rsplit(" ", 1) for line in self.ok("folded", "--value", "calls", path).splitlines())}
                self.assertEqual(calls, merged)

    def test_folded_adds_up_to_the_tree_and_to_the_report(self):
        for policy in ("cp1252", "utf8"):
            tree_path = self.out / self.EVERYTHING.format(policy)
            tree = read_report(str(tree_path))
            report = read_report(str(self.out / f"cap-everything-{policy}.txt"))
            us = tree.header.us_per_tick
            self.assertEqual(us, report.header.us_per_tick)
            for t in tree.threads:
                with self.subTest(policy=policy, thread=t.thread_id):
                    own = per_function(tree, t)
                    calls = folded_by_leaf(self.ok("folded", "--thread", t.thread_id, "--value", "calls", tree_path))
                    micros = folded_by_leaf(self.ok("folded", "--thread", t.thread_id, tree_path))
                    self.assertEqual(calls, {f: v[1] for f, v in own.items()})
                    for f, (nodes, _, self_ticks, _, _) in own.items():
                        # A path's microseconds, rounded (and left out at 0).
                        self.assertLessEqual(abs(micros.get(f, 0) - self_ticks * us), 0.5 * nodes + 1e-6, f)
                    table = next((x for x in report.threads if x.thread_id == t.thread_id), None)
                    if table is None:
                        # The flat thread: the report gives it no table.
                        known = next(x for x in self.expected["threads"] if x["id"] == t.thread_id)
                        self.assertEqual(calls, {f: v["count"] for f, v in known["functions"].items()})
                        continue
                    rows = {r.name.text: r for r in table.functions}
                    self.assertEqual(sorted(own), sorted(rows))
                    for f, (nodes, node_calls, self_ticks, hier_ticks, outer) in own.items():
                        # Exact calls; ticks to the rounding of each node.
                        self.assertEqual(calls[f], rows[f].count, f)
                        self.assertEqual(node_calls, rows[f].count, f)
                        self.assertLessEqual(abs(self_ticks - rows[f].self_ticks), nodes, f)
                        self.assertLessEqual(abs(hier_ticks - rows[f].hier_ticks), nodes, f)
                        self.assertLessEqual(abs(micros.get(f, 0) - rows[f].self_ticks * us),
                                             (nodes + 0.5) * us + 0.5 * nodes, f)
        # Thread ids come in any order: look for Spin wherever it ran.
        spins = [own["Spin"] for own in (per_function(tree, t) for t in tree.threads) if "Spin" in own]
        self.assertEqual(len(spins), 2, "Spin runs on the main thread and the flat one")
        self.assertTrue(all(spin[2] > 0 for spin in spins), "Spin took no time?")

    def test_top_of_a_tree_lists_its_paths_with_their_figures(self):
        tree_path = self.out / self.EVERYTHING.format("cp1252")
        tree = read_report(str(tree_path))
        report = read_report(str(self.out / "cap-everything-cp1252.txt"))
        us = tree.header.us_per_tick
        nodes = {}
        for t in tree.threads:
            for path, c, st, h in zip(node_paths(tree, t), t.calls, t.self_ticks, t.hier_ticks):
                nodes[path] = (c, st, h)
        out = self.ok("top", "-n", "0", "-w", "0", tree_path)
        total = sum(st for _, st, _ in nodes.values())
        self.assertIn(f"3 threads with a tree, {len(nodes)} nodes; self time in the trees "
                      f"{total * us / 1000:.2f} ms.", out)
        listed = {}
        lines = out.split("Path (outermost first)\n", 1)[1].splitlines()
        for line in lines:
            m = re.fullmatch(r"\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\d+)\s+(.+)", line)
            self.assertIsNotNone(m, line)
            path = tuple(f.split("!", 1)[1] for f in m.group(6).split(" > "))
            listed[path] = (int(m.group(1)), float(m.group(2)), float(m.group(4)), int(m.group(5)))
        self.assertEqual(sorted(listed), sorted(nodes))
        for path, (calls, self_ms, incl_ms, depth) in listed.items():
            c, st, h = nodes[path]
            self.assertEqual((calls, depth), (c, len(path)), path)
            self.assertAlmostEqual(self_ms, st * us / 1000, delta=0.0051, msg=path)
            self.assertAlmostEqual(incl_ms, h * us / 1000, delta=0.0051, msg=path)
        # Sorted by self time; a function's calls over its paths are the
        # report's Count (the flat thread's are in no table).
        self.assertEqual([v[1] for v in listed.values()], sorted((v[1] for v in listed.values()), reverse=True))
        by_function = {}
        for path, (calls, *_) in listed.items():
            by_function[path[-1]] = by_function.get(path[-1], 0) + calls
        counts = {}
        for table in report.threads:
            for r in table.functions:
                counts[r.name.text] = counts.get(r.name.text, 0) + r.count
        flat = next(x for x in self.expected["threads"] if not x["tabled"])
        for f, v in flat["functions"].items():
            counts[f] = counts.get(f, 0) + v["count"]
        self.assertEqual(by_function, counts)

    def test_pprof_of_the_tree_reads_back_the_paths(self):
        tree_path = self.out / self.EVERYTHING.format("cp1252")
        report_path = self.out / "cap-everything-cp1252.txt"
        tree, report = read_report(str(tree_path)), read_report(str(report_path))
        us = tree.header.us_per_tick
        export = Path(OPTIONS.work) / "tree.pb.gz"
        self.ok("pprof", report_path, "--tree", tree_path, "-o", export)
        for t in tree.threads:
            with self.subTest(thread=t.thread_id):
                # One sample per node: flat is the node's self time, cum the
                # self time of every node whose path holds the function.
                flat, cum, calls = {}, {}, {}
                for path, c, st in zip(node_paths(tree, t), t.calls, t.self_ticks):
                    ns = round(st * us * 1000)
                    flat[path[-1]] = flat.get(path[-1], 0) + ns
                    calls[path[-1]] = calls.get(path[-1], 0) + c
                    for f in set(path):
                        cum[f] = cum.get(f, 0) + ns
                time = pprof_top(export, f"-tagfocus=thread:{t.thread_id}")
                self.assertEqual(time, pprof_listed({f: (flat[f], cum[f]) for f in flat}))
                counted = {k: v[0] for k, v in pprof_top(export, f"-tagfocus=thread:{t.thread_id}",
                                                         sample="calls").items()}
                self.assertEqual(counted, calls)
                table = next((x for x in report.threads if x.thread_id == t.thread_id), None)
                if table is not None:
                    own = per_function(tree, t)
                    for r in table.functions:
                        f = r.name.text
                        self.assertEqual(counted[f], r.count, f)
                        self.assertLessEqual(abs(time.get(f, (0, 0))[0] - r.self_ticks * us * 1000),
                                             (own[f][0] + 0.5) * us * 1000 + own[f][0], f)

    def test_html_page_holds_the_tree_and_draws_it(self):
        tree_path = self.out / self.EVERYTHING.format("utf8")
        tree = read_report(str(tree_path))
        page = Path(OPTIONS.work) / "tree.html"
        self.ok("html", self.out / "cap-everything-utf8.txt", self.out / "poll-everything-utf8.txt",
                "--tree", tree_path, "-o", page)
        data = page_data(page)
        cap = data["cap"]
        self.assertEqual(cap["arcs"], "exact")
        self.assertIn(tree_path.name, data["files"])
        flame = cap["flame"]
        self.assertEqual([t["id"] for t in flame["threads"]], [t.thread_id for t in tree.threads])
        for ft, t in zip(flame["threads"], tree.threads):
            self.assertEqual((ft["depth"], ft["calls"], ft["self"], ft["hier"]),
                             (t.depth, t.calls, t.self_ticks, t.hier_ticks))
            self.assertEqual([page_funcs(data)[i] for i in ft["func"]], [tree.functions[f].text for f in t.func])
        self.assertAlmostEqual(flame["tick"], tree.header.us_per_tick / 1000)

        # In the browser: the boxes above the root (the outermost calls of
        # all threads, merged by function, in the order of their names) as
        # wide as their share of the trees' inclusive time.
        from browser import Browser
        outermost = {}
        for t in tree.threads:
            for d, f, h in zip(t.depth, t.func, t.hier_ticks):
                if d == 1:
                    name = tree.functions[f].text
                    outermost[name] = outermost.get(name, 0) + h
        total = sum(outermost.values())
        with Browser() as b:
            b.driver.get(page.resolve().as_uri() + "#v=flame")
            end = time.monotonic() + 10
            while not b.driver.execute_script("return document.body.dataset.ready === '1'"):
                self.assertLess(time.monotonic(), end, "the page never got ready")
                time.sleep(0.02)
            boxes = b.driver.execute_script("""
                return Array.from(document.querySelectorAll('#flame .box')).map(x => {
                  const r = x.getBoundingClientRect();
                  return [x.textContent, r.left, r.width, r.top]; });""")
            self.assertEqual(b.console_errors(), [])
        root = next(x for x in boxes if x[0] == "all threads")
        above = {x[0]: x for x in boxes if abs(x[3] - (root[3] - 18)) < 0.5 and x[0]}
        # The two spins take nearly all the time: their boxes are named.
        self.assertLessEqual({"Root", "Spin"}, set(above), boxes)
        full = root[2] + 1     # each box leaves a pixel before the next
        for name, (_, left, width, _) in above.items():
            before = sum(v for k, v in outermost.items() if k < name)
            self.assertAlmostEqual((width + 1) / full, outermost[name] / total, delta=0.004, msg=name)
            self.assertAlmostEqual((left - root[1]) / full, before / total, delta=0.004, msg=name)


class DllTreeLimit(unittest.TestCase):
    """The same program with tree_nodes below what its main thread needs:
    that thread's tree holds at most that many nodes and says how many
    calls went to a shorter path, and tupo-report reads and shows it."""

    @classmethod
    def setUpClass(cls):
        cls.out, cls.expected = probe_run("out-limit", f"tree=on:tree_nodes={TREE_NODES}")
        cls.paths = expected_paths(cls.expected)
        cls.main_id = cls.expected["threads"][0]["id"]

    def test_the_full_tree_counts_what_it_booked_to_a_shorter_path(self):
        report = read_report(str(self.out / "cap-everything-cp1252.txt"))
        for entry in self.expected["tree_files"]:
            path = self.out / entry["file"]
            with self.subTest(tree=entry["file"]):
                fast, slow = read_both_ways(path)
                self.assertEqual(fast[0], "tree", fast)
                self.assertEqual(fast, slow)
                tree = read_report(str(path))
                self.assertEqual([t.thread_id for t in tree.threads], sorted(self.paths))
                for t in tree.threads:
                    if t.thread_id != self.main_id:
                        self.assertIsNone(t.limit_calls)
                        self.assertEqual(path_calls(tree, t), self.paths[t.thread_id])
                        continue
                    self.assertLessEqual(len(t.depth), TREE_NODES)
                    limit = t.limit_calls
                    self.assertIsNotNone(limit, "no line \"Calls booked to a shorter path\"")
                    self.assertGreater(limit, 0)
                    # Its nodes are paths the program took, with their calls
                    # or (where calls below went to them) more time.
                    calls = path_calls(tree, t)
                    self.assertLessEqual(set(calls), set(self.paths[t.thread_id]))
                    for p, c in calls.items():
                        self.assertEqual(c, self.paths[t.thread_id][p], p)
                    # Every call is in a node or on the line, and every tick
                    # of the thread's table in a node.
                    table = next(x for x in report.threads if x.thread_id == t.thread_id)
                    self.assertEqual(sum(t.calls) + t.limit_calls, sum(r.count for r in table.functions))
                    self.assertLessEqual(abs(sum(t.self_ticks) - sum(r.self_ticks for r in table.functions)),
                                         len(t.depth))
                status, out, err = run_tool("top", path)
                self.assertEqual(status, 0, err)
                self.assertIn(f"Note: thread {self.main_id}'s tree reached its node limit: {limit} calls "
                              "were booked to a shorter path.", out)

    def test_the_page_and_pprof_read_it(self):
        tree_path = self.out / "tree-header-modules-address-module-cp1252.txt"
        report_path = self.out / "cap-everything-cp1252.txt"
        tree = read_report(str(tree_path))
        limit = next(t.limit_calls for t in tree.threads if t.thread_id == self.main_id)
        self.assertIsNotNone(limit, "no line \"Calls booked to a shorter path\"")
        page = Path(OPTIONS.work) / "tree-limit.html"
        status, _, err = run_tool("html", report_path, "--tree", tree_path, "-o", page)
        self.assertEqual(status, 0, err)
        self.assertIn(f"Thread {self.main_id}'s call tree reached its node limit: {limit} calls were booked to "
                      "a shorter path.", page_data(page)["notes"])
        export = Path(OPTIONS.work) / "tree-limit.pb.gz"
        status, _, err = run_tool("pprof", report_path, "--tree", tree_path, "-o", export)
        self.assertEqual(status, 0, err)
        main = next(t for t in tree.threads if t.thread_id == self.main_id)
        self.assertEqual(sum(v[0] for v in pprof_top(export, f"-tagfocus=thread:{self.main_id}",
                                                     sample="calls").values()), sum(main.calls))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--work", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
