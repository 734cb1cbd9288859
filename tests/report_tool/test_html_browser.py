"""tupo-report's HTML page in headless Chromium, driven through WebDriver:
it loads with no console error and fetches nothing, shows the right rows,
sorts on a heading click, follows caller and callee links, filters by name,
switches to a thread and to the polling tables, and a page of a
100,000-row report opens in under two seconds.

    test_html_browser.py --work DIR
"""

import argparse
import sys
import time
import unittest
from pathlib import Path

from browser import Browser
from support import FIXTURES, run_tool

OPTIONS = None
LOAD_LIMIT_S = 2.0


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
        self.d.find_element("css selector", "nav button[data-view='t200']").click()
        self.wait(lambda: self.column("Function") == ["worker", "leaf"], "thread 200's table")
        self.assertEqual(self.column("Calls"), ["1", "5"])
        self.d.find_element("css selector", "nav button[data-view='poll']").click()
        self.wait(lambda: self.column("Function", "#poll-functions"), "polling functions")
        self.assertEqual(self.column("Function", "#poll-functions"), ["app!Render", "app!Update", "00007FF800000100"])
        self.assertEqual(self.column("Hits", "#poll-functions"), ["40", "5", "2"])
        self.assertEqual(self.column("Source line", "#poll-lines")[0], r"app!C:\src\draw.cpp:88")
        self.assertEqual(self.browser.console_errors(), [])

    def test_a_page_of_100000_rows_opens_in_under_two_seconds(self):
        report = self.work / "big.txt"
        page = self.work / "big.html"
        big_report(report, 100000)
        started = time.monotonic()
        status, _, err = run_tool("html", report, "-o", page)
        written = time.monotonic() - started
        self.assertEqual(status, 0, err)
        took = min(self.open(page) for _ in range(2))
        in_page = self.d.execute_script("return window.tupoReadyAt") / 1000
        print(f"\n100,000-row page: {page.stat().st_size / 1e6:.1f} MB, written in {written:.2f} s, "
              f"opened in {took:.2f} s (ready {in_page:.2f} s after navigation start)", file=sys.stderr)
        self.assertLess(took, LOAD_LIMIT_S)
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


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
