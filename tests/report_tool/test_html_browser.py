"""tupo-report's HTML page in headless Chromium, driven through WebDriver:
it loads with no console error and fetches nothing, shows the right rows,
sorts on a heading click, follows caller and callee links (with the time of
each arc, estimated or from a call tree), filters by name, switches to a
thread and to the polling tables; long C++ names fit their cells at 1000
and 1400 px and read apart; a list of 5,000 callees draws as it scrolls;
the flame graph; and a page of a 100,000-row report opens with under two
seconds of work in the page.

    test_html_browser.py --work DIR
"""

import argparse
import re
import sys
import time
import unittest
from pathlib import Path

from browser import Browser
from selenium.webdriver.support.ui import Select
from support import FIXTURES, run_tool

OPTIONS = None
LOAD_LIMIT_S = 2.0
MAIN_TABLE = "#main .layout > .pane table.grid"   # not the lists of the details pane


def big_report(path, functions):
    """A call-attributed report with the default options, one thread, one
    row per function and one call site under each."""
    lines = ["Call-attributed profiling summary", "Tue Mar 03 09:05:07 2026", "WinNT 6.2", "",
             "gMicroSecsPerTick\t1", f"Ticks (elapsed/counted)\t{functions * 2000}/{functions * 1000}",
             "Secs  (elapsed/counted)\t1/1", f"Total functions  {functions + 1}", f"Total calls      {functions * 3}",
             "", "module\t\tbase", "big\t\t0000000140000000", "",
             "-" * 79, "Profile for thread\t1", "Max stack depth\t2",
             "Count\tSelfTime\tSelfPercent\tHierTime\tHierPercent\tFunction\tModule\t"]
    for i in range(functions):
        self_ms = (i * 7919) % 1000
        lines.append(f"{i % 50 + 1:5d}\t{self_ms:8d}\t{self_ms / 10:11.1f}\t{self_ms:8d}\t{self_ms / 10:11.1f}\t"
                     f"f_{i:06d}\tbig!C:\\src\\gen{i // 1000}.cpp@{i % 1000 + 1}\t")
        lines.append(f"       \t          \t       \t          \t     \t\t{i % 50 + 1:5d}\t"
                     f"dispatch + {i % 4096:x}\tbig!C:\\src\\main.cpp@{i % 90 + 10}\t")
    lines += ["", "", "", "Profile report generated in 1 milliseconds."]
    Path(path).write_bytes(("\r\n".join(lines) + "\r\n").encode("cp1252"))


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(OPTIONS.work)
        cls.work.mkdir(parents=True, exist_ok=True)
        cls.page = cls.work / "fixture.html"
        status, _, err = run_tool("html", FIXTURES / "before.txt", FIXTURES / "polling.txt", "-o", cls.page)
        if status != 0:
            raise AssertionError(err)
        cls.browser = Browser()
        cls.d = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    # --- helpers -----------------------------------------------------------

    def open(self, page, fragment=""):
        self.browser.console_errors()  # drop what earlier pages logged
        started = time.monotonic()
        self.d.get(Path(page).resolve().as_uri() + fragment)
        self.wait(lambda: self.d.execute_script("return document.body.dataset.ready === '1'"), "page ready")
        return time.monotonic() - started

    def open_measured(self, page):
        """Opens the page from a blank one: (seconds on the clock, seconds of
        processor time of the page's main thread), as Chromium counts them."""
        self.d.get("about:blank")
        self.d.execute_cdp_cmd("Performance.enable", {})
        before = self.thread_time()
        took = self.open(page)
        after = self.thread_time()
        # A page may get a renderer of its own, whose count starts at 0.
        return took, after - before if after >= before else after

    def thread_time(self):
        metrics = self.d.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
        return next(m["value"] for m in metrics if m["name"] == "ThreadTime")

    def wait(self, condition, what, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = condition()
            if value:
                return value
            time.sleep(0.02)
        self.fail(f"timed out waiting for {what}")

    def column(self, title, pane="#main"):
        """The texts of one column of the rows drawn, top to bottom."""
        return self.d.execute_script("""
            const table = document.querySelector(arguments[0] + ' table.grid');
            if (!table) return null;  // not drawn yet
            const heads = Array.from(table.querySelectorAll('thead th')).map(th => th.textContent);
            const k = heads.indexOf(arguments[1]);
            if (k < 0) return null;
            return Array.from(table.querySelectorAll('tbody tr.row')).map(tr => tr.children[k].textContent);
        """, pane, title)

    def heading(self, title, pane="#main"):
        return self.d.execute_script("""
            return Array.from(document.querySelectorAll(arguments[0] + ' table.grid thead th'))
                .find(th => th.textContent === arguments[1]);""", pane, title)

    def click_row(self, name):
        row = self.d.execute_script("""
            return Array.from(document.querySelectorAll('#main table.grid tbody tr.row'))
                .find(tr => Array.from(tr.children).some(td => td.textContent === arguments[0]));""", name)
        self.assertIsNotNone(row, name)
        row.click()

    def list_rows(self, list_id):
        """The rows drawn in a list of the details pane (callers, callees)."""
        return self.d.execute_script("""
            return Array.from(document.querySelectorAll('#' + arguments[0] + ' tbody tr.row'))
                .map(tr => Array.from(tr.children).map(td => td.textContent));""", list_id)

    def list_heading(self, list_id):
        return self.d.execute_script("""
            return Array.from(document.querySelectorAll('#' + arguments[0] + ' thead th')).map(th => th.textContent);""",
                                     list_id)

    def details_name(self):
        return self.d.execute_script("const h = document.getElementById('detail-name'); return h && h.textContent;")

    def links(self, table_id):
        return self.d.execute_script(
            "return Array.from(document.querySelectorAll('#' + arguments[0] + ' a.fn')).map(a => a.textContent);",
            table_id)

    def selected(self):
        return self.d.execute_script("""
            const tr = document.querySelector('#main tbody tr.row.selected');
            if (!tr) return null;
            const box = tr.closest('.scroller').getBoundingClientRect(), r = tr.getBoundingClientRect();
            return {visible: r.top >= box.top && r.bottom <= box.bottom, text: tr.textContent};""")

    def type_filter(self, text, pane="#main"):
        box = self.d.find_element("css selector", pane + " input.filter")
        box.clear()
        if text:
            box.send_keys(text)
        else:
            # clear() sends no input event; an emptied box must still show all.
            self.d.execute_script("arguments[0].dispatchEvent(new Event('input'))", box)

    # --- tests -------------------------------------------------------------

    def test_loads_without_console_errors_or_fetches_and_shows_the_merged_table(self):
        self.open(self.page)
        self.assertEqual(self.browser.console_errors(), [])
        self.assertEqual(self.d.execute_script("return performance.getEntriesByType('resource').length"), 0)
        html = self.page.read_text(encoding="utf-8")
        for outside in ("<script src", "<link rel=\"stylesheet\"", "http://", "https://", "@import", "url("):
            self.assertNotIn(outside, html)
        self.assertEqual(self.column("Function"), ["leaf", "work", "worker", "main"])
        self.assertEqual(self.column("Calls"), ["15", "2", "1", "1"])
        self.assertEqual(self.column("Self ms"), ["70.00", "30.00", "20.00", "10.00"])
        self.assertEqual(self.column("Incl %"), ["46.7", "60.0", "20.0", "66.7"])
        # The running sum of Self % down the table, and the time per call
        # in microseconds.
        self.assertEqual(self.column("Cum %"), ["46.7", "66.7", "80.0", "86.7"])
        self.assertEqual(self.column("Self us/call"), ["4667", "15000", "20000", "10000"])
        self.assertEqual(self.column("Incl us/call"), ["4667", "45000", "30000", "100000"])
        self.heading("Calls").click()
        self.assertEqual(self.column("Function"), ["leaf", "work", "main", "worker"])
        self.assertEqual(self.column("Cum %"), ["46.7", "66.7", "73.3", "86.7"])
        facts = self.d.find_element("id", "facts").text
        self.assertIn("150.00 ms", facts)
        self.assertIn("Threads without a table: 20.00 ms, 13.3 %", self.d.find_element("id", "notes").text)

    def test_a_heading_click_sorts_and_a_second_one_reverses(self):
        self.open(self.page)
        cases = [("Calls", ["leaf", "work", "main", "worker"], "descending"),
                 ("Calls", ["main", "worker", "work", "leaf"], "ascending"),
                 ("Function", ["leaf", "main", "work", "worker"], "ascending"),
                 ("Incl ms", ["main", "work", "leaf", "worker"], "descending"),
                 ("Module", ["main", "work", "leaf", "worker"], "ascending")]
        for title, order, direction in cases:
            with self.subTest(title=title, direction=direction):
                self.heading(title).click()
                self.assertEqual(self.column("Function"), order)
                self.assertEqual(self.heading(title).get_attribute("aria-sort"), direction)

    def test_caller_and_callee_links_lead_to_the_function(self):
        self.open(self.page)
        self.click_row("leaf")
        self.wait(lambda: self.details_name() == "leaf", "details of leaf")
        # One entry per caller (work's two call sites together), with the
        # estimated time of the arc: leaf's inclusive time of each thread
        # shared by calls, and the share of leaf's inclusive time.
        self.assertEqual(self.list_rows("callers"), [["work", "10", "60.00"], ["worker", "5", "10.00"]])
        self.assertEqual(self.list_heading("callers"), ["Caller", "Calls", "Incl ms \u2248"])
        self.assertEqual(self.d.execute_script(
            "return Array.from(document.querySelectorAll('#callers tbody tr.row td.share')).map(td => td.title)"),
            ["85.7 % of leaf's inclusive time", "14.3 % of leaf's inclusive time"])
        self.assertIn("+10 C:\\src\\app.cpp:22 \u00d76; +2a C:\\src\\app.cpp:24 \u00d74",
                      self.d.execute_script("return document.querySelector('#callers tbody tr.row td').title"))
        self.assertEqual(self.links("callees"), [])
        worker = self.d.execute_script(
            "return Array.from(document.querySelectorAll('#callers a.fn')).find(a => a.textContent === 'worker')")
        worker.click()
        self.wait(lambda: self.details_name() == "worker", "details of worker")
        selected = self.selected()
        self.assertTrue(selected and "worker" in selected["text"] and selected["visible"], selected)
        self.assertEqual(self.links("callees"), ["leaf"])
        self.d.find_element("css selector", "#callees a.fn").click()
        self.wait(lambda: self.details_name() == "leaf", "back to leaf through the callee link")
        # The links are history entries: Back returns to worker.
        self.d.back()
        self.wait(lambda: self.details_name() == "worker", "worker again after Back")

    def test_a_link_to_a_function_the_filter_hides_clears_the_filter(self):
        self.open(self.page)
        self.click_row("work")
        self.wait(lambda: self.details_name() == "work", "details of work")
        self.type_filter("work")
        self.assertEqual(self.column("Function"), ["work", "worker"])
        self.d.find_element("css selector", "#callers a.fn").click()  # main
        self.wait(lambda: self.details_name() == "main", "details of main")
        self.assertEqual(self.d.find_element("css selector", "#main input.filter").get_attribute("value"), "")
        self.assertIn("main", self.selected()["text"])

    def test_the_filter_narrows_the_rows(self):
        self.open(self.page)
        cases = [("work", ["work", "worker"], "2 of 4 functions"),
                 ("LEAF", ["leaf"], "1 of 4 functions"),
                 ("app!m", ["main"], "1 of 4 functions"),
                 ("nothing like it", [], "0 of 4 functions"),
                 ("", ["leaf", "work", "worker", "main"], "4 functions")]
        for text, rows, count in cases:
            with self.subTest(filter=text):
                self.type_filter(text)
                self.assertEqual(self.column("Function"), rows)
                self.assertEqual(self.d.find_element("css selector", "#main .count").text, count)

    def test_thread_tabs_and_the_polling_tables(self):
        self.open(self.page)
        # The tabs say which thread runs main, and each thread's share.
        tabs = self.d.execute_script("return Array.from(document.querySelectorAll('nav button')).map(b => b.textContent)")
        self.assertEqual(tabs, ["All threads", "Thread 100 main 66.7 %", "Thread 200 20.0 %", "Polling"])
        self.d.find_element("css selector", "nav button[data-view='t200']").click()
        self.wait(lambda: self.column("Function") == ["worker", "leaf"], "thread 200's table")
        self.assertEqual(self.column("Calls"), ["1", "5"])
        self.d.find_element("css selector", "nav button[data-view='poll']").click()
        self.wait(lambda: self.column("Function", "#poll-functions"), "polling functions")
        self.assertEqual(self.column("Function", "#poll-functions"), ["app!Render", "app!Update", "00007FF800000100"])
        self.assertEqual(self.column("Hits", "#poll-functions"), ["40", "5", "2"])
        self.assertEqual(self.column("Source line", "#poll-lines")[0], r"app!C:\src\draw.cpp:88")
        self.assertEqual(self.browser.console_errors(), [])

    def test_a_page_of_100000_rows_opens_with_under_two_seconds_of_work(self):
        report = self.work / "big.txt"
        page = self.work / "big.html"
        big_report(report, 100000)
        started = time.monotonic()
        status, _, err = run_tool("html", report, "-o", page)
        written = time.monotonic() - started
        self.assertEqual(status, 0, err)
        # The page's own work, the processor time of the page's main thread,
        # is what it must keep under the limit: the time on the clock also
        # holds whatever else the machine runs, and is only printed.
        took, worked = min(self.open_measured(page) for _ in range(2))
        in_page = self.d.execute_script("return window.tupoReadyAt") / 1000
        print(f"\n100,000-row page: {page.stat().st_size / 1e6:.1f} MB, written in {written:.2f} s, "
              f"opened in {took:.2f} s (ready {in_page:.2f} s after navigation start), "
              f"{worked:.2f} s of processor time in the page", file=sys.stderr)
        self.assertLess(worked, LOAD_LIMIT_S)
        self.assertEqual(self.browser.console_errors(), [])
        self.assertEqual(self.d.find_element("css selector", "#main .count").text, "100000 functions")
        drawn = self.d.execute_script("return document.querySelectorAll('#main tbody tr.row').length")
        self.assertLess(drawn, 200)
        # Sorted by self time: 999 ms first; the last row is drawn when the
        # table is scrolled to its end.
        self.assertEqual(self.column("Self ms")[0], "999")
        self.d.execute_script("const s = document.querySelector('#main .scroller'); s.scrollTop = s.scrollHeight;")
        self.wait(lambda: self.column("Self ms")[-1:] == ["0"], "the last rows after scrolling")
        started = time.monotonic()
        self.heading("Function").click()
        sorted_in = time.monotonic() - started
        print(f"100,000-row page: sorted by name in {sorted_in:.2f} s", file=sys.stderr)
        self.d.execute_script("document.querySelector('#main .scroller').scrollTop = 0;")
        self.wait(lambda: self.column("Function")[:2] == ["f_000000", "f_000001"], "sorted by name")
        self.type_filter("f_09999")
        self.wait(lambda: self.column("Function") == [f"f_09999{i}" for i in range(10)], "filtered rows")


class WithTree(unittest.TestCase):
    """fixtures/paths.txt with its call tree: the flame graph, and the
    exact time of every arc in the callers and callees lists."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(OPTIONS.work)
        cls.work.mkdir(parents=True, exist_ok=True)
        cls.page = cls.work / "paths.html"
        status, _, err = run_tool("html", FIXTURES / "paths.txt", "--tree", FIXTURES / "paths-tree.txt",
                                  "-o", cls.page)
        if status != 0:
            raise AssertionError(err)
        cls.browser = Browser()
        cls.d = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def open(self, fragment):
        self.d.get("about:blank")
        self.d.get(self.page.resolve().as_uri() + fragment)
        wait(self, lambda: self.d.execute_script("return document.body.dataset.ready === '1'"), "ready")

    def boxes(self):
        """The flame graph's boxes: label -> [(left, width, top)], and the
        highlighted ones."""
        return self.d.execute_script("""
            const out = {};
            for (const b of document.querySelectorAll('#flame .box')) {
              const r = b.getBoundingClientRect();
              const name = b.textContent ? (b.textContent === 'all threads' || b.textContent.startsWith('thread ')
                                            ? b.textContent : 'app!' + b.textContent) : b.dataset.n;
              (out[name] = out[name] || []).push([r.left, r.width, r.top, b.classList.contains('match'),
                                                  b.classList.contains('ancestor')]);
            }
            return out;""")

    def click_box(self, label, which=0):
        self.d.execute_script("""
            const b = Array.from(document.querySelectorAll('#flame .box'))
                .filter(b => 'app!' + b.textContent === arguments[0])[arguments[1]];
            b.dispatchEvent(new MouseEvent('click', {bubbles: true}));""", label, which)

    def test_boxes_as_wide_as_their_inclusive_time(self):
        self.open("#v=flame")
        b = self.boxes()
        root = b["all threads"][0]
        width = root[1]

        def w(label, which=0):
            return b[label][which][1] + 1   # each box leaves a pixel between it and the next
        # 110.5 ms in all: main 100, worker 10.5; under main parse 30 and
        # render 69; under render leaf 60 and walk 4.
        for label, inclusive in (("app!main", 100), ("app!worker", 10.5), ("app!parse", 30), ("app!render", 69)):
            self.assertAlmostEqual(w(label) / (width + 1), inclusive / 110.5, delta=0.004, msg=label)
        leafs = sorted(x[1] + 1 for x in b["app!leaf"])
        self.assertEqual(len(leafs), 3)
        for got, inclusive in zip(leafs, (10, 20, 60)):
            self.assertAlmostEqual(got / (width + 1), inclusive / 110.5, delta=0.004)
        # Callees above their caller, the outermost at the bottom.
        self.assertLess(b["app!main"][0][2], root[2])
        self.assertLess(b["app!render"][0][2], b["app!main"][0][2])
        self.assertEqual(self.browser.console_errors(), [])

    def test_zoom_into_a_subtree_and_back(self):
        self.open("#v=flame")
        width = self.boxes()["all threads"][0][1]
        self.click_box("app!render")
        b = self.boxes()
        self.assertAlmostEqual(b["app!render"][0][1], width, delta=1.5)
        self.assertAlmostEqual((b["app!leaf"][0][1] + 1) / (width + 1), 60 / 69, delta=0.004)
        self.assertNotIn("app!parse", b)
        self.assertTrue(b["app!main"][0][4] and b["all threads"][0][4])   # ancestors, below
        self.assertIn("Zoomed into app!render: 69.00 ms", self.d.find_element("css selector", ".flame-status").text)
        self.click_box("app!main")            # an ancestor: back out to it
        b = self.boxes()
        self.assertAlmostEqual(b["app!main"][0][1], width, delta=1.5)
        self.assertIn("app!parse", b)
        self.d.find_element("css selector", ".flame-reset").click()
        self.assertAlmostEqual(self.boxes()["all threads"][0][1], width, delta=0.5)
        self.assertEqual(self.browser.console_errors(), [])

    def test_search_highlights_with_the_share(self):
        self.open("#v=flame")
        search = self.d.find_element("css selector", ".flame-search")
        search.send_keys("leaf")
        b = self.boxes()
        self.assertEqual([x[3] for x in b["app!leaf"]], [True, True, True])
        self.assertFalse(any(x[3] for x in b["app!main"]))
        self.assertIn("Matched: 90.00 ms, 81.4 % of what is shown.",
                      self.d.find_element("css selector", ".flame-status").text)
        # Nested matches count once: walk calls walk.
        search.clear()
        search.send_keys("walk")
        self.assertIn("Matched: 4.00 ms, 3.6 %", self.d.find_element("css selector", ".flame-status").text)
        self.assertEqual(self.browser.console_errors(), [])

    def test_hover_and_threads(self):
        self.open("#v=flame")
        box = self.d.execute_script("""
            return Array.from(document.querySelectorAll('#flame .box')).find(b => b.textContent === 'render');""")
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.d).move_to_element(box).perform()
        tip = self.d.find_element("id", "flame-tip")
        wait(self, lambda: tip.is_displayed(), "the tooltip")
        self.assertIn("Calls 1, self 5.00 ms, inclusive 69.00 ms", tip.text)
        Select(self.d.find_element("css selector", ".flame-threads")).select_by_visible_text("Thread 20")
        b = self.boxes()
        self.assertEqual(set(b), {"thread 20", "app!worker", "app!leaf"})
        self.assertEqual(self.browser.console_errors(), [])

    def test_no_share_above_100_percent(self):
        # The report's inclusive time of leaf in thread 20 a little below
        # what the tree gives its one arc: the arc's share shows 100.0 %.
        report = self.work / "over.txt"
        report.write_bytes((FIXTURES / "paths.txt").read_bytes().replace(
            b"    5\t     1000\t           200\t      10\t        9.1\t     1000\t      10\t        9.1\tleaf",
            b"    5\t     1000\t           200\t      10\t        9.1\t      990\t      10\t        9.0\tleaf"))
        page = self.work / "over.html"
        status, _, err = run_tool("html", report, "--tree", FIXTURES / "paths-tree.txt", "-o", page)
        self.assertEqual(status, 0, err)
        self.d.get("about:blank")
        self.d.get(page.resolve().as_uri() + "#v=t20&f=4")
        wait(self, lambda: self.d.execute_script("return !!document.querySelector('#callers tbody tr.row')"), "callers")
        self.assertEqual(self.d.execute_script(
            "return Array.from(document.querySelectorAll('#callers td.share')).map(td => td.title)"),
            ["100.0 % of leaf's inclusive time"])

    def test_exact_time_of_each_arc(self):
        self.open("#v=all&f=4")       # leaf
        wait(self, lambda: self.d.execute_script("return !!document.querySelector('#callers tbody tr.row')"),
             "the callers")
        rows = self.d.execute_script("""
            return Array.from(document.querySelectorAll('#callers tbody tr.row'))
                .map(tr => Array.from(tr.children).map(td => td.textContent));""")
        # Exact, from the tree (the estimate would share leaf's 80 ms of
        # thread 10 by calls: 66.67 to parse, 13.33 to render).
        self.assertEqual(rows, [["render", "2", "60.00"], ["parse", "10", "20.00"], ["worker", "5", "10.00"]])
        heads = self.d.execute_script(
            "return Array.from(document.querySelectorAll('#callers thead th')).map(th => th.textContent)")
        self.assertEqual(heads, ["Caller", "Calls", "Incl ms"])
        self.open("#v=t10&f=2")       # render, in thread 10: its callees
        wait(self, lambda: self.d.execute_script("return !!document.querySelector('#callees tbody tr.row')"),
             "the callees")
        rows = self.d.execute_script("""
            return Array.from(document.querySelectorAll('#callees tbody tr.row'))
                .map(tr => Array.from(tr.children).map(td => td.textContent));""")
        self.assertEqual(rows, [["leaf", "2", "60.00"], ["walk", "1", "4.00"]])
        self.assertEqual(self.browser.console_errors(), [])


class LongNames(unittest.TestCase):
    """Names of a generated C++ program (template arguments, parameter
    lists) at 1000 and 1400 px: each cell shows 24 characters or more, or
    the whole name, fits its cell, and distinct functions read apart."""

    @classmethod
    def setUpClass(cls):
        import generate
        cls.work = Path(OPTIONS.work)
        cls.work.mkdir(parents=True, exist_ok=True)
        prefix = cls.work / "long-names"
        generate.generate(str(prefix), 2000, threads=2, seed=7, ticks=True, full_names=True)
        cls.page = cls.work / "long-names.html"
        status, _, err = run_tool("html", f"{prefix}.txt", "--tree", f"{prefix}-tree.txt", "-o", cls.page)
        if status != 0:
            raise AssertionError(err)
        cls.browser = Browser()
        cls.d = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def cells(self, table):
        """Each drawn name cell of a table: its text, its whole name, the
        row's key, and whether the text fits."""
        return self.d.execute_script("""
            return Array.from(document.querySelectorAll(arguments[0] + ' tbody tr.row td.name')).map(td => ({
              text: td.textContent, whole: td.title, key: td.parentElement.dataset.key,
              fits: td.scrollWidth <= td.clientWidth, visible: td.getBoundingClientRect().width > 0}));""", table)

    def check(self, cells, where):
        self.assertTrue(cells, where)
        seen = {}
        for c in cells:
            whole = c["whole"].split("  ")[0] if where == "main" else c["whole"].split("  (")[0]
            self.assertTrue(c["fits"], (where, c))
            self.assertTrue(len(c["text"]) >= 24 or c["text"] == whole, (where, c["text"], whole))
            other = seen.setdefault(c["text"], c["key"])
            self.assertEqual(other, c["key"], (where, c["text"]))

    def test_names_readable_at_1000_and_1400_px(self):
        for width in (1000, 1400):
            with self.subTest(width=width):
                self.d.set_window_size(width, 900)
                self.d.get("about:blank")
                self.d.get(self.page.resolve().as_uri() + "#v=all")
                wait(self, lambda: self.d.execute_script("return document.body.dataset.ready === '1'"), "ready")
                self.check(self.cells(MAIN_TABLE), "main")
                # Sorted by name, the names most alike stand together.
                heading = self.d.execute_script("""
                    return Array.from(document.querySelectorAll(arguments[0] + ' thead th'))
                        .find(th => th.textContent === 'Function');""", MAIN_TABLE)
                heading.click()
                self.check(self.cells(MAIN_TABLE), "main")
                first = self.d.execute_script(
                    "return document.querySelector(arguments[0] + ' tbody tr.row').dataset.key", MAIN_TABLE)
                self.d.execute_script(f"location.hash = '#v=all&f={first}'")
                wait(self, lambda: self.d.execute_script("return !!document.querySelector('#callees tbody tr.row')"),
                     "the callees")
                self.check(self.cells("#callees"), "callees")
                # The window grows: the lists are made again for the pane.
                self.d.set_window_size(width + 300, 900)
                wait(self, lambda: all(c["fits"] for c in self.cells("#callees")), "the lists made again")
                self.check(self.cells("#callees"), "callees")
                self.assertEqual(self.browser.console_errors(), [])


class ReadingRules(unittest.TestCase):
    """The page as a person reads it, at 1000, 1400 and 1920 px, on a
    generated C++ program (long names, two threads, a mutual recursion 83
    calls deep): no number is cut; every name shown keeps the function's
    own name whole, and distinct functions read apart; a click on a row
    brings its details into view; the flame graph opens on its roots and
    widest boxes; a recursive call says that its time is in the outer
    call's, and no share is above 100 %. Screenshots of each width go to
    the work directory."""

    WIDTHS = (1000, 1400, 1920)

    @classmethod
    def setUpClass(cls):
        import generate
        cls.work = Path(OPTIONS.work)
        cls.work.mkdir(parents=True, exist_ok=True)
        prefix = cls.work / "rules"
        funcs, _, _ = generate.generate(str(prefix), 300, threads=2, seed=11, ticks=True, full_names=True, tower=83)
        cls.page = cls.work / "rules.html"
        status, _, err = run_tool("html", f"{prefix}.txt", f"{prefix}-poll.txt", "--tree", f"{prefix}-tree.txt",
                                  "-o", cls.page)
        if status != 0:
            raise AssertionError(err)
        import json
        import re
        data = json.loads(re.search(r'id="profile-data">(.*?)</script>', cls.page.read_text(encoding="utf-8"),
                                    re.S).group(1))
        cls.strings = data["strings"]
        cls.names = [cls.strings[s] for s in data["cap"]["funcs"]["name"]]
        # The recursion's deeper function: called from the thread's root and,
        # from inside the recursion, by the other one.
        cls.tower = cls.names.index(funcs[-1].name)
        cls.other = funcs[-2].name
        cls.browser = Browser()
        cls.d = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def open(self, fragment):
        self.d.get("about:blank")
        self.d.get(self.page.resolve().as_uri() + fragment)
        wait(self, lambda: self.d.execute_script("return document.body.dataset.ready === '1'"), "ready")

    def cells(self, scope):
        """The drawn cells of a table: text, whether it is cut, its kind,
        the row's key and the name's tooltip."""
        return self.d.execute_script("""
            return Array.from(document.querySelectorAll(arguments[0] + ' tbody tr.row')).map(tr =>
              Array.from(tr.children).map(td => ({text: td.textContent, cut: td.scrollWidth > td.clientWidth,
                name: td.classList.contains('name'), number: !td.classList.contains('text'),
                key: tr.dataset.key, title: td.title})));""", scope)

    def check_table(self, scope, where, named):
        """named(row's key, cell) -> the whole name the cell stands for."""
        rows = self.cells(scope)
        self.assertTrue(rows, where)
        shown = {}
        for row in rows:
            for c in row:
                if c["number"]:
                    self.assertFalse(c["cut"], (where, "a number cut", c))
                if c["name"]:
                    from tupo_report.names import own_name
                    self.assertFalse(c["cut"], (where, "a name cut", c))
                    whole = named(c["key"], c)
                    begin = whole.index("!") + 1 if "!" in whole and "!" not in whole[:1] else 0
                    own = own_name(whole, begin)
                    self.assertIn(own, c["text"], (where, whole))
                    self.assertEqual(shown.setdefault(c["text"], whole), whole, (where, "two names read alike"))
        return rows

    def test_the_rules_at_three_widths(self):
        for width in self.WIDTHS:
            with self.subTest(width=width):
                self.d.set_window_size(width, 1000)
                self.open("#v=all")
                self.check_table(MAIN_TABLE, f"main {width}", lambda key, c: self.names[int(key)])
                # A click on the recursion's function: its details come into
                # view, wherever the pane stands.
                self.d.execute_script("location.hash = '#v=all&f=' + arguments[0];", self.tower)
                wait(self, lambda: self.d.execute_script(
                    "return !!document.querySelector('#callers tbody tr.row')"), "the callers")
                top = self.d.execute_script("return document.getElementById('details').getBoundingClientRect().top")
                self.assertLess(top, self.d.execute_script("return window.innerHeight") - 80, f"details out of view at {width}")
                caller_names = lambda key, c: c["title"].split("  (")[0]
                callers = self.check_table("#callers", f"callers {width}", caller_names)
                self.check_table("#callees", f"callees {width}", lambda key, c: self.names[int(key)])
                # The caller from inside the recursion says where its time is.
                inner = [r for r in callers if caller_names(None, r[0]) == self.other]
                self.assertTrue(inner, callers)
                self.assertEqual(inner[0][2]["text"], "in outer call", inner)
                self.assertIn("inside the outer call's", inner[0][2]["title"])
                shares = self.d.execute_script("""
                    return Array.from(document.querySelectorAll('#details td.share, #main td.share'))
                        .map(td => td.title || td.textContent);""")
                for s in shares:
                    for value in re.findall(r"([\d.]+) %", s):
                        self.assertLessEqual(float(value), 100.0, s)
                # In the merged view a call site of two threads is one line.
                titles = self.d.execute_script(
                    "return Array.from(document.querySelectorAll('#callers tbody tr.row td.name')).map(td => td.title)")
                for title in titles:
                    sites = re.findall(r"(?:^|; )(\S+ [^;]*?) \u00d7\d+", title.split("  (", 1)[-1])
                    self.assertEqual(len(sites), len(set(sites)), title)
                self.d.save_screenshot(str(self.work / f"rules-page-{width}.png"))

                # The polling table's source lines keep their file and line.
                self.open("#v=poll")
                lines = self.cells("#poll-lines")
                self.assertTrue(lines)
                for row in lines:
                    place = next(c for c in row if c["name"])
                    self.assertFalse(place["cut"], place)
                    self.assertEqual(place["text"].rpartition("\\")[2], place["title"].rpartition("\\")[2], place)

                # The flame graph: its roots and its widest boxes in view.
                self.open("#v=flame")
                boxes = self.d.execute_script("""
                    const area = document.getElementById('flame-area').getBoundingClientRect();
                    return Array.from(document.querySelectorAll('#flame .box')).map(b => {
                      const r = b.getBoundingClientRect();
                      return {text: b.textContent, width: r.width, top: r.top, bottom: r.bottom,
                              inArea: r.top >= area.top - 0.5 && r.bottom <= area.bottom + 0.5,
                              inWindow: r.top >= 0 && r.bottom <= window.innerHeight}; });""")
                root = next(b for b in boxes if b["text"] == "all threads")
                wide = [b for b in boxes if b["width"] >= 0.2 * root["width"]]
                self.assertGreater(len(wide), 2, boxes[:5])
                for b in wide:
                    self.assertTrue(b["inArea"] and b["inWindow"], (width, b))
                self.d.save_screenshot(str(self.work / f"rules-flame-{width}.png"))
                self.assertEqual(self.browser.console_errors(), [])


class Lists(unittest.TestCase):
    """A function with 5,000 callees: its list draws as it scrolls."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(OPTIONS.work)
        cls.work.mkdir(parents=True, exist_ok=True)
        report = cls.work / "hub.txt"
        hub_report(report, 5000)
        cls.page = cls.work / "hub.html"
        status, _, err = run_tool("html", report, "-o", cls.page)
        if status != 0:
            raise AssertionError(err)
        cls.browser = Browser()
        cls.d = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def test_a_function_with_5000_callees(self):
        self.d.get(self.page.resolve().as_uri())
        wait(self, lambda: self.d.execute_script("return document.body.dataset.ready === '1'"), "ready")
        fi = self.d.execute_script("""
            const d = JSON.parse(document.getElementById('profile-data').textContent);
            return d.cap.funcs.name.findIndex(s => d.strings[s] === 'dispatch');""")
        took = self.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const t0 = performance.now();
            window.addEventListener('hashchange', function once() {
              window.removeEventListener('hashchange', once);
              requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
            });
            location.hash = '#v=all&f=' + arguments[0];""", fi)
        print(f"\nselecting a function with 5,000 callees: {took:.0f} ms to the next frame", file=sys.stderr)
        self.assertEqual(self.d.find_element("css selector", "#callees-box .count").text, "5000 callees")
        drawn = self.d.execute_script("return document.querySelectorAll('#callees tbody tr.row').length")
        self.assertLess(drawn, 60)
        first = self.d.execute_script("return document.querySelector('#callees tbody tr.row td').textContent")
        self.d.execute_script("const s = document.getElementById('callees'); s.scrollTop = s.scrollHeight;")
        wait(self, lambda: self.d.execute_script(
            "return document.querySelector('#callees tbody tr.row td').textContent") != first, "the list scrolled")
        last = self.d.execute_script("""
            const rows = document.querySelectorAll('#callees tbody tr.row');
            return Array.from(rows[rows.length - 1].children).map(td => td.textContent);""")
        # Sorted by the time of the arc, largest first: the last is f_00000.
        self.assertEqual(last[:2], ["f_00000", "1"])
        self.assertEqual(self.browser.console_errors(), [])


def hub_report(path, callees):
    """One thread: main calls dispatch, dispatch calls callees functions
    f_00000... (f_i once, i + 1 ms inclusive)."""
    total = sum(range(1, callees + 1)) + 10
    lines = ["Call-attributed profiling summary", "Tue Mar 03 09:05:07 2026", "WinNT 6.2", "",
             "gMicroSecsPerTick\t1", f"Ticks (elapsed/counted)\t{total * 2000}/{total * 1000}",
             "Secs  (elapsed/counted)\t1/1", f"Total functions  {callees + 2}", f"Total calls      {callees + 2}",
             "", "module\t\tbase", "hub\t\t0000000140000000", "",
             "-" * 79, "Profile for thread\t1", "Max stack depth\t3",
             "Count\tSelfTime\tSelfPercent\tHierTime\tHierPercent\tFunction\tModule\t"]
    blank = "       \t          \t       \t          \t     \t\t"
    lines.append(f"    1\t       5\t        0.1\t{total:8d}\t      100.0\tmain\thub!C:\\src\\main.cpp@1\t")
    lines.append(f"{blank}    1\t00007FF800001234\tkernel32!@\t")
    lines.append(f"    1\t       5\t        0.1\t{total - 5:8d}\t       99.9\tdispatch\thub!C:\\src\\main.cpp@10\t")
    lines.append(f"{blank}    1\tmain + 10\thub!C:\\src\\main.cpp@2\t")
    for i in range(callees):
        lines.append(f"    1\t{i + 1:8d}\t        0.1\t{i + 1:8d}\t        0.1\tf_{i:05d}\thub!C:\\src\\f.cpp@{i + 1}\t")
        lines.append(f"{blank}    1\tdispatch + {16 + i:x}\thub!C:\\src\\main.cpp@11\t")
    lines += ["", "", "", "Profile report generated in 1 milliseconds."]
    Path(path).write_bytes(("\r\n".join(lines) + "\r\n").encode("cp1252"))


def wait(test, condition, what, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    test.fail(f"timed out waiting for {what}")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
