"""tupo-report's reader on reports that tupo.dll wrote under Wine.

report_probe.exe makes known calls (counts, recursion, call sites, nesting,
three threads, one of them flat), then dumps the same data under several
option sets and both text policies, and writes expected.json with what it
knows. Every report must read back to those numbers, whatever its layout,
and the layouts must agree with each other on the times.

    test_dll_reports.py --probe report_probe.exe --wine-run tools/wine-run --work DIR
"""

import argparse
import json
import re
import subprocess
import sys
import unittest
from pathlib import Path

from support import (FMT_ADDRESS, FMT_CALLERS, FMT_DEPTH, FMT_HEADER, FMT_HIER, FMT_MODULE,
                     FMT_MODULES, FMT_PERCENT, FMT_RECURSIONS, FMT_TICKS, FMT_TIME, pprof_top, read_both_ways, run_tool)
from tupo_report.parse import read_report
from tupo_report.profile import Timing

OPTIONS = None


class DllReports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = Path(OPTIONS.work)
        work.mkdir(parents=True, exist_ok=True)
        out = work / "out"
        for old in out.glob("*") if out.exists() else []:
            old.unlink()
        # Output to a file, not a pipe: a Wine service started by the
        # program could hold a pipe open long after it ends.
        with open(work / "probe.log", "w") as log:
            status = subprocess.run([str(Path(OPTIONS.wine_run).resolve()), str(Path(OPTIONS.probe).resolve()), "out"], cwd=work, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT, timeout=240).returncode
        if status != 0:
            raise AssertionError(f"report_probe failed ({status}): {(work / 'probe.log').read_text(errors='replace')}")
        cls.out = out
        cls.expected = json.loads((out / "expected.json").read_text(encoding="utf-8"))
        cls.cap = [(e, read_report(str(out / e["file"]))) for e in cls.expected["cap_reports"]]
        cls.poll = [(e, read_report(str(out / e["file"]))) for e in cls.expected["poll_reports"]]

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
        estimated = Timing(reports["cap-time-percent-cp1252.txt"])
        self.assertEqual(estimated.counted_source, "estimate")
        self.assertAlmostEqual(estimated.counted / known, 1.0, delta=0.03)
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
        done = subprocess.run(["callgrind_annotate", "--inclusive=yes", str(export)], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("WARNING", done.stdout + done.stderr)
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
        # summed over the threads, each row's time in whole nanoseconds.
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
        self.assertEqual({k: v[0] for k, v in pprof_top(export).items()}, self_ns)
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
