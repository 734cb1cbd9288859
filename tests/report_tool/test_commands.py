"""tupo-report's commands on small hand-written reports and call-tree files
whose content is known (and on generated ones), the text forms a report can
take, bad input, and the tool's own structure.

fixtures/before.txt (default options with FMT_TICKS, gMicroSecsPerTick 1, so
a tick is a microsecond): thread 100 runs main -> work (2 calls) -> leaf
(10 calls from two sites of work); thread 200 runs worker -> leaf (5 calls);
a third thread without a table counts 20,000 ticks and 3 calls in the
header's totals (150,000 ticks, 22 calls, 6 functions).
fixtures/after.txt: the same program later: leaf faster, work called 3
times, a new cache_lookup, no thread 200.
fixtures/paths.txt and paths-tree.txt: a report and its call tree (see
Trees below). fixtures/idle.txt and idle-tree.txt: the same, but thread
20's worker keeps no time of its own and calls idle, which takes none.
"""

import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from support import FIXTURES, TOOLS, page_funcs, pprof_listed, pprof_top, read_both_ways, run_tool

BEFORE = FIXTURES / "before.txt"
AFTER = FIXTURES / "after.txt"
POLL = FIXTURES / "polling.txt"
NAMES_ONLY = FIXTURES / "names-only.txt"
PATHS = FIXTURES / "paths.txt"
PATHS_TREE = FIXTURES / "paths-tree.txt"
IDLE = FIXTURES / "idle.txt"
IDLE_TREE = FIXTURES / "idle-tree.txt"


def table_rows(out, title):
    """The rows of the table after the line starting with title, split at
    runs of two or more spaces."""
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    rows = []
    for line in lines[start + 2:]:
        if not line.strip():
            break
        if not line.startswith("  "):
            break
        rows.append(re.split(r"\s{2,}", line.strip()))
    return rows


def page_data(page):
    """The figures a page from html carries, as its script reads them."""
    return json.loads(re.search(r'<script type="application/json" id="profile-data">(.*?)</script>',
                                page, re.S).group(1))


def _varint(data, i):
    n = shift = 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return n, i


def _fields(data):
    """A protobuf message's fields in order, (number, int or bytes); only
    the wire types the export writes."""
    i = 0
    while i < len(data):
        key, i = _varint(data, i)
        if key & 7 == 0:
            value, i = _varint(data, i)
        elif key & 7 == 2:
            length, i = _varint(data, i)
            value, i = data[i:i + length], i + length
        else:
            raise AssertionError(f"wire type {key & 7} in the export")
        yield key >> 3, value


def _packed(data):
    out, i = [], 0
    while i < len(data):
        v, i = _varint(data, i)
        out.append(v)
    return out


def pprof_samples(path):
    """A pprof profile's sample types as (type, unit), and the total of
    each over all samples, read from the message itself."""
    message = gzip.decompress(Path(path).read_bytes())
    strings, types, values = [], [], []
    for number, value in _fields(message):
        if number == 6:
            strings.append(value.decode("utf-8"))
        elif number == 1:
            types.append(dict(_fields(value)))
        elif number == 2:
            values.append(_packed(dict(_fields(value)).get(2, b"")))
    units = [(strings[t.get(1, 0)], strings[t.get(2, 0)]) for t in types]
    return units, [sum(v[k] for v in values) for k in range(len(units))]

class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tupo-report-test-"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path

    def ok(self, *args):
        status, out, err = run_tool(*args)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")
        return out


class Top(Scratch):
    def test_functions_merged_over_threads_sorted_by_each_key(self):
        # Calls, Self ms, Self %, Sum % (the running sum of Self %), Incl ms,
        # Incl %, self and inclusive microseconds per call, the function.
        leaf = ["15", "70.00", "46.7", None, "70.00", "46.7", "4667", "4667", "app!leaf"]
        work = ["2", "30.00", "20.0", None, "90.00", "60.0", "15000", "45000", "app!work"]
        worker = ["1", "20.00", "13.3", None, "30.00", "20.0", "20000", "30000", "app!worker"]
        main = ["1", "10.00", "6.7", None, "100.00", "66.7", "10000", "100000", "app!main"]

        def running(*rows_and_sums):
            return [row[:3] + [total] + row[4:] for row, total in rows_and_sums]
        cases = [
            ((), running((leaf, "46.7"), (work, "66.7"), (worker, "80.0"), (main, "86.7"))),
            (("--by", "hier"), running((main, "6.7"), (work, "26.7"), (leaf, "73.3"), (worker, "86.7"))),
            (("--by", "count", "-n", "3"), running((leaf, "46.7"), (work, "66.7"), (main, "73.3"))),
            # One thread: shares are of that thread's own 30 ms.
            (("--thread", "200"), [["1", "20.00", "66.7", "66.7", "30.00", "100.0", "20000", "30000", "app!worker"],
                                   ["5", "10.00", "33.3", "100.0", "10.00", "33.3", "2000", "2000", "app!leaf"]]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                out = self.ok("top", *args, BEFORE)
                self.assertEqual(table_rows(out, "Functions of"), expected)
        self.assertIn("Shares are of thread 200's own time (30.00 ms).", self.ok("top", "--thread", "200", BEFORE))

    def test_threads_and_the_time_of_threads_without_a_table(self):
        out = self.ok("top", BEFORE)
        self.assertIn("Counted time 150.00 ms in all threads, 200.00 ms elapsed; 22 calls of 6 functions", out)
        # The header counts a function once per thread; the tables merge it.
        self.assertIn("6 functions, each counted once per thread that called it (4 distinct functions in the tables)", out)
        self.assertEqual(table_rows(out, "Threads:"), [["100", "100.00", "66.7", "3", "13", "3"],
                                                       ["200", "30.00", "20.0", "2", "6", "2"]])
        self.assertIn("Threads without a table: 20.00 ms, 13.3 % of the counted time; "
                      "3 calls of 1 function.", out)

    def test_whole_milliseconds_that_hide_most_of_the_time_are_named(self):
        import generate
        cases = [
            # No function stands out: nearly every row shows 0 ms.
            ({"heavy_every": 0}, True),
            ({"heavy_every": 0, "ticks": True}, False),
            # A few take most of the time, in rows of whole milliseconds.
            ({"heavy_every": 11}, False),
        ]
        for options, noted in cases:
            with self.subTest(**options):
                prefix = self.dir / "gen"
                generate.generate(str(prefix), 300, threads=2, seed=5, **options)
                out = self.ok("top", f"{prefix}.txt")
                note = re.search(r"Note: The report gives whole milliseconds only, and about (\d+) % of the time is "
                                 r"in functions it shows as 0 ms \((\d+) of 600 rows\).*FMT_TICKS", out)
                self.assertEqual(note is not None, noted, out[:600])
                if noted:
                    self.assertGreater(int(note.group(1)), 50)

    def test_a_report_with_only_names_says_what_it_lacks(self):
        out = self.ok("top", NAMES_ONLY)
        self.assertIn("The report has no header", out)
        self.assertIn("no time columns", out)
        self.assertIn("how much time they took is not in the report", out)
        self.assertEqual(table_rows(out, "Functions of"), [["10", "leaf"], ["2", "work"], ["1", "main"]])

    def test_a_line_the_reader_does_not_know_before_a_tables_heading_is_kept(self):
        # A later DLL may say more about a thread between its "Profile for
        # thread" line and the heading: label, tab, value lines are kept as
        # they stand, both ways of reading alike; anything else is refused.
        from tupo_report.parse import read_report
        data = BEFORE.read_bytes().replace(b"Max stack depth\t3\r\n", b"Max stack depth\t3\r\nSamples\t1234 of 5000\r\n")
        path = self.write("preamble.txt", data)
        fast, slow = read_both_ways(path)
        self.assertEqual(fast, slow)
        report = read_report(str(path))
        self.assertEqual([(t.thread_id, t.max_depth, t.preamble) for t in report.threads],
                         [(100, 3, [("Samples", "1234 of 5000")]), (200, 2, [])])
        self.assertEqual(self.ok("top", path).replace(str(path), "R"), self.ok("top", BEFORE).replace(str(BEFORE), "R"))
        bad = self.write("bad.txt", BEFORE.read_bytes().replace(b"Max stack depth\t3\r\n", b"Max stack depth\t3\r\nno tab here\r\n"))
        status, _, err = run_tool("top", bad)
        self.assertEqual(status, 2, err)
        self.assertIn("expected the table's heading row", err)

    def test_times_from_samples_say_what_they_rest_on(self):
        # With time=samples each table gives its samples; top sets them
        # beside each thread and says what they mean, and without those
        # lines says nothing of samples.
        data = BEFORE.read_bytes().replace(
            b"Max stack depth\t3\r\n",
            b"Max stack depth\t3\r\nSamples (booked/in hooks/unread)\t9500/480/2\r\nTicks (in hooks/unread)\t1200/5\r\n")
        path = self.write("sampled.txt", data)
        out = self.ok("top", path)
        rows = table_rows(out, "Threads:")
        heading = re.split(r"\s{2,}", out.split("Threads:\n", 1)[1].splitlines()[0].strip())
        samples = heading.index("Samples")
        self.assertEqual([(row[0], row[samples]) for row in rows], [("100", "9500"), ("200", "-")])
        self.assertIn("Times from samples (time=samples): 9500 samples booked to the functions "
                      "(480 more found a thread inside a hook, 2 could not be read)", out)
        self.assertNotIn("Samples", self.ok("top", BEFORE))

    def test_reports_without_rows(self):
        header = ("Call-attributed profiling summary\r\nTue Mar 03 09:05:07 2026\r\nWinNT 6.2\r\n\r\n"
                  "gMicroSecsPerTick\t2.5\r\nTicks (elapsed/counted)\t100/50\r\n"
                  "Secs  (elapsed/counted)\t0.00025/0.000125\r\nTotal functions  1\r\nTotal calls      3\r\n")
        closing = "\r\n\r\nProfile report generated in 0 milliseconds.\r\n"
        cases = [
            ("header, no table", header + closing,
             "Threads without a table: 0.12 ms, 100.0 % of the counted time; 3 calls of 1 function."),
            ("nothing but the closing line", closing, "how much time they took is not in the report"),
            ("polling, no address", "Polling summary\r\nTue Mar 03 09:05:07 2026\r\nWinNT 6.2\r\n\r\n"
             "gMicroSecsPerTick\t2.5\r\nstarts\t1\r\ntotal hits\t0\r\ntotal addrs\t0\r\nmillisecs\t5\r\n"
             " Hits\tFunction\tModule\t\r\n", "0 sampling passes in 5 ms of polling"),
        ]
        for label, text, expected in cases:
            with self.subTest(label):
                self.assertIn(expected, self.ok("top", self.write("r.txt", text.encode())))

    def test_polling_hits_per_function_and_per_source_line(self):
        out = self.ok("top", POLL)
        self.assertIn("50 sampling passes in 250 ms of polling (1 start); 47 hits booked at 4 addresses", out)
        self.assertEqual(table_rows(out, "Functions by hits"),
                         [["40", "85.1", "app!Render"], ["5", "10.6", "app!Update"],
                          ["2", "4.3", "00007FF800000100"]])
        self.assertEqual(table_rows(out, "Source lines by hits"),
                         [["37", "78.7", r"app!C:\src\draw.cpp:88"], ["5", "10.6", r"app!C:\src\update.cpp:12"],
                          ["3", "6.4", r"app!C:\src\draw.cpp:90"], ["2", "4.3", "(no source line)"]])

    def test_line_ends_and_text_forms_read_alike(self):
        # (how the file is written, --encoding, the name leaf must read as)
        crlf = BEFORE.read_bytes()
        lf = crlf.replace(b"\r\n", b"\n")
        mark = b"\xef\xbb\xbf"

        def renamed(data, name, codec):
            return data.replace(b"\tleaf\t", b"\t" + name.encode(codec) + b"\t")
        cases = [
            ("crlf", crlf, None, "leaf"),
            ("lf", lf, None, "leaf"),
            ("cp1252", renamed(crlf, "Fläche", "cp1252"), None, "Fläche"),
            ("cp1250 read as 1252", renamed(crlf, "Łódź", "cp1250"), None, "£ódŸ"),
            ("cp1250 given", renamed(crlf, "Łódź", "cp1250"), "cp1250", "Łódź"),
            ("utf-8 with mark", mark + renamed(crlf, "Fläche", "utf-8"), None, "Fläche"),
            ("utf-8 with mark, lf", mark + renamed(lf, "Fläche", "utf-8"), None, "Fläche"),
            # The mark says what the file is: --encoding is for files without one.
            ("utf-8 with mark, cp1250 given", mark + renamed(crlf, "Łódź", "utf-8"), "cp1250", "Łódź"),
            # Valid UTF-8 beyond ASCII is UTF-8, mark or not; --encoding
            # overrides that.
            ("utf-8 without mark", renamed(crlf, "Fläche", "utf-8"), None, "Fläche"),
            ("utf-8 without mark, lf", renamed(lf, "Fläche", "utf-8"), None, "Fläche"),
            ("utf-8 without mark read as 1252", renamed(crlf, "Fläche", "utf-8"), "cp1252", "FlÃ¤che"),
        ]
        for label, data, encoding, name in cases:
            with self.subTest(label):
                path = self.write("report.txt", data)
                args = (["--encoding", encoding] if encoding else []) + ["top", path]
                rows = table_rows(self.ok(*args), "Functions of")
                self.assertEqual(rows[0][0], "15")
                self.assertEqual(rows[0][-1], "app!" + name)


class Diff(Scratch):
    def test_changes_ranked_with_new_and_gone_marked(self):
        out = self.ok("diff", BEFORE, AFTER)
        self.assertIn("Counted time: 150.00 ms -> 80.00 ms (-70.00 ms, -46.7 %).", out)
        self.assertIn("Calls: 22 -> 18 (-4)", out)
        self.assertIn("(1 new, 1 gone)", out)
        rows = table_rows(out, "Functions by largest change")[1:]  # after the group line
        self.assertEqual(rows, [
            ["15", "10", "-5", "70.00", "20.00", "-50.00", "70.00", "20.00", "-50.00", "app!leaf"],
            ["-", "4", "+4", "-", "10.00", "+10.00", "-", "10.00", "+10.00", "new", "app!cache_lookup"],
            ["1", "1", "0", "10.00", "10.00", "0", "100.00", "70.00", "-30.00", "app!main"],
            ["2", "3", "+1", "30.00", "30.00", "0", "90.00", "60.00", "-30.00", "app!work"],
            ["1", "-", "-1", "20.00", "-", "-20.00", "30.00", "-", "-30.00", "gone", "app!worker"],
        ])

    def test_ranking_by_one_figure(self):
        cases = [("count", ["app!leaf", "app!cache_lookup"]),
                 ("hier", ["app!leaf", "app!main"]),
                 ("self", ["app!leaf", "app!worker"])]
        for by, first in cases:
            with self.subTest(by=by):
                out = self.ok("diff", "--by", by, "-n", "2", BEFORE, AFTER)
                rows = table_rows(out, "Functions by")[1:]
                self.assertEqual([r[-1] for r in rows], first)

    def test_a_report_against_itself_has_no_change(self):
        out = self.ok("diff", BEFORE, BEFORE)
        self.assertIn("No function changed.", out)

    def test_rounding_is_no_change(self):
        # One capture written twice, with whole milliseconds only and with
        # ticks: every time differs by the rounding, and nothing changed.
        import generate
        whole, ticks = self.dir / "whole", self.dir / "ticks"
        generate.generate(str(whole), 400, threads=2, seed=5)
        generate.generate(str(ticks), 400, threads=2, seed=5, ticks=True)
        for a, b in ((whole, ticks), (ticks, whole)):
            with self.subTest(before=a.name):
                out = self.ok("diff", f"{a}.txt", f"{b}.txt")
                self.assertIn("of the 400 in either run 0 changed beyond the reports' rounding (0.5 ms a row).", out)
                self.assertIn("No function changed beyond the reports' rounding (0.5 ms a row).", out)
        # Without the rounding taken as such, they would differ.
        from tupo_report import diff
        saved = diff._Scale.__init__

        def no_rounding(self, *args):
            saved(self, *args)
            self.roundings, self.rounding = (0.0, 0.0), 0.0
        diff._Scale.__init__ = no_rounding
        try:
            from tupo_report.parse import read_report
            text = diff.run(read_report(f"{whole}.txt"), read_report(f"{ticks}.txt"))
        finally:
            diff._Scale.__init__ = saved
        self.assertNotIn(" 0 changed", text)

    def test_a_threshold_in_ms_or_percent(self):
        # leaf: self -50 ms, 5 calls fewer; main and work: inclusive -30 ms;
        # worker gone, cache_lookup new (those always count).
        cases = [
            ("25ms", ["app!leaf", "app!cache_lookup", "app!main", "app!work", "app!worker"], "by at least 25 ms"),
            # A change of calls is exact: it counts whatever --min in ms.
            ("35ms", ["app!leaf", "app!cache_lookup", "app!work", "app!worker"], "by at least 35 ms"),
            # 20 % of 150 ms is 30 ms, of 19 calls 3.8.
            ("20%", ["app!leaf", "app!cache_lookup", "app!main", "app!work", "app!worker"],
             "by at least 20 % of the larger run's counted time or calls"),
            ("25%", ["app!leaf", "app!cache_lookup", "app!worker"], "by at least 25 %"),
        ]
        for minimum, names, rule in cases:
            with self.subTest(minimum=minimum):
                out = self.ok("diff", "--min", minimum, BEFORE, AFTER)
                rows = table_rows(out, "Functions by largest change")[1:]
                self.assertEqual([r[-1] for r in rows], names)
                self.assertIn(f"{len(names)} changed {rule}", out)


class Callgrind(Scratch):
    def annotate(self, path, *args):
        tool = shutil.which("callgrind_annotate")
        self.assertIsNotNone(tool, "callgrind_annotate is needed (Debian: valgrind)")
        done = subprocess.run([tool, *args, str(path)], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("WARNING", done.stdout + done.stderr)
        self.assertNotIn("malformed", done.stdout + done.stderr)
        costs = {}
        totals = None
        for line in done.stdout.splitlines():
            m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+([\d,]+|\.)(?: \(\s*[\d.]+%\))?\s+(.*)$", line)
            if not m:
                continue
            figures = (int(m.group(1).replace(",", "")),
                       None if m.group(2) == "." else int(m.group(2).replace(",", "")))
            if m.group(3) == "PROGRAM TOTALS":
                totals = figures
            else:
                function = re.sub(r" \[[^]]*\]$", "", m.group(3)).rsplit(":", 1)[-1]
                costs[function] = figures
        return totals, costs

    def test_callgrind_annotate_reads_the_export_with_the_report_totals(self):
        out = self.dir / "before.callgrind"
        self.ok("callgrind", BEFORE, "-o", out)
        text = out.read_text()
        self.assertIn("in proportion to their call counts", text)
        # Self time of the tables (130 ms; the flat thread has no table),
        # calls of the tables.
        totals, self_costs = self.annotate(out)
        self.assertEqual(totals, (130000, 19))
        self.assertEqual(self_costs, {"leaf": (70000, 15), "work": (30000, 2), "worker": (20000, 1),
                                      "main": (10000, 1)})
        # Inclusive: leaf's 60 ms in thread 100 go to work, its 10 ms in
        # thread 200 to worker, so every inclusive time is the report's.
        _, inclusive = self.annotate(out, "--inclusive=yes")
        self.assertEqual({k: v[0] for k, v in inclusive.items()},
                         {"__tmainCRTStartup": 100000, "main": 100000, "work": 90000, "leaf": 70000,
                          "worker": 30000, "00007FF800001234": 30000})

    def test_format_rules(self):
        out = self.dir / "before.callgrind"
        self.ok("callgrind", BEFORE, "-o", out)
        lines = out.read_text().splitlines()
        self.assertEqual(lines[0], "# callgrind format")
        header = [line for line in lines if not line.startswith("#")]
        self.assertEqual(header[0], "version: 1")
        self.assertIn("events: Time Calls", header)
        self.assertIn("positions: line", header)
        summary = next(line for line in lines if line.startswith("summary:"))
        self.assertEqual(summary.split()[1:], lines[-1].split()[1:])
        self.assertTrue(lines[-1].startswith("totals:"))
        names, self_time, self_calls, seen_fn = {}, 0, 0, False
        for i, line in enumerate(lines):
            m = re.match(r"(c?fn|c?ob|fl|cfi)=\((\d+)\)(?: (.*))?$", line)
            if m:
                kind = m.group(1).lstrip("c").replace("fi", "fl")
                key = (kind, m.group(2))
                if m.group(3) is not None:
                    self.assertNotIn(key, names, f"line {i + 1}: id defined twice")
                    names[key] = m.group(3)
                else:
                    self.assertIn(key, names, f"line {i + 1}: id used before it is named")
                seen_fn = seen_fn or line.startswith("fn=")
                continue
            if line.startswith("calls="):
                self.assertRegex(line, r"^calls=\d+ \d+$")
                self.assertRegex(lines[i + 1], r"^\d+ \d+$", "a calls= line is followed by the arc's cost")
                self.assertTrue(lines[i - 1].startswith("cfn="), "calls= comes after its cfn=")
                continue
            if re.match(r"^\d+ \d+ \d+$", line):
                self.assertTrue(seen_fn, "cost before any fn=")
                _, t, c = map(int, line.split())
                self_time += t
                self_calls += c
        self.assertEqual([self_time, self_calls], [int(x) for x in summary.split()[1:]])

    def test_sources_are_found_where_the_paths_lead(self):
        # Wine names the Unix root Z:\; other drives are mapped with
        # --path-map. callgrind_annotate then finds and annotates the source.
        # The caller without a row, __tmainCRTStartup, has a file of its own
        # (C:\crt\crtexe.c) that holds no function with a row: found too,
        # it must not trip callgrind_annotate up.
        src = self.dir / "src"
        src.mkdir()
        (src / "app.cpp").write_text("\n".join(f"int line{i};" for i in range(1, 60)) + "\n")
        (src / "crtexe.c").write_text("\n".join(f"int crt{i};" for i in range(1, 400)) + "\n")
        wine = "Z:" + str(src).replace("/", "\\")
        under_wine = self.write("wine.txt", BEFORE.read_bytes().replace(b"C:\\src", wine.encode())
                                .replace(b"C:\\crt", wine.encode()))
        cases = [(under_wine, []), (BEFORE, ["--path-map", f"C:\\src={src}", "--path-map", f"C:\\crt={src}"]),
                 (BEFORE, ["--path-map", f"c:/SRC/={src}/", "--path-map", f"c:/crt/={src}/"])]
        for report, options in cases:
            with self.subTest(report=report.name, options=options):
                out = self.dir / "mapped.callgrind"
                self.ok("callgrind", report, *options, "-o", out)
                files = {line.split(" ", 1)[1] for line in out.read_text().splitlines()
                         if re.match(r"c?f[il]=\(\d+\) ", line)}
                self.assertIn(str(src / "app.cpp"), files)
                self.assertIn(str(src / "crtexe.c"), files)
                for inclusive in ([], ["--inclusive=yes"]):
                    # Every function with a cost, so that crtexe.c's is too.
                    done = subprocess.run(["callgrind_annotate", "--auto=yes", "--threshold=100", *inclusive,
                                           str(out)], capture_output=True, text=True, timeout=60)
                    self.assertEqual((done.returncode, done.stderr), (0, ""), inclusive)
                    self.assertNotIn("could not be found", done.stdout)
                    self.assertIn(f"-- Auto-annotated source: {src / 'crtexe.c'}\n", done.stdout)
                    self.assertRegex(done.stdout, r"70,000 .*int line30;")
                    # Its cost line at its call site, and the call under it.
                    self.assertRegex(done.stdout, r"\n\s*[\d,]+ [^\n]*int crt321;\n"
                                     r"100,000 .*=> .*app\.cpp:main \(1x\)\n")

    def test_one_thread(self):
        out = self.dir / "t200.callgrind"
        self.ok("callgrind", "--thread", "200", BEFORE, "-o", out)
        totals, costs = self.annotate(out)
        self.assertEqual(totals, (30000, 6))
        self.assertEqual(set(costs), {"worker", "leaf"})


class ShortNames(unittest.TestCase):
    """Long names lose what says least first: nested template arguments,
    then the rest of the template arguments, then parameter lists and
    qualifiers, then their scope from the outermost in; the function's own
    name stays whole. Names shown together stay apart."""

    def test_what_goes_first(self):
        from tupo_report.names import shorten
        name = "ns::Map<std::pair<int, long>, Alloc<Item>>::find(std::vector<int> const&) const"
        cases = [
            (200, name),
            (70, "ns::Map<std::pair<\u2026>, Alloc<\u2026>>::find(std::vector<int> const&) const"),
            (60, "ns::Map<\u2026>::find(std::vector<\u2026> const&) const"),
            (30, "ns::Map<\u2026>::find(\u2026) const"),
            (20, "ns::Map<\u2026>::find(\u2026)"),
            (12, "\u2026::find(\u2026)"),
            (8, "\u2026::find"),
            (0, name),
            # Operators keep their brackets.
            (22, "ns::operator<<(\u2026)"),
        ]
        for limit, expected in cases:
            with self.subTest(limit=limit):
                got = shorten("ns::operator<<(std::ostream&, ns::X<int> const&)" if "<<" in expected else name, limit)
                self.assertEqual(got, expected)
                self.assertLessEqual(len(got), limit or len(got))

    def test_names_shown_together_stay_apart(self):
        from tupo_report.names import shorten_all
        a = "big::ns::Widget<std::pair<int, long>>::update"
        b = "big::ns::Widget<std::pair<int, short>>::update"
        c = "n::" + "y" * 100 + "::Thing<" + "a" * 50 + ">::g(int)"
        d = c.replace("a" * 50, "b" * 50)
        cases = [([a, b, a], 30), ([a, b], 40), (["f(int)", "f(long)"], 5), ([c, d], 40), ([c, d, a, b], 24)]
        for names, limit in cases:
            with self.subTest(names=[n[:20] for n in names], limit=limit):
                shown = shorten_all(names, limit)
                self.assertTrue(all(len(t) <= limit for t in shown), shown)
                for x, y, tx, ty in ((x, y, tx, ty) for x, tx in zip(names, shown) for y, ty in zip(names, shown)):
                    self.assertEqual(x == y, tx == ty, (tx, ty))


    def test_the_forms_the_page_gets_never_read_alike(self):
        # The page shows any of a name's forms, as its cell's width allows:
        # no form of one name may read as a form of another, and every form
        # keeps the function's own name whole.
        import generate
        import random
        from tupo_report.names import distinct_forms, own_name, render
        names = [f.name for f in generate.make_functions(400, random.Random(5), full_names=True)]
        names += ["x::Widget<int>::update(int)", "y::Widget<int>::update(int)", "f(int)", "f(long)",
                  "ns::Thing<std::pair<int, long>>::get() const", "ns::Thing<std::pair<int, short>>::get() const"]
        table = distinct_forms(names)
        owner = {}
        for name in names:
            self.assertEqual(render(name, table[name][0]), name)
            for edits in table[name]:
                text = render(name, edits)
                self.assertEqual(owner.setdefault(text, name), name, text)
                self.assertIn(own_name(name), text)
        self.assertGreater(len(owner), 2 * len(names))   # shorter forms there are


class Identity(Scratch):
    """The rows of one table are distinct functions whatever their cells
    say; rows of different threads are one function only where the report
    shows they are."""

    def report(self, address, second_leaf_line=30):
        """before.txt with a second function named leaf in thread 100's
        table (at line second_leaf_line of app.cpp), and optionally an
        Address column: leaf at 0000000140003000 in both threads, the
        second leaf at 0000000140003100."""
        lines = BEFORE.read_bytes().split(b"\r\n")
        row = next(i for i, line in enumerate(lines) if line.startswith(b"   10\t"))
        second = [b"    3\t     3000\t          1000\t       3\t        2.1\t     3000\t       3\t        2.1\t"
                  b"leaf\tapp!C:\\src\\app.cpp@%d\t" % second_leaf_line,
                  b"        \t       \t          \t        \t       \t          \t        \t     \t\t    3\t"
                  b"work + 30\tapp!C:\\src\\app.cpp@25\t"]
        lines = lines[:row + 3] + second + lines[row + 3:]
        if address:
            addresses = {b"main": 0x1000, b"work": 0x2000, b"leaf": 0x3000, b"worker": 0x4000}
            out, seen = [], set()
            for line in lines:
                if line.startswith(b"Count\t"):
                    line = line.replace(b"\tFunction", b"\t         Address\tFunction")
                elif line[:1] == b" " and b"\t" in line:
                    cells = line.split(b"\t")
                    k = next(i for i, c in enumerate(cells) if c and not c.strip(b" 0123456789.").strip() == b""
                             and not c.strip().replace(b".", b"").isdigit())
                    name, _, disp = cells[k].partition(b" + ")
                    base = addresses.get(name, 0x7FF800001234 - 0x140000000)
                    if name == b"leaf" and cells[0].strip() == b"3":
                        base += 0x100
                    a = 0x140000000 + base + (int(disp, 16) if disp else 0)
                    cells.insert(k, b"%016X" % a)
                    line = b"\t".join(cells)
                out.append(line)
            lines = out
        return self.write(f"identity-{address}-{second_leaf_line}.txt", b"\r\n".join(lines))

    def test_rows_of_one_table_are_never_merged(self):
        cases = [
            # Same cells, no addresses: the two leafs of thread 100 cannot
            # be told apart, so none is merged with thread 200's leaf.
            (False, 30, [["10", "app!leaf"], ["3", "app!leaf #2"], ["5", "app!leaf #3"]],
             "3 functions share their name cells with another function"),
            # With addresses: thread 200's leaf is thread 100's first one.
            (True, 30, [["15", "app!leaf"], ["3", "app!leaf #2"]], "the report's addresses tell them apart"),
            # Different source lines: different cells, merged by them.
            (False, 31, [["15", "app!leaf"], ["3", "app!leaf #2"]], None),
        ]
        for address, line, leafs, note in cases:
            with self.subTest(address=address, line=line):
                path = self.report(address, line)
                out = self.ok("top", path, "-n", "0")
                rows = [[r[0], r[-1]] for r in table_rows(out, "Functions of") if "leaf" in r[-1]]
                self.assertEqual(sorted(rows, key=lambda r: r[1]), leafs)
                if note:
                    self.assertIn(note, out)
                    self.assertIn("FMT_ADDRESS, or names=full" if not address else "names=full", out)
                else:
                    self.assertNotIn("share their name cells", out)
                # Calls and time are all there, once.
                self.assertIn("Functions of all threads by self time (5 of 5)" if line == 31 or address
                              else "Functions of all threads by self time (6 of 6)", out)
                self.assertEqual(sum(int(r[0]) for r in table_rows(out, "Functions of")), 22)

    def test_the_page_says_so_too(self):
        page = self.dir / "identity.html"
        self.ok("html", self.report(False), "-o", page)
        data = json.loads(re.search(r'<script type="application/json" id="profile-data">(.*?)</script>',
                                    page.read_text(encoding="utf-8"), re.S).group(1))
        self.assertTrue(any("share their name cells" in n and "FMT_ADDRESS" in n for n in data["notes"]), data["notes"])
        self.assertEqual(sorted(f for f in page_funcs(data) if f.startswith("leaf")),
                         ["leaf", "leaf #2", "leaf #3"])

    def test_callers_are_found_by_address_or_by_name_and_place(self):
        from tupo_report.parse import read_report
        from tupo_report.profile import Profile
        for address in (False, True):
            with self.subTest(address=address):
                profile = Profile(read_report(str(self.report(address))))
                by_label = {f.label: f for f in profile.functions}
                callers = profile.callers()
                work, worker = by_label["app!work"].id, by_label["app!worker"].id
                # With addresses, thread 200's leaf is thread 100's first.
                first = {work: 10, worker: 5} if address else {work: 10}
                for label, expected in (("app!leaf", first), ("app!leaf #2", {work: 3})):
                    got = {c.caller: c.count for c, _ in callers[by_label[label].id]}
                    self.assertEqual(got, expected, label)

    def test_five_thousand_characters_are_shortened_in_top(self):
        long_a = "ns::Widget<" + ", ".join(f"std::pair<int, long>" for _ in range(240)) + ">::update(int)"
        long_b = long_a.replace("update(int)", "update(long)")
        self.assertGreater(len(long_a), 5000)
        data = BEFORE.read_bytes().replace(b"\tleaf\t", b"\t" + long_a.encode() + b"\t", 1) \
            .replace(b"\tworker\t", b"\t" + long_b.encode() + b"\t", 1)
        path = self.write("long.txt", data)
        out = self.ok("top", path)
        names = [r[-1] for r in table_rows(out, "Functions of")]
        shown = [n for n in names if n.startswith("app!ns::")]
        self.assertEqual(len(shown), 2, names)
        self.assertTrue(all(len(n) <= 100 for n in names), names)
        self.assertEqual(len(set(shown)), 2, shown)   # distinct functions read apart
        self.assertTrue(any(n.endswith("::update(long)") for n in shown), shown)
        whole = self.ok("top", path, "-w", "0")
        self.assertIn(long_a, whole)


class Trees(Scratch):
    """Call-tree files: fixtures/paths-tree.txt is the tree of the capture
    of fixtures/paths.txt (gMicroSecsPerTick 10): thread 10 runs main ->
    parse -> leaf (10 calls, 20 ms) and main -> render -> leaf (2 calls,
    60 ms), render -> walk -> walk (a recursion); thread 20 worker -> leaf."""

    def variant(self, name, change):
        lines = PATHS_TREE.read_bytes().split(b"\r\n")
        return self.write(name, b"\r\n".join(change(lines)))

    def test_folded_stacks(self):
        cases = [
            ((), ["app!main 1000", "app!main;app!parse 10000", "app!main;app!parse;app!leaf 20000",
                  "app!main;app!render 5000", "app!main;app!render;app!walk 1000",
                  "app!main;app!render;app!walk;app!walk 3000", "app!main;app!render;app!leaf 60000",
                  "app!worker 500", "app!worker;app!leaf 10000"]),
            (("--value", "calls"), ["app!main 1", "app!main;app!parse 2", "app!main;app!parse;app!leaf 10",
                                    "app!main;app!render 1", "app!main;app!render;app!walk 1",
                                    "app!main;app!render;app!walk;app!walk 3", "app!main;app!render;app!leaf 2",
                                    "app!worker 1", "app!worker;app!leaf 5"]),
            (("--thread", "20"), ["app!worker 500", "app!worker;app!leaf 10000"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.ok("folded", *args, PATHS_TREE).splitlines(), expected)

    def test_threads_merge_path_by_path(self):
        # Both threads run the same path: folded gives it once, summed.
        doubled = self.variant("doubled.txt", lambda lines: [
            line.replace(b"\tworker\tapp!C:\\src\\worker.cpp@90", b"\tmain\tapp!C:\\src\\app.cpp@10")
            for line in lines])
        out = self.ok("folded", doubled).splitlines()
        self.assertIn("app!main 1500", out)
        self.assertIn("app!main;app!leaf 10000", out)
        self.assertEqual(len(out), len(set(line.rsplit(" ", 1)[0] for line in out)))

    def test_hottest_paths(self):
        out = self.ok("top", PATHS_TREE, "-n", "3")
        self.assertIn("2 threads with a tree, 9 nodes; self time in the trees 110.50 ms.", out)
        self.assertEqual(table_rows(out, "Paths of all threads by self time"), [
            ["2", "60.00", "54.3", "60.00", "3", "app!main > app!render > app!leaf"],
            ["10", "20.00", "18.1", "20.00", "3", "app!main > app!parse > app!leaf"],
            ["5", "10.00", "9.0", "10.00", "2", "app!worker > app!leaf"]])
        rows = table_rows(self.ok("top", PATHS_TREE, "--by", "hier", "--thread", "10", "-n", "2"), "Paths of thread 10")
        self.assertEqual([r[-1] for r in rows], ["app!main", "app!main > app!render"])

    def test_paths_fit_the_width(self):
        # A path too long for the width loses frames from its middle first,
        # marked with how many (…(2)), then the outer frame's name, then the
        # outer frame; the frames shown are whole, the last one always
        # (where the width holds it and a mark), and different paths still
        # read apart.
        rows = table_rows(self.ok("top", PATHS_TREE, "-n", "0"), "Paths of")
        whole = [r[-1] for r in rows]
        depths = [int(r[4]) for r in rows]
        self.assertIn("app!main > app!render > app!walk > app!walk", whole)
        for width in (5, 6, 7, 8, 10, 12, 16, 20, 25, 30, 31, 32, 40, 41, 42, 60):
            with self.subTest(width=width):
                out = self.ok("top", PATHS_TREE, "-n", "0", "-w", str(width))
                shown = [r[-1] for r in table_rows(out, "Paths of")]
                self.assertEqual(len(shown), len(whole))
                for path, full, depth in zip(shown, whole, depths):
                    self.assertLessEqual(len(path), width, path)
                    frames = full.split(" > ")
                    if len(full) <= width:
                        self.assertEqual(path, full)
                        continue
                    if width < len(frames[-1]) + len("\u2026(9) > "):
                        continue     # no room for the last frame and a mark
                    parts = path.split(" > ")
                    self.assertEqual(parts[-1], frames[-1], path)
                    marks = [int(m.group(1)) for m in map(re.compile(r"\u2026\((\d+)\)").fullmatch, parts) if m]
                    kept = [x for x in parts if not x.startswith("\u2026(")]
                    if any(x not in frames for x in kept):
                        # Cut where it differs from another path: marked.
                        self.assertIn("\u2026", path)
                        continue
                    # The frames shown are the path's, in order, and the
                    # marks count the others.
                    self.assertTrue(marks, path)
                    self.assertEqual(len(kept) + sum(marks), depth, path)
                    rest = iter(frames)
                    self.assertTrue(all(x in rest for x in kept), path)
                if width >= 20:
                    self.assertEqual(len(set(shown)), len(set(whole)), shown)

    def test_a_thread_without_a_table_calls_the_reports_functions(self):
        # Thread 30 has a tree but no table: its worker and leaf are the
        # report's (one function of those cells each); helper is in no
        # table at all.
        def thread_30(lines):
            at = lines.index(b"Tree for thread\t20")
            end = lines.index(b"", at)
            return lines[:end + 1] + [
                lines[at - 1], b"Tree for thread\t30", lines[at + 1],
                b"    1\t    1\t      200\t      700\tworker\tapp!C:\\src\\worker.cpp@90\t",
                b"    2\t    4\t      400\t      400\tleaf\tapp!C:\\src\\leaf.cpp@5\t",
                b"    2\t    1\t      100\t      100\thelper\tapp!C:\\src\\helper.cpp@3\t",
                b""] + lines[end + 1:]
        tree = self.variant("thread-30.txt", thread_30)
        poll = self.write("poll.txt", POLL.read_bytes()
                          .replace(b"Update + 10\tapp!C:\\src\\update.cpp@12", b"leaf + 10\tapp!C:\\src\\leaf.cpp@6")
                          .replace(b"Render + 2a\tapp!C:\\src\\draw.cpp@90", b"helper + 2\tapp!C:\\src\\helper.cpp@3"))
        data = page_data(self.ok("html", PATHS, poll, "--tree", tree, "-o", "-"))
        funcs = page_funcs(data)
        self.assertEqual(sorted(funcs), ["helper", "leaf", "main", "parse", "render", "walk", "worker"])
        flame = {t["id"]: [funcs[i] for i in t["func"]] for t in data["cap"]["flame"]["threads"]}
        self.assertEqual(flame[30], ["worker", "leaf", "helper"])
        self.assertEqual(flame[20], ["worker", "leaf"])
        hits = data["poll"]["functions"]
        links = {data["strings"][label]: func for label, func in zip(hits["label"], hits["func"])}
        self.assertEqual(links["app!leaf"], funcs.index("leaf"))
        # helper has no row to link to; Render is in no file but the polling one.
        self.assertEqual((links["app!helper"], links["app!Render"]), (-1, -1))

    def test_every_layout_the_options_give(self):
        header_end = 5   # title, date, system, empty, gMicroSecsPerTick

        def no_header(lines):
            return lines[header_end:]

        def no_modules(lines):
            at = lines.index(b"module\t\tbase")
            return lines[:at - 1] + lines[at + 4:]

        def no_module_column(lines):
            return [line.replace(b"\tModule\t", b"\t") if line.startswith(b"Depth") else
                    (line[:line.rindex(b"\t", 0, len(line) - 1)] + b"\t\t" if line[:1] == b" " else line)
                    for line in lines]

        def addresses(lines):
            out, address = [], 0x140001000
            for line in lines:
                if line.startswith(b"Depth"):
                    line = line.replace(b"\tFunction", b"\t         Address\tFunction")
                elif line[:1] == b" ":
                    cells = line.split(b"\t")
                    name = cells[4]
                    a = {b"main": 0x1000, b"parse": 0x1100, b"render": 0x1200, b"walk": 0x1300,
                         b"leaf": 0x1400, b"worker": 0x1500}[name] + 0x140000000
                    cells.insert(4, b"%016X" % a)
                    line = b"\t".join(cells)
                out.append(line)
            return out

        def limit(lines):
            at = lines.index(b"Tree for thread\t10") + 1
            return lines[:at] + [b"Calls booked to a shorter path\t7"] + lines[at:]
        cases = [("no header", no_header), ("no module list", no_modules), ("neither", lambda l: no_modules(no_header(l))),
                 ("no Module column", no_module_column), ("addresses", addresses), ("node limit", limit),
                 ("lf", lambda lines: b"\n".join(lines).split(b"\r\n"))]
        for label, change in cases:
            with self.subTest(label):
                path = self.variant("t.txt", change)
                fast, slow = read_both_ways(path)
                self.assertEqual(fast, slow)
                self.assertEqual(fast[0], "tree", fast)
                calls = self.ok("folded", "--value", "calls", path).splitlines()
                self.assertEqual(len(calls), 9, calls)
                frame = "leaf" if label == "no Module column" else "app!leaf"
                self.assertIn(f"app!main;app!render;{frame} 2".replace("app!", "" if label == "no Module column" else "app!"),
                              calls)
        tree = read_both_ways(self.variant("t.txt", limit))[0]
        self.assertEqual(tree[3][0][1], 7)
        self.assertIn("7 calls were booked to a shorter path", self.ok("top", self.variant("t.txt", limit)))
        # (Those 7 calls are not in paths.txt: the pair draws a warning.)
        status, page, err = run_tool("html", PATHS, "--tree", self.variant("t.txt", limit), "-o", "-")
        self.assertEqual(status, 0, err)
        self.assertIn("thread 10 made 20 calls by the report, 27 by the tree", err)
        self.assertIn("7 calls were booked to a shorter path", page)
        # Without a header there is no gMicroSecsPerTick: calls, not time.
        status, out, err = run_tool("folded", self.variant("t.txt", no_header))
        self.assertEqual((status, out), (2, ""))
        self.assertIn("--value calls works", err)
        self.assertIn("ticks", self.ok("top", self.variant("t.txt", no_header)))

    def test_bad_trees_are_one_line_naming_file_and_line(self):
        lines = PATHS_TREE.read_bytes().split(b"\r\n")
        first = next(i for i, line in enumerate(lines) if line.startswith(b"    1\t    1\t      100"))

        def at(index, new):
            return b"\r\n".join(lines[:index] + [new] + lines[index + 1:])
        good = PATHS_TREE.read_bytes()
        cases = [
            ("cut in a row", good[:good.index(b"\tparse\t") + 3], "the call-tree file is cut short", None),
            ("cut before the closing line", good[:good.index(b"Profile report generated")],
             "the call-tree file is cut short", None),
            ("depth jumps", at(first + 1, lines[first + 1].replace(b"    2\t", b"    3\t", 1)),
             "a node of depth 3 after one of depth 1", first + 2),
            ("first depth not 1", at(first, lines[first].replace(b"    1\t", b"    2\t", 1)),
             "the first node has depth 2, not 1", first + 1),
            ("text for a number", at(first, lines[first].replace(b"      100", b"      1O0")),
             "expected a number in the SelfTicks column", first + 1),
            ("row without its last tab", at(first, lines[first][:-1]), "does not end with a tab", first + 1),
            ("heading not a tree's", good.replace(b"Depth\tCalls\tSelfTicks", b"Depth\tCalls\tSelfTime"),
             "is not one a call-tree file has", None),
            ("threads out of order", good.replace(b"Tree for thread\t20", b"Tree for thread\t5"),
             "not in ascending thread-id order", None),
        ]
        # Between a thread's line and its heading only the node-limit line,
        # as the DLL writes it, may stand.
        thread_line = lines.index(b"Tree for thread\t10")
        for label, extra, message in (
                ("another label", b"Calls booked elsewhere\t7",
                 "expected the tree's heading row (Depth, ...) or the line \"Calls booked to a shorter path\""),
                ("the label in other case", b"calls booked to a shorter path\t7", "or the line \"Calls booked"),
                ("the label without a count", b"Calls booked to a shorter path\t",
                 "expected the \"Calls booked to a shorter path\" line"),
                ("a negative count", b"Calls booked to a shorter path\t-7",
                 "expected the \"Calls booked to a shorter path\" line"),
                ("two limit lines", b"Calls booked to a shorter path\t7\r\nCalls booked to a shorter path\t7",
                 "expected the tree's heading row")):
            line = thread_line + 2 + (label == "two limit lines")
            cases.append((label, b"\r\n".join(lines[:thread_line + 1] + [extra] + lines[thread_line + 1:]),
                          message, line))
        for label, data, message, line in cases:
            path = self.write("bad-tree.txt", data)
            for command in (["folded", path], ["top", path], ["html", PATHS, "--tree", path, "-o", "-"],
                            ["pprof", PATHS, "--tree", path, "-o", "-"]):
                with self.subTest(label, command=command[0]):
                    status, out, err = run_tool(*command)
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(message, err)
                    self.assertTrue(err.startswith(f"tupo-report: error: {path}:" if line is None else
                                                   f"tupo-report: error: {path}:{line}: "), err)


class OneCapture(Scratch):
    """A report and a call tree go together only where they can be of one
    capture: the same gMicroSecsPerTick and system, and per thread the same
    calls and self time (to the rounding)."""

    def variants(self):
        tree_lines = PATHS_TREE.read_bytes().split(b"\r\n")
        report_lines = PATHS.read_bytes().split(b"\r\n")
        bare_tree = b"\r\n".join(tree_lines[tree_lines.index(b"gMicroSecsPerTick\t10") + 1:])
        bare_report = b"\r\n".join(report_lines[report_lines.index(b"Total calls      26") + 1:])
        w = self.write
        return {
            "tree": PATHS_TREE, "report": PATHS, "bare tree": w("bt.txt", bare_tree),
            "bare report": w("br.txt", bare_report),
            "other tick": w("us.txt", PATHS_TREE.read_bytes().replace(b"gMicroSecsPerTick\t10", b"gMicroSecsPerTick\t10.5")),
            "other system": w("sys.txt", PATHS_TREE.read_bytes().replace(b"WinNT 6.2", b"WinNT 10.0")),
            # Thread 20 called leaf once more; thread 10's walk took longer.
            "one thread's calls": w("c20.txt", PATHS_TREE.read_bytes().replace(b"    2\t    5\t     1000", b"    2\t    6\t     1000")),
            "every thread's calls": w("call.txt", bare_tree.replace(b"    2\t    5\t     1000", b"    2\t    6\t     1000")
                                      .replace(b"    2\t    2\t     1000", b"    2\t    3\t     1000")),
            "every thread's time": w("time.txt", bare_tree.replace(b"     1000\t     3000", b"     1400\t     3400")
                                     .replace(b"    2\t    5\t     1000\t     1000", b"    2\t    5\t     1400\t     1400")),
            "other threads": w("ids.txt", bare_tree.replace(b"thread\t10", b"thread\t11").replace(b"thread\t20", b"thread\t21")),
        }

    def test_a_pair_that_cannot_be_one_capture_is_refused(self):
        v = self.variants()
        cases = [("report", "other tick", "gMicroSecsPerTick is 10.5 in the tree, 10 in the report"),
                 ("report", "other system", "the system line is 'WinNT 10.0' in the tree"),
                 ("bare report", "every thread's calls", "thread 10 made 20 calls by the report, 21 by the tree"),
                 ("bare report", "every thread's time", "thread 10 took 10000 ticks by the report, 10400 by the tree")]
        for report, tree, message in cases:
            for command in ("html", "pprof"):
                with self.subTest(report=report, tree=tree, command=command):
                    status, out, err = run_tool(command, v[report], "--tree", v[tree], "-o", "-")
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn("is not the call tree of the capture of", err)
                    self.assertIn(message, err)

    def test_a_pair_that_may_not_be_one_is_taken_with_a_warning(self):
        v = self.variants()
        cases = [("report", "tree", None), ("bare report", "bare tree", None), ("report", "bare tree", None),
                 ("report", "one thread's calls", "may not be the call tree of the capture of"),
                 ("bare report", "other threads", "has no tree for threads 10, 20"),
                 ("bare report", "other threads", "whether they are of one capture cannot be told")]
        for report, tree, warning in cases:
            with self.subTest(report=report, tree=tree):
                status, page, err = run_tool("html", v[report], "--tree", v[tree], "-o", "-")
                self.assertEqual(status, 0, err)
                if warning is None:
                    self.assertEqual(err, "")
                    continue
                self.assertIn("tupo-report: warning: ", err)
                self.assertIn(warning, err)
                self.assertTrue(any(warning in n for n in page_data(page)["notes"]))
                status, _, err = run_tool("pprof", v[report], "--tree", v[tree], "-o", self.dir / "p.pb.gz")
                self.assertEqual(status, 0, err)
                self.assertIn(warning, err)


class Pprof(Scratch):
    """The pprof export read back by pprof itself (go tool pprof)."""

    def export(self, report, tree=None):
        out = self.dir / "profile.pb.gz"
        self.ok("pprof", report, *(["--tree", tree] if tree else []), "-o", out)
        return out

    def test_flat_values_are_the_reports(self):
        from tupo_report.parse import read_report
        from tupo_report.profile import Profile
        cases = [(BEFORE, None, ()), (PATHS, None, ()), (PATHS, PATHS_TREE, ()), (IDLE, None, ()),
                 (IDLE, IDLE_TREE, ())]
        for report, tree, options in cases:
            profile = Profile(read_report(str(report)))
            # Without a tree, one sample per function: nothing adds up, -cum
            # is the self time. With one, a sample per path: -cum is each
            # function's inclusive time, recursion (walk) counted once.
            expected_time = {f.name.text: (round(f.self * 1000), round((f.hier if tree else f.self) * 1000))
                             for f in profile.functions}
            expected_calls = {f.name.text: f.calls for f in profile.functions}
            with self.subTest(report=report.name, tree=tree and tree.name):
                exported = self.export(report, tree)
                time = pprof_top(exported, *options)
                calls = pprof_top(exported, *options, sample="calls")
                self.assertEqual(time, pprof_listed(expected_time))
                # Every function is in the profile, with its calls.
                self.assertEqual({k: v[0] for k, v in calls.items()}, expected_calls)
        # idle took no time: pprof lists it by calls only; worker, with no
        # time of its own, by calls, and by time only where the tree puts
        # leaf's time below it.
        listed = [set(pprof_top(self.export(IDLE, tree))) for tree in (None, IDLE_TREE)]
        self.assertEqual([("idle" in s, "worker" in s) for s in listed], [(False, False), (False, True)])

    def test_time_is_in_nanoseconds_only_where_the_ticks_convert(self):
        # Without either header, the tree's ticks have no gMicroSecsPerTick
        # (the report's whole milliseconds give none): ticks, so named.
        report_lines = PATHS.read_bytes().split(b"\r\n")
        tree_lines = PATHS_TREE.read_bytes().split(b"\r\n")
        bare_report = self.write("r.txt", b"\r\n".join(report_lines[report_lines.index(b"Total calls      26") + 1:]))
        bare_tree = self.write("t.txt", b"\r\n".join(tree_lines[tree_lines.index(b"gMicroSecsPerTick\t10") + 1:]))
        nanoseconds = [("calls", "count"), ("time", "nanoseconds")]
        cases = [
            (PATHS, PATHS_TREE, nanoseconds, 110_500_000),
            (PATHS, bare_tree, nanoseconds, 110_500_000),       # the report's factor: the same capture
            (bare_report, PATHS_TREE, nanoseconds, 110_500_000),
            (bare_report, None, nanoseconds, 111_000_000),      # the report's whole milliseconds
            (bare_report, bare_tree, [("calls", "count"), ("time", "ticks")], 11_050),
        ]
        for report, tree, types, total in cases:
            with self.subTest(report=report.name, tree=tree and tree.name):
                units, totals = pprof_samples(self.export(report, tree))
                self.assertEqual(units, types)
                self.assertEqual(totals, [26, total])

    def test_a_label_per_thread(self):
        exported = self.export(PATHS, PATHS_TREE)
        self.assertEqual({k: v[0] for k, v in pprof_top(exported, "-tagfocus=thread:20").items()},
                         {"leaf": 10_000_000, "worker": 500_000})
        self.assertEqual({k: v[0] for k, v in pprof_top(exported, "-tagfocus=thread:10", sample="calls").items()},
                         {"leaf": 12, "walk": 4, "parse": 2, "main": 1, "render": 1})

    def test_source_files_and_lines(self):
        # pprof -traces lists each location with its file and line;
        # -list needs the source: mapped from C:\src to a directory here.
        src = self.dir / "src"
        src.mkdir()
        (src / "leaf.cpp").write_text("\n".join(f"// line {i}" for i in range(1, 20)) + "\n")
        out = self.dir / "profile.pb.gz"
        self.ok("pprof", PATHS, "--path-map", f"C:\\src={src}", "-o", out)
        home = tempfile.mkdtemp(prefix="tupo-pprof-home-")
        try:
            done = subprocess.run(["go", "tool", "pprof", "-list=^leaf$", "-sample_index=time", str(out)],
                                  capture_output=True, text=True, timeout=120, env=dict(os.environ, HOME=home))
        finally:
            shutil.rmtree(home, ignore_errors=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(str(src / "leaf.cpp"), done.stdout)
        self.assertRegex(done.stdout, r"90ms\s+90ms\s+5:\s*// line 5")


class BadInput(Scratch):
    def cases(self):
        good = BEFORE.read_bytes()
        poll = POLL.read_bytes()
        lines = good.split(b"\r\n")
        row = next(i for i, line in enumerate(lines) if line.startswith(b"   10\t"))
        site = row + 1

        def with_line(index, new):
            return b"\r\n".join(lines[:index] + [new] + lines[index + 1:])

        def without_cell(line, k):
            cells = line.split(b"\t")
            return b"\t".join(cells[:k] + cells[k + 1:])
        return [
            ("empty", b"", "empty file"),
            ("binary", bytes(range(256)) * 8, "binary data"),
            ("utf-16", good.decode("latin-1").encode("utf-16"), "UTF-16 (little-endian, with a byte-order mark)"),
            ("utf-16 without mark", good.decode("latin-1").encode("utf-16-le"), "UTF-16 (little-endian)"),
            ("utf-16 big-endian", good.decode("latin-1").encode("utf-16-be"), "UTF-16 (big-endian)"),
            ("text", b"hello, world\n", "not a tupo report"),
            ("cut inside a row", good[:good.index(b"\tleaf\t") + 3], "cut short"),
            ("cut after a row", b"\r\n".join(lines[:row + 1]) + b"\r\n", "cut short"),
            ("cut before the closing line", good[:good.index(b"Profile report generated")], "cut short"),
            ("cut in the header", good[:good.index(b"Total calls")], "cut short"),
            ("polling cut after a row", poll[:poll.rindex(b"    5\tUpdate")], "cut short"),
            ("function row one cell short", with_line(row, without_cell(lines[row], 1)),
             "has 10 cells, this one has 9"),
            ("call-site row one cell more", with_line(site, lines[site] + b"extra\t"),
             "has 12 cells, this one has 13"),
            ("call-site row one blank short", with_line(site, without_cell(lines[site], 0)),
             "has 12 cells, this one has 11"),
            ("row without its last tab", with_line(row, lines[row][:-1]), "does not end with a tab"),
            ("text in a number column", with_line(row, lines[row].replace(b"   60000", b"   6O000", 1)),
             "expected a number"),
            ("heading not a report's", good.replace(b"SelfPercent", b"SelfShare"), "heading row"),
            ("module cell without !", with_line(row, lines[row].replace(b"app!C:", b"app C:")),
             "module!file@line"),
        ]

    def test_one_error_line_and_status_2(self):
        for label, data, message in self.cases():
            for command in (["top"], ["html", "-o", str(self.dir / "out.html")],
                            ["callgrind", "-o", str(self.dir / "out.cg")]):
                if command[0] != "top" and label not in ("empty", "cut inside a row", "function row one cell short"):
                    continue
                with self.subTest(label, command=command[0]):
                    for old in ("out.html", "out.cg"):
                        (self.dir / old).unlink(missing_ok=True)
                    path = self.write("bad.txt", data)
                    status, out, err = run_tool(command[0], path, *command[1:])
                    self.assertEqual(status, 2, err)
                    self.assertEqual(out, "")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith(f"tupo-report: error: {path}"), err)
                    self.assertIn(message, err)
                    self.assertFalse((self.dir / "out.html").exists() or (self.dir / "out.cg").exists())

    def test_wrong_kind_missing_file_and_unknown_thread(self):
        cases = [
            (["diff", POLL, BEFORE], "diff needs a call-attributed report"),
            (["callgrind", POLL, "-o", self.dir / "x.cg"], "callgrind needs a call-attributed report"),
            (["top", self.dir / "missing.txt"], "cannot read"),
            (["top", "--thread", "7", BEFORE], "no table for thread 7"),
        ]
        for args, message in cases:
            with self.subTest(args=args[0], message=message):
                status, out, err = run_tool(*args)
                self.assertEqual(status, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)


class ReadBothWays(Scratch):
    """A table is read in one piece where its rows are as the DLL writes
    them, else row by row, cell by cell: both ways read the same text the
    same, or refuse it with the same error."""

    def mutations(self):
        good = BEFORE.read_bytes()
        lines = good.split(b"\r\n")
        row = next(i for i, line in enumerate(lines) if line.startswith(b"   10\t"))
        site = row + 1

        def at(index, old, new):
            changed = lines[index].replace(old, new, 1)
            self.assertNotEqual(changed, lines[index], old)
            return b"\r\n".join(lines[:index] + [changed] + lines[index + 1:])
        return [
            ("as written", good),
            ("count with a plus sign", at(row, b"   10\t", b"  +10\t")),
            ("count with an underscore", at(row, b"   10\t", b" 1_0\t")),
            ("count in other digits", at(row, b"   10\t", "   \u0661\u0660\t".encode())),
            ("count padded by a no-break space", at(row, b"   10\t", "  10\u00a0\t".encode())),
            ("negative self time", at(row, b"      60\t", b"     -60\t")),
            ("percent with an exponent", at(row, b"40.0\t", b"4e+01\t")),
            ("percent without digits before the point", at(row, b"40.0\t", b".4\t")),
            ("percent as inf", at(row, b"40.0\t", b"inf\t")),
            ("site count negative", at(site, b"    6\t", b"   -6\t")),
            ("site count with a plus sign", at(site, b"    6\t", b"   +6\t")),
            ("site blanks padded otherwise", at(site, b"        \t", "      \u00a0\t".encode())),
            ("site blank holding text", at(site, b"        \t", b"       x\t")),
            ("site module cell without !", at(site, b"app!C:", b"app C:")),
            ("site module cell with text after the line", at(site, b"@22\t", b"@22x\t")),
            ("function module cell with ! only after the @", at(row, b"app!C:\\src\\app.cpp@30", b"appC:\\src\\app.cpp@30!")),
            ("site without a displacement", at(site, b"work + 10", b"work")),
            ("site displacement not hex", at(site, b"work + 10", b"work + 1g")),
            ("function cell empty", at(row, b"\tleaf\t", b"\t\t")),
            ("site row one cell short", at(site, b"        \t", b"")),
            ("function row one cell more", at(row, b"\tleaf\t", b"\tleaf\textra\t")),
        ]

    def test_both_ways_read_the_same(self):
        import generate
        inputs = [(label, self.write(f"r{k}.txt", data)) for k, (label, data) in enumerate(self.mutations())]
        inputs += [(p.name, p) for p in (AFTER, POLL, NAMES_ONLY, PATHS, PATHS_TREE)]
        for variant in ({}, {"ticks": True}, {"address": True}, {"full_names": True, "ticks": True, "address": True}):
            prefix = self.dir / ("gen-" + "-".join(variant) if variant else self.dir / "gen")
            generate.generate(str(prefix), 60, threads=2, seed=3, **variant)
            inputs += [(f"generated {variant}", Path(f"{prefix}.txt")), (f"generated tree {variant}", Path(f"{prefix}-tree.txt"))]
        errors = 0
        for label, path in inputs:
            with self.subTest(label):
                fast, slow = read_both_ways(path)
                self.assertEqual(fast, slow)
                errors += fast[0] == "error"
        # The cases include text both refuse and text both take, and the
        # DLL's own layouts are read the fast way (rows made only when asked).
        self.assertGreater(errors, 5)
        self.assertGreater(len(inputs) - errors, 10)
        from tupo_report.parse import read_report
        self.assertTrue(all(t._functions is None for t in read_report(str(BEFORE)).threads))


class Output(Scratch):
    def test_an_output_that_is_an_input_is_refused_before_anything_is_read(self):
        report = self.write("r.txt", BEFORE.read_bytes())
        poll = self.write("p.txt", POLL.read_bytes())
        paths, tree = self.write("paths.txt", PATHS.read_bytes()), self.write("tree.txt", PATHS_TREE.read_bytes())
        (self.dir / "sub").mkdir()
        os.link(report, self.dir / "hard.txt")
        os.symlink(report, self.dir / "soft.txt")
        cases = [
            (["html", report, "-o", report], report),
            (["callgrind", report, "-o", self.dir / "sub" / ".." / "r.txt"], report),
            (["html", report, "-o", self.dir / "hard.txt"], report),
            (["callgrind", report, "-o", self.dir / "soft.txt"], report),
            (["html", report, poll, "-o", poll], poll),
            (["pprof", paths, "--tree", tree, "-o", tree], tree),
            (["html", paths, "--tree", tree, "-o", tree], tree),
        ]
        for args, victim in cases:
            with self.subTest(args=[str(a) for a in args]):
                before = victim.read_bytes()
                status, out, err = run_tool(*args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("it would be overwritten", err)
                self.assertEqual(victim.read_bytes(), before)

    def test_folded_writes_to_a_file_or_standard_output(self):
        out = self.dir / "folded.txt"
        stdout = self.ok("folded", PATHS_TREE)
        self.assertEqual(self.ok("folded", PATHS_TREE, "-o", out), "")
        self.assertEqual(out.read_text(encoding="utf-8"), stdout)
        self.assertEqual(self.ok("folded", PATHS_TREE, "-o", "-"), stdout)
        tree = self.write("tree.txt", PATHS_TREE.read_bytes())
        status, _, err = run_tool("folded", tree, "-o", tree)
        self.assertEqual(status, 2, err)
        self.assertIn("it would be overwritten", err)

    def test_dash_is_standard_output(self):
        page = self.ok("html", BEFORE, "-o", "-")
        self.assertTrue(page.startswith("<!DOCTYPE html>"), page[:40])
        self.assertIn("profile-data", page)
        cg = self.ok("callgrind", BEFORE, "-o", "-")
        self.assertTrue(cg.startswith("# callgrind format"))
        done = subprocess.run([sys.executable, str(TOOLS / "tupo-report"), "pprof", str(BEFORE), "-o", "-"],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(gzip.decompress(done.stdout)[:1], b"\x0a")  # field 1 (sample_type), length-delimited


class Options(Scratch):
    def test_an_option_that_does_not_apply_is_an_error(self):
        cases = [
            (["top", POLL, "--by", "hier"], "--by does not apply to a polling report"),
            (["top", POLL, "--by", "count"], "--by does not apply to a polling report"),
            (["top", POLL, "--thread", "5"], "--thread does not apply to a polling report"),
            (["top", NAMES_ONLY, "--by", "hier"], "has no inclusive times (it was written without FMT_HIER)"),
            (["top", NAMES_ONLY, "--by", "self"], "has no time columns, only calls"),
            (["top", PATHS_TREE, "--thread", "99"], "no tree for thread 99"),
            (["folded", BEFORE], "folded needs a call-tree file, this is a call-attributed report"),
            (["folded", PATHS_TREE, "--thread", "99"], "no tree for thread 99"),
            (["pprof", POLL, "-o", "-"], "pprof needs a call-attributed report, this is a polling report"),
            (["pprof", PATHS, "--tree", BEFORE, "-o", "-"], "--tree needs a call-tree file"),
            (["html", BEFORE, "--tree", BEFORE, "-o", "-"], "--tree needs a call-tree file"),
            (["html", PATHS_TREE, "-o", "-"], "give the call-tree file with --tree"),
            (["html", POLL, "--tree", PATHS_TREE, "-o", "-"], "--tree needs a call-attributed report to go with it"),
            (["diff", NAMES_ONLY, NAMES_ONLY, "--min", "2ms"], "--min in ms needs two reports with times"),
            (["diff", BEFORE, AFTER, "--min", "two"], "--min takes a time in milliseconds"),
            # A bare number could be either unit.
            (["diff", BEFORE, AFTER, "--min", "5"], "with its unit, found '5'"),
            (["callgrind", BEFORE, "--path-map", "nothing", "-o", "-"], "--path-map takes FROM=TO"),
        ]
        for args, message in cases:
            with self.subTest(args=[str(a) for a in args]):
                status, out, err = run_tool(*args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)

    def test_an_encoding_that_does_not_read_the_file_is_named(self):
        status, _, err = run_tool("top", BEFORE, "--encoding", "utf-16")
        self.assertEqual(status, 2, err)
        self.assertIn("not a tupo report", err)
        self.assertIn("read as utf-16, as --encoding says", err)
        # A file with the UTF-8 mark is UTF-8 whatever --encoding says.
        marked = self.write("marked.txt", b"\xef\xbb\xbfhello\r\n")
        status, _, err = run_tool("top", marked, "--encoding", "cp1250")
        self.assertIn("not a tupo report", err)
        self.assertNotIn("--encoding says", err)

    def test_encoding_before_or_after_the_command(self):
        data = BEFORE.read_bytes().replace(b"\tleaf\t", "\t\u0141\u00f3d\u017a\t".encode("cp1250"))
        path = self.write("r.txt", data)
        for args in (["--encoding", "cp1250", "top", path], ["top", path, "--encoding", "cp1250"],
                     ["top", "--encoding", "cp1250", path]):
            with self.subTest(args=[str(a) for a in args]):
                self.assertIn("app!\u0141\u00f3d\u017a\n", self.ok(*args))


class Structure(Scratch):
    """The command table drives the parser; user errors and faults of the
    tool are told apart."""

    def test_the_parser_offers_exactly_the_commands_of_the_table(self):
        from tupo_report import cli
        out = self.ok("--help")
        listed = dict(re.findall(r"^    ([a-z]+) +(.*)$", out, re.M))
        self.assertEqual(listed, {c.name: c.help for c in cli.COMMANDS})
        for command in cli.COMMANDS:
            with self.subTest(command.name):
                self.assertIn(" ".join(command.description.split()), " ".join(self.ok(command.name, "--help").split()))

    def test_a_fault_of_the_tool_is_not_reported_as_bad_input(self):
        # A ValueError (or any other exception) from inside a command is the
        # tool's own fault: it leaves main() and Python shows it with its
        # traceback and exit status 1, not as one line with status 2.
        from tupo_report import cli, top
        saved = top.run

        def broken(*args, **kwargs):
            raise ValueError("a fault of the tool")
        top.run = broken
        try:
            with self.assertRaises(ValueError):
                cli.main(["top", str(BEFORE)])
        finally:
            top.run = saved
        done = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]);"
                               "from tupo_report import cli, top\n"
                               "def broken(*a): raise KeyError('x')\n"
                               "top.run = broken\nsys.exit(cli.main(['top', sys.argv[2]]))",
                               str(TOOLS), str(BEFORE)], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("Traceback", done.stderr)

    def test_what_the_user_can_mend_is_one_line_and_status_2(self):
        cases = [
            (["top"], "the following arguments are required: REPORT"),
            (["top", "--by", "size", BEFORE], "invalid choice: 'size'"),
            (["top", "-n", "x", BEFORE], "expected a whole number"),
            (["frobnicate", BEFORE], "invalid choice: 'frobnicate'"),
            (["--encoding", "no-such-code-page", "top", BEFORE], "unknown encoding 'no-such-code-page'"),
            (["top", "--thread", "7", BEFORE], "no table for thread 7"),
            (["callgrind", "--thread", "7", BEFORE, "-o", "-"], "no table for thread 7"),
            # An argument the command does not take: its own help is named.
            (["top", BEFORE, "--bogus"], "unrecognized arguments: --bogus (see tupo-report top --help)"),
            (["folded", "--bogus", PATHS_TREE], "(see tupo-report folded --help)"),
            (["top", BEFORE, "--by"], "(see tupo-report top --help)"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run_tool(*args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("tupo-report: error: "), err)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
