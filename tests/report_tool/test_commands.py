"""tupo-report top, diff and callgrind on small hand-written reports whose
content is known, the text forms a report can take, and bad input.

fixtures/before.txt (default options with FMT_TICKS, gMicroSecsPerTick 1, so
a tick is a microsecond): thread 100 runs main -> work (2 calls) -> leaf
(10 calls from two sites of work); thread 200 runs worker -> leaf (5 calls);
a third thread without a table counts 20,000 ticks and 3 calls in the
header's totals (150,000 ticks, 22 calls, 6 functions).
fixtures/after.txt: the same program later: leaf faster, work called 3
times, a new cache_lookup, no thread 200.
"""

import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from support import FIXTURES, TOOLS, run_tool

BEFORE = FIXTURES / "before.txt"
AFTER = FIXTURES / "after.txt"
POLL = FIXTURES / "polling.txt"
NAMES_ONLY = FIXTURES / "names-only.txt"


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
        self.assertEqual(table_rows(out, "Threads:"), [["100", "100.00", "66.7", "3", "13", "3"],
                                                       ["200", "30.00", "20.0", "2", "6", "2"]])
        self.assertIn("Threads without a table: 20.00 ms, 13.3 % of the counted time; "
                      "3 calls of 1 function.", out)

    def test_a_report_with_only_names_says_what_it_lacks(self):
        out = self.ok("top", NAMES_ONLY)
        self.assertIn("The report has no header", out)
        self.assertIn("no time columns", out)
        self.assertIn("how much time they took is not in the report", out)
        self.assertEqual(table_rows(out, "Functions of"), [["10", "leaf"], ["2", "work"], ["1", "main"]])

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

    def test_one_thread(self):
        out = self.dir / "t200.callgrind"
        self.ok("callgrind", "--thread", "200", BEFORE, "-o", out)
        totals, costs = self.annotate(out)
        self.assertEqual(totals, (30000, 6))
        self.assertEqual(set(costs), {"worker", "leaf"})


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
