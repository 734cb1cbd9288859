"""Traces (DumpCAPTrace's files): tupo-report's reader and top of a time
window on hand-written traces of known figures and on bad ones; on a trace
that tupo.dll wrote under Wine (report_probe.exe, every call kept) beside
the report of the same capture; that trace opened in speedscope (the npm
package, pinned, installed into the work directory) in headless Chromium,
whose figures must be the report's; and the page's timeline of it (html
--trace): the calls where they are, the figures on hover, zoom and pan.

    test_traces.py --probe report_probe.exe --wine-run tools/wine-run --work DIR
"""

import argparse
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from support import run_tool
from tupo_report.parse import read_report
from tupo_report.trace import read_trace, window_figures

OPTIONS = None
SPEEDSCOPE_VERSION = "1.25.0"


def x(tid, name, ts, dur, **args):
    return {"ph": "X", "pid": 1, "tid": tid, "ts": ts, "dur": dur, "name": name, "args": args}


def meta(tid, what, name):
    return {"ph": "M", "pid": 1, "tid": tid, "name": what, "args": {"name": name}}


# Thread 10: main [0, 100] us calls work twice; the first work calls leaf
# twice, the second calls work again (a recursion) with a leaf inside.
# Thread 20: worker [5, 35] calls leaf once.
EVENTS = [
    meta(0, "process_name", "app.exe"), meta(10, "thread_name", "main"),
    x(10, "main", 0, 100, module="app", file="C:\\src\\app.cpp", line=1),
    x(10, "work", 10, 40, module="app", file="C:\\src\\app.cpp", line=5),
    x(10, "leaf", 20, 10, module="app", file="C:\\src\\app.cpp", line=9),
    x(10, "leaf", 40, 5, module="app", file="C:\\src\\app.cpp", line=9),
    x(10, "work", 60, 30, module="app", file="C:\\src\\app.cpp", line=5),
    x(10, "work", 65, 15, module="app", file="C:\\src\\app.cpp", line=5),
    x(10, "leaf", 70, 5, module="app", file="C:\\src\\app.cpp", line=9),
    x(20, "worker", 5, 30, module="app", file="C:\\src\\app.cpp", line=12),
    x(20, "leaf", 10, 10, module="app", file="C:\\src\\app.cpp", line=9),
]


def table_rows(out, title):
    """The cells of the rows of the table under the line starting with
    title (up to an empty line), the heading row left out."""
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    rows = []
    for line in lines[start + 2:]:
        if not line.strip():
            break
        rows.append(line.split())
    return rows


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tupo-trace-test-"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def trace(self, events, name="trace.json", whole=True):
        path = self.dir / name
        document = {"traceEvents": events, "otherData": {"trace_min_ns": "0"}} if whole else events
        path.write_text(json.dumps(document), encoding="utf-8")
        return path

    def ok(self, *args):
        status, out, err = run_tool(*args)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")
        return out

    def fails(self, *args):
        status, out, err = run_tool(*args)
        self.assertEqual(status, 2, out + err)
        self.assertEqual(out, "")
        self.assertEqual(len(err.splitlines()), 1, err)
        return err


class TraceTop(Scratch):
    def test_whole_trace_and_windows(self):
        path = self.trace(EVENTS)
        # Of 130 us in calls (main's 100, worker's 30): main 30 of its own,
        # work 25 + 15 + 10 and 70 inclusive (the recursive call once,
        # inside the outer one), leaf 10 + 5 + 5 + 10, worker 20 and 30.
        out = self.ok("top", path)
        self.assertIn("trace of app.exe", out)
        self.assertIn("9 events (every call) on 2 threads, 0.00 to 0.10 ms.", out)
        self.assertIn("Time of all threads in calls: 0.13 ms.", out)
        rows = table_rows(out, "Functions of all threads by self time")
        self.assertEqual([(r[-1], r[0], r[2]) for r in rows],
                         [("app!work", "3", "38.5"), ("app!leaf", "4", "23.1"), ("app!main", "1", "23.1"),
                          ("app!worker", "1", "15.4")])

        trace = read_trace(str(path))
        # (calls, self ns, inclusive ns) per function name.
        cases = [
            ((None, None), {"main": (1, 30000, 100000), "work": (3, 50000, 70000), "leaf": (4, 30000, 30000),
                            "worker": (1, 20000, 30000)}),
            # 25 to 70 us: main's 45 us there; the first work from 25 to 50,
            # with 5 of leaf's 10 and all of the second leaf; the second
            # work from 60 to 70 with the inner one from 65 (and no leaf,
            # which begins at 70: it is in the window with nothing of it).
            ((25000, 70000), {"main": (1, 45000 - 25000 - 10000, 45000), "work": (3, 15000 + 5000 + 5000, 35000),
                              "leaf": (3, 5000 + 5000, 10000), "worker": (1, 10000, 10000)}),
            ((101000, 200000), {}),
        ]
        for window, expected in cases:
            with self.subTest(window=window):
                functions, threads = window_figures(trace, *window)
                got = {f.function.name: (f.calls, f.self, f.hier) for f in functions.values()}
                self.assertEqual(got, expected)
        # The window on the command line, in milliseconds.
        rows = table_rows(self.ok("top", path, "--window", "0.025:0.07", "--by", "hier"),
                          "Functions of all threads by inclusive time")
        self.assertEqual([(r[-1], r[0], r[4]) for r in rows],
                         [("app!main", "1", "0.04"), ("app!work", "3", "0.04"), ("app!leaf", "3", "0.01"),
                          ("app!worker", "1", "0.01")])

    def test_one_thread_its_name_and_calls_begun_and_ended_apart(self):
        # The same calls as "B" and "E" pairs, the file a bare list.
        pairs = []
        for e in EVENTS:
            if e["ph"] != "X":
                pairs.append(e)
                continue
            pairs.append({"ph": "B", "tid": e["tid"], "ts": e["ts"], "name": e["name"], "args": e["args"]})
            pairs.append({"ph": "E", "tid": e["tid"], "ts": e["ts"] + e["dur"], "name": e["name"], "args": e["args"]})
        pairs.sort(key=lambda e: (e.get("ts", -1), e["ph"] == "B"))
        a = read_trace(str(self.trace(EVENTS, "x.json")))
        b = read_trace(str(self.trace(pairs, "be.json", whole=False)))
        self.assertEqual([[(c.begin, c.end, c.function.name, c.depth) for c in t.calls] for t in a.threads],
                         [[(c.begin, c.end, c.function.name, c.depth) for c in t.calls] for t in b.threads])
        out = self.ok("top", self.dir / "x.json", "--thread", "20")
        self.assertEqual(table_rows(out, "Threads:"), [["20", "0.03", "100.0", "2", "2"]])
        out = self.ok("top", self.dir / "x.json")
        self.assertIn(["10", "0.10", "76.9", "7", "4", "main"], table_rows(out, "Threads:"))

    def test_a_trace_that_is_not_whole_says_so(self):
        path = self.dir / "lost.json"
        path.write_text(json.dumps({"traceEvents": EVENTS, "otherData": {
            "trace_min_ns": "1000", "thread 10": "7 events kept, 3 written over by later ones, 0 not kept",
            "thread 20": "2 events kept, 0 written over by later ones, 0 not kept"}}), encoding="utf-8")
        out = self.ok("top", path)
        self.assertIn("Note: calls shorter than 1000 ns are no events", out)
        self.assertIn("Note: thread 10's trace is not whole: 7 events kept, 3 written over by later ones, "
                      "0 not kept.", out)
        self.assertNotIn("thread 20's trace is not whole", out)


class BadTraces(Scratch):
    def test_one_error_line_naming_the_file(self):
        overlap = [x(1, "a", 0, 10), x(1, "b", 5, 10)]
        cases = [
            (b'{"traceEvents": [{"ph": "X", "ts": 1,}]}', "not JSON"),
            (b"{\n\"traceEvents\": [\n{\"ph\": \"X\"", ":3: not JSON"),
            (json.dumps({"traceEvents": overlap}).encode(), "the calls do not nest"),
            (json.dumps({"traceEvents": [x(1, "a", 0, -1)]}).encode(), "negative duration"),
            (json.dumps({"traceEvents": [x(1, "a", "0", 1)]}).encode(), "is not a number"),
            (json.dumps({"traceEvents": [{"ph": "E", "tid": 1, "ts": 3}]}).encode(), "that none began"),
            (json.dumps({"traceEvents": [{"ph": "B", "tid": 1, "ts": 3, "name": "a"}]}).encode(), "never ended"),
            (json.dumps({"events": []}).encode(), "not a trace"),
            (b'{"traceEvents": [{"ph": "X", "name": "\xff"}]}', "not UTF-8"),
        ]
        for data, message in cases:
            with self.subTest(message=message):
                path = self.dir / "bad.json"
                path.write_bytes(data)
                err = self.fails("top", path)
                self.assertIn(str(path), err)
                self.assertIn(message, err)

    def test_options_that_do_not_apply(self):
        trace = self.trace(EVENTS)
        report = self.dir / "report.txt"
        report.write_bytes(Path(__file__).resolve().parent.joinpath("fixtures", "before.txt").read_bytes())
        self.assertIn("--window needs a trace", self.fails("top", report, "--window", "1:2"))
        for window, message in (("5:1", "ends before it begins"), ("x:1", "is not a number"), ("12", "FROM:TO")):
            with self.subTest(window=window):
                self.assertIn(message, self.fails("top", trace, "--window", window))
        self.assertIn("no call in the trace for thread 30", self.fails("top", trace, "--thread", "30"))


_PROBE = []


def probe_trace():
    """report_probe's files, run once with every call in the trace."""
    if _PROBE:
        return _PROBE[0]
    work = Path(OPTIONS.work)
    work.mkdir(parents=True, exist_ok=True)
    out = work / "trace-run"
    shutil.rmtree(out, ignore_errors=True)
    with open(work / "trace-run.log", "w") as log:
        status = subprocess.run([str(Path(OPTIONS.wine_run).resolve()), str(Path(OPTIONS.probe).resolve()),
                                 "trace-run"], cwd=work, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, timeout=240,
                                env=dict(os.environ, tupo_options="tree=on:trace=on:trace_min_ns=0")).returncode
    if status != 0:
        raise AssertionError(f"report_probe failed ({status}): {(work / 'trace-run.log').read_text(errors='replace')}")
    _PROBE.append(out)
    return out


def callee_calls(trace, tid):
    """Per function address, the calls its calls made: each event's begin
    and end are written to a nanosecond, so an exclusive time taken from
    the trace is within a nanosecond for the call itself and one for each
    of its callees' calls."""
    counts = {}
    for t in trace.threads:
        if t.tid == tid:
            for c in t.calls:
                if c.parent >= 0:
                    key = int(t.calls[c.parent].function.address, 16)
                    counts[key] = counts.get(key, 0) + 1
    return counts


class DllTrace(unittest.TestCase):
    """The trace tupo.dll wrote, every call kept, against the report of the
    same capture: per thread and function the same calls, exclusive and
    inclusive time, to a nanosecond an event and the report's tick."""

    @classmethod
    def setUpClass(cls):
        cls.out = probe_trace()
        cls.trace = read_trace(str(cls.out / "trace.json"))
        cls.report = read_report(str(cls.out / "cap-everything-utf8.txt"))
        cls.us_per_tick = cls.report.header.us_per_tick

    def close_enough(self, ns, ticks, calls):
        return abs(ns / 1000.0 - ticks * self.us_per_tick) <= 0.001 * calls + self.us_per_tick + 1e-8 * ns

    def test_every_function_of_every_thread_has_the_reports_figures(self):
        self.assertEqual(self.trace.process, "report_probe.exe")
        tabled = {t.thread_id: t for t in self.report.threads}
        self.assertEqual(len(self.trace.threads), 3, "the main thread, the worker and the flat thread")
        for thread in self.trace.threads:
            functions, _ = window_figures(self.trace, None, None, thread.tid)
            by_address = {int(f.function.address, 16): f for f in functions.values()}
            callees = callee_calls(self.trace, thread.tid)
            if thread.tid not in tabled:
                continue  # the flat thread: its time is checked below
            for row in tabled[thread.tid].functions:
                with self.subTest(thread=thread.tid, function=row.name.text):
                    f = by_address.pop(row.name.address)
                    self.assertEqual(f.function.name, row.name.text)
                    self.assertEqual(f.function.line, row.name.position.line)
                    self.assertEqual(f.calls, row.count)
                    self.assertTrue(self.close_enough(f.self, row.self_ticks, f.calls + callees.get(row.name.address, 0)),
                                    (f.self, row.self_ticks))
                    self.assertTrue(self.close_enough(f.hier, row.hier_ticks, f.calls), (f.hier, row.hier_ticks))
            self.assertEqual(by_address, {}, "functions the report does not have")
        # The thread without a table: the header's counted time less the
        # tables'.
        _, threads = window_figures(self.trace, None, None)
        counted = {t.tid: ns for t, ns, _, _ in threads}
        flat = [tid for tid in counted if tid not in tabled]
        self.assertEqual(len(flat), 1)
        rows = [r for t in self.report.threads for r in t.functions]
        untabled = (self.report.header.counted_ticks - sum(r.self_ticks for r in rows)) * self.us_per_tick
        # Each row's ticks and the total's are rounded down apart.
        self.assertLessEqual(abs(counted[flat[0]] / 1000.0 - untabled), (len(rows) + 1) * self.us_per_tick + 0.006)
        self.assertIn("Caf\u00e9", [f.name for f in self.trace.functions.values()], "UTF-8 names")


def install_speedscope(prefix):
    """The speedscope package, pinned, in prefix (installed when missing):
    the directory of its index.html."""
    package = prefix / "node_modules" / "speedscope"
    try:
        installed = json.loads((package / "package.json").read_text(encoding="utf-8"))["version"]
    except (OSError, ValueError, KeyError):
        installed = None
    if installed != SPEEDSCOPE_VERSION:
        npm = shutil.which("npm")
        if npm is None:
            raise AssertionError("npm is needed (tools/install-deps installs it)")
        prefix.mkdir(parents=True, exist_ok=True)
        done = subprocess.run([npm, "install", "--no-save", "--no-audit", "--no-fund", "--prefix", str(prefix),
                               f"speedscope@{SPEEDSCOPE_VERSION}"], capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise AssertionError(f"npm install speedscope@{SPEEDSCOPE_VERSION} failed: {done.stderr}")
    return package / "dist" / "release"


# speedscope's times: a number and its unit.
_UNITS = {"ns": 0.001, "\u00b5s": 1.0, "us": 1.0, "ms": 1000.0, "s": 1e6}
_TIME = re.compile(r"^([0-9.]+)(ns|\u00b5s|us|ms|s)\b")


def micros(text):
    """speedscope's time text in microseconds, and the half of its last
    digit (what the text may be off by)."""
    m = _TIME.match(text)
    if m is None:
        raise AssertionError(f"not a time: {text!r}")
    digits, unit = m.groups()
    decimals = len(digits.split(".")[1]) if "." in digits else 0
    return float(digits) * _UNITS[unit], 0.5 * 10 ** -decimals * _UNITS[unit]


class Speedscope(unittest.TestCase):
    """speedscope's sandwich view of each thread of the probe's trace: every
    function with the report's inclusive (Total) and exclusive (Self)
    time, to what speedscope shows of them."""

    @classmethod
    def setUpClass(cls):
        from browser import Browser
        cls.out = probe_trace()
        cls.report = read_report(str(cls.out / "cap-everything-utf8.txt"))
        cls.trace = read_trace(str(cls.out / "trace.json"))
        release = install_speedscope(Path(OPTIONS.work) / "npm")
        # speedscope's own way of opening a file from the command line: a
        # script that hands it over, named in the page's address.
        data = (cls.out / "trace.json").read_bytes()
        script = Path(OPTIONS.work) / "speedscope-load.js"
        script.write_text(f"speedscope.loadFileFromBase64({json.dumps('trace.json')}, "
                          f"{json.dumps(base64.b64encode(data).decode('ascii'))})", encoding="utf-8")
        cls.browser = Browser()
        cls.d = cls.browser.driver
        cls.d.get((release / "index.html").as_uri() + f"#localProfilePath={script}")

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def wait_for(self, condition, what, seconds=20):
        end = time.time() + seconds
        while time.time() < end:
            value = condition()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"speedscope: no {what} after {seconds} s: {self.body_text()[:500]}")

    def body_text(self):
        return self.d.find_element("tag name", "body").text

    def sandwich(self):
        """The profile speedscope shows (pid, tid) and its sandwich rows:
        name -> (total text, self text)."""
        text = self.body_text()
        title = re.search(r"\(pid (\d+)\), [^\n]*\(tid (\d+)\) \((\d+)/(\d+)\)", text)
        lines = text.splitlines()
        start = lines.index("Total Self Symbol Name") + 1
        rows = {}
        for i in range(start, len(lines) - 2, 3):
            total, own, name = lines[i], lines[i + 1], lines[i + 2]
            rows[name] = (total, own)
        return int(title.group(2)), int(title.group(3)), int(title.group(4)), rows

    def test_its_figures_are_the_reports(self):
        body = self.d.find_element("tag name", "body")
        self.wait_for(lambda: "(tid " in self.body_text(), "profile")
        self.assertEqual(self.browser.console_errors(), [])
        body.send_keys("3")  # the sandwich view
        self.wait_for(lambda: "Total Self Symbol Name" in self.body_text(), "sandwich view")
        us_per_tick = self.report.header.us_per_tick
        tables = {t.thread_id: t for t in self.report.threads}
        seen = set()
        profiles = None
        while True:
            tid, number, profiles, rows = self.sandwich()
            seen.add(tid)
            if tid in tables:
                # speedscope names a frame by the event's name and its
                # arguments as JSON.
                by_address = {}
                for name, figures in rows.items():
                    args = json.loads(name[name.index(" {") + 1:])
                    by_address[int(args["address"], 16)] = (name[:name.index(" {")], figures)
                callees = callee_calls(self.trace, tid)
                for row in tables[tid].functions:
                    with self.subTest(thread=tid, function=row.name.text):
                        name, (total, own) = by_address.pop(row.name.address)
                        self.assertEqual(name, row.name.text)
                        for text, ticks, calls in ((total, row.hier_ticks, row.count),
                                                   (own, row.self_ticks, row.count + callees.get(row.name.address, 0))):
                            shown, slack = micros(text)
                            self.assertLessEqual(abs(shown - ticks * us_per_tick),
                                                 slack + 0.001 * calls + us_per_tick, (text, ticks))
                self.assertEqual(by_address, {}, "frames the report does not have")
            if number == profiles:
                break
            body.send_keys("n")  # the next thread
            self.wait_for(lambda: f"({number + 1}/{profiles})" in self.body_text(), "next profile")
        self.assertEqual(profiles, 3)
        self.assertTrue(set(tables) <= seen)
        self.assertEqual(self.browser.console_errors(), [])


class Timeline(unittest.TestCase):
    """The page's timeline of the probe's trace, in headless Chromium."""

    @classmethod
    def setUpClass(cls):
        from browser import Browser
        cls.out = probe_trace()
        cls.page = Path(OPTIONS.work) / "timeline.html"
        status, _, err = run_tool("html", cls.out / "cap-everything-utf8.txt", "--trace", cls.out / "trace.json",
                                  "-o", cls.page)
        if status != 0:
            raise AssertionError(err)
        text = cls.page.read_text(encoding="utf-8")
        cls.data = json.loads(re.search(r'<script type="application/json" id="profile-data">(.*?)</script>',
                                        text, re.S).group(1))
        cls.browser = Browser(1400, 900)
        cls.d = cls.browser.driver
        cls.d.get(cls.page.as_uri() + "#v=timeline")

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def canvas(self):
        return self.d.find_element("css selector", "canvas.timeline-canvas")

    def shown(self):
        return tuple(float(v) for v in self.canvas().get_attribute("data-range").split(","))

    def point(self, thread, index):
        """Where call `index` of the page's thread `thread` is drawn, as an
        offset from the canvas's centre (what WebDriver moves to)."""
        trace = self.data["trace"]
        t = trace["threads"][thread]
        t0, t1 = self.shown()
        width = self.d.execute_script("return arguments[0].clientWidth", self.canvas())
        height = self.d.execute_script("return arguments[0].clientHeight", self.canvas())
        y = 22  # the axis
        for lane in trace["threads"][:thread]:
            y += 18 + max(lane["depth_max"], 1) * 16 + 10
        y += 18 + (t["depth"][index] - 1) * 16 + 8
        begin, end = t["begin"][index], t["begin"][index] + t["dur"][index]
        x = (max(begin, t0) + min(end, t1)) / 2
        return int((x - t0) / (t1 - t0) * width - width / 2), int(y - height / 2)

    def call(self, name, thread):
        funcs = self.data["trace"]["funcs"]
        t = self.data["trace"]["threads"][thread]
        strings = self.data["strings"]
        return next(i for i, f in enumerate(t["func"]) if strings[funcs["name"][f]] == name)

    def main_thread(self):
        """The lane of the probe's main thread, the one that runs Root:
        thread ids, and so the lanes' order, come in any order (another
        thread runs a Spin of its own)."""
        funcs = self.data["trace"]["funcs"]
        strings = self.data["strings"]
        return next(k for k, t in enumerate(self.data["trace"]["threads"])
                    if any(strings[funcs["name"][f]] == "Root" for f in t["func"]))

    def test_threads_calls_zoom_and_pan(self):
        from selenium.webdriver.common.action_chains import ActionChains
        self.assertEqual(self.browser.console_errors(), [])
        trace = self.data["trace"]
        self.assertEqual(len(trace["threads"]), 3)
        span = trace["span"]
        self.assertEqual(self.shown(), (0.0, span))
        # The whole canvas in the window, so that WebDriver's offsets are
        # from its centre.
        self.d.execute_script("document.getElementById('timeline').scrollIntoView()")
        self.assertGreater(int(self.canvas().get_attribute("data-drawn")), 3)

        # Hovering the main thread's Spin shows its figures, the report's.
        main = self.main_thread()
        spin = self.call("Spin", main)
        ActionChains(self.d).move_to_element_with_offset(self.canvas(), *self.point(main, spin)).perform()
        tip = self.d.find_element("css selector", ".timeline-tip")
        self.assertIn("report_probe!Spin", tip.text)
        self.assertIn("shapes.cpp@", tip.text)
        d = trace["threads"][main]["dur"][spin]
        self.assertIn(f"lasts {d / 1000:.3f} ms", tip.text)

        # The buttons zoom around the middle; a double click zooms into a call.
        self.d.find_element("css selector", "button.timeline-in").click()
        a, b = self.shown()
        self.assertAlmostEqual(b - a, span / 2, delta=0.002)
        self.d.find_element("css selector", "button.timeline-reset").click()
        self.assertEqual(self.shown(), (0.0, span))
        root = self.call("Root", main)
        ActionChains(self.d).move_to_element_with_offset(self.canvas(), *self.point(main, root)).double_click().perform()
        begin = trace["threads"][main]["begin"][root]
        a, b = self.shown()
        self.assertAlmostEqual(a, begin, delta=0.002)
        self.assertAlmostEqual(b, begin + trace["threads"][main]["dur"][root], delta=0.002)

        # Ctrl and the wheel zoom around the pointer; a drag pans, the range
        # kept.
        self.d.find_element("css selector", "button.timeline-reset").click()
        self.d.execute_script("""
            const c = arguments[0], r = c.getBoundingClientRect();
            c.dispatchEvent(new WheelEvent('wheel', {deltaY: -300, ctrlKey: true, clientX: r.left + r.width / 4,
                                                     clientY: r.top + 60, bubbles: true, cancelable: true}));""",
                              self.canvas())
        a, b = self.shown()
        self.assertLess(b - a, span * 0.8)
        # The pointer's moment stays under it: a quarter of the way in.
        self.assertAlmostEqual(a + (b - a) / 4, span / 4, delta=span * 0.01)
        width = self.d.execute_script("return arguments[0].clientWidth", self.canvas())
        ActionChains(self.d).move_to_element_with_offset(self.canvas(), 0, -100).click_and_hold() \
            .move_by_offset(-width // 10, 0).release().perform()
        c, e = self.shown()
        self.assertAlmostEqual(e - c, b - a, delta=0.002)
        self.assertGreater(c, a)

        # A click selects a call; its row in the tables is one link away.
        self.d.find_element("css selector", "button.timeline-reset").click()
        ActionChains(self.d).move_to_element_with_offset(self.canvas(), *self.point(main, spin)).click().perform()
        link = self.d.find_element("css selector", ".timeline-details a")
        row = trace["row"][trace["threads"][main]["func"][spin]]
        self.assertEqual(link.get_attribute("href").split("#")[1], f"v=all&f={row}")
        self.assertEqual(self.data["strings"][self.data["cap"]["funcs"]["name"][row]], "Spin")
        self.assertEqual(self.browser.console_errors(), [])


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
