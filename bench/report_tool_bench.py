"""tupo-report's reader: what `top` and the parse of `html` cost beside a
plain read and split of the same file, and `html` on the large report as a
whole command; and, where headless Chromium is installed, how long the page
takes to show a selected function. Not a test: it prints figures measured
side by side in one run.

    report_tool_bench.py WORK_DIR [--baseline GIT_REVISION] [--repeat N]

The reports are generated: a C++ program of 5,000 and 20,000 functions,
four threads, the DLL's default layout (tests/report_tool/generate.py), and
a report of 100,000 rows of one thread with a call site each (the page
test's). `top` should take at most 3 times the plain read and split, each
the best of several, measured side by side. With --baseline, the tool as it
was at that revision is measured beside the current one, in the same run
and on the same files.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "report_tool"))

import generate  # noqa: E402

# Runs in a child process with one version of the package on its path:
# times of a read and split, of read_report, and of top, best of N.
_CHILD = r"""
import gc, json, sys, time
# As the command runs: without the collector (cli.main turns it off).
gc.disable()
sys.path.insert(0, sys.argv[1])
from tupo_report.parse import read_report
from tupo_report import top
path, repeat = sys.argv[2], int(sys.argv[3])

def split():
    # The plain way to read a report: as text in its own code page, split
    # into lines.
    with open(path, encoding="cp1252", errors="replace") as f:
        return f.read().split("\n")

def split_bytes():
    with open(path, "rb") as f:
        return f.read().split(b"\n")

def best(fn):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)

def top_run():
    r = read_report(path)
    return top.run(r, 20, "self", None) if top.run.__code__.co_argcount >= 4 else top.run(r)

out = {}
# Interleaved, so that a busy moment of the machine touches all alike.
for _ in range(2):
    out["split"] = min(out.get("split", 1e9), best(split))
    out["bytes"] = min(out.get("bytes", 1e9), best(split_bytes))
    out["parse"] = min(out.get("parse", 1e9), best(lambda: read_report(path)))
    out["top"] = min(out.get("top", 1e9), best(top_run))
print(json.dumps(out))
"""


def rows_report(path, functions):
    """A call-attributed report with the default options, one thread, one
    row per function and one call site under each (as the page test's)."""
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


def tools_at(revision, into):
    """tools/ as it was at a git revision."""
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", revision, "tools"],
                             capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", str(into)], input=archive, check=True)
    return into / "tools"


def measure(tools, report, repeat):
    done = subprocess.run([sys.executable, "-c", _CHILD, str(tools), str(report), str(repeat)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def html_command(tools, report, out):
    started = time.perf_counter()
    subprocess.run([sys.executable, str(tools / "tupo-report"), "html", str(report), "-o", str(out)],
                   check=True, capture_output=True)
    return time.perf_counter() - started


def page_selections(tools, report, tree, work):
    """Milliseconds from a selection to the next drawn frame, for the
    functions with the most callers and callees, on the page."""
    try:
        from browser import Browser
    except ImportError:
        return None
    page = work / "select.html"
    args = [sys.executable, str(tools / "tupo-report"), "html", str(report), "-o", str(page)]
    if tree is not None:
        args[4:4] = ["--tree", str(tree)]
    if subprocess.run(args, capture_output=True).returncode != 0:
        # A version without --tree: the page of the report alone.
        args = [sys.executable, str(tools / "tupo-report"), "html", str(report), "-o", str(page)]
        if subprocess.run(args, capture_output=True).returncode != 0:
            return None
    try:
        b = Browser(1400, 900)
    except Exception as e:  # no browser here: leave that part out
        print(f"(page selections left out: {e})")
        return None
    results = {}
    with b:
        b.driver.get(page.resolve().as_uri())
        for _ in range(400):
            if b.driver.execute_script("return document.body.dataset.ready === '1'"):
                break
            time.sleep(0.05)
        # The functions with the most callers and callees in one thread's
        # table (the merged view shows them with those of every thread).
        picks = b.driver.execute_script("""
            const d = JSON.parse(document.getElementById('profile-data').textContent);
            const all = d.cap.views[0];
            const callers = new Map(), callees = new Map();
            if (Array.isArray(all.rows)) {
              // The page before its payload had named fields.
              const view = d.cap.views.find((v) => v.rows && v.rows.length && v.rows[0][5]);
              for (const row of view.rows) {
                callers.set(row[0], row[5].length);
                for (const g of row[5]) if (g[0] >= 0) callees.set(g[0], (callees.get(g[0]) || 0) + 1);
              }
              const most = (m) => Array.from(m.entries()).sort((a, b) => b[1] - a[1])[0];
              return {callers: most(callers), callees: most(callees), any: [all.rows[all.rows.length >> 1][0], 0]};
            }
            const view = d.cap.views.find((v) => v.rows && v.rows.callers);
            const r = view.rows, c = r.callers;
            r.func.forEach((fi, i) => {
              callers.set(fi, c.start[i + 1] - c.start[i]);
              for (let j = c.start[i]; j < c.start[i + 1]; j++)
                if (c.func[j] >= 0) callees.set(c.func[j], (callees.get(c.func[j]) || 0) + 1);
            });
            const most = (m) => Array.from(m.entries()).sort((a, b) => b[1] - a[1])[0];
            return {callers: most(callers), callees: most(callees), any: [all.rows.func[all.rows.func.length >> 1], 0]};""")
        for what, (fi, n) in picks.items():
            times = []
            for _ in range(3):
                b.driver.execute_script("location.hash = '#v=all';")
                time.sleep(0.2)
                ms = b.driver.execute_async_script("""
                    const done = arguments[arguments.length - 1], fi = arguments[0];
                    const t0 = performance.now();
                    window.addEventListener('hashchange', function once() {
                      window.removeEventListener('hashchange', once);
                      requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
                    });
                    location.hash = '#v=all&f=' + fi;""", fi)
                times.append(ms)
            results[what] = (n, min(times))
    return results


def main():
    p = argparse.ArgumentParser()
    p.add_argument("work")
    p.add_argument("--baseline", help="a git revision of the tool to measure beside the current one")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--no-page", action="store_true", help="leave out the page in the browser")
    a = p.parse_args()
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    sizes = [("5,000 functions", 5000, 1), ("20,000 functions", 20000, 2)]
    reports = []
    for label, functions, seed in sizes:
        prefix = work / f"generated-{functions}"
        generate.generate(str(prefix), functions, seed=seed)
        reports.append((label, Path(f"{prefix}.txt"), Path(f"{prefix}-tree.txt")))
    rows = work / "rows-100000.txt"
    rows_report(rows, 100000)

    versions = [("now", ROOT / "tools")]
    scratch = None
    if a.baseline:
        scratch = tempfile.TemporaryDirectory(prefix="tupo-report-baseline-")
        versions.insert(0, (a.baseline, tools_at(a.baseline, Path(scratch.name))))

    print("tupo-report reader: times are the best of several runs; ratios are to a plain read and "
          "split of the same file (read as text in its code page, split into lines), measured in the "
          "same process; bytes is a read and split of the file's bytes, for comparison")
    for label, report, _ in reports + [("100,000 rows of one thread", rows, None)]:
        size = report.stat().st_size / 1e6
        print(f"\n{label}, {size:.1f} MB ({report.name}):")
        print(f"  {'version':<12} {'bytes':>7} {'read+split':>10} {'parse':>8} {'top':>8} {'parse/split':>12} "
              f"{'top/split':>10}")
        for name, tools in versions:
            m = measure(tools, report, a.repeat)
            ratio = m["top"] / m["split"]
            print(f"  {name:<12} {m['bytes']:6.3f}s {m['split']:9.3f}s {m['parse']:7.3f}s {m['top']:7.3f}s "
                  f"{m['parse'] / m['split']:11.1f}x {ratio:9.1f}x" +
                  ("" if name != "now" else "  (within 3x)" if ratio <= 3.0 else "  (MORE THAN 3x)"))
    label, report, _ = reports[-1]
    print(f"\nhtml as a whole command on the {label} report ({report.stat().st_size / 1e6:.1f} MB):")
    for name, tools in versions:
        seconds = min(html_command(tools, report, work / f"page-{os.getpid()}.html") for _ in range(2))
        print(f"  {name:<12} {seconds:6.2f} s")

    for name, tools in ([] if a.no_page else versions[-1:]):
        for label, report, tree in reports:
            picks = page_selections(tools, report, tree, work)
            if picks is None:
                continue
            print(f"\nPage, {label} (with its call tree): time from a selection to the next frame")
            for what, (n, ms) in picks.items():
                which = {"callers": f"the function with the most callers ({n} in one thread)",
                         "callees": f"the function with the most callees ({n} in one thread)",
                         "any": "a function from the middle of the table"}[what]
                print(f"  {which}: {ms:.0f} ms")
    if scratch is not None:
        scratch.cleanup()


if __name__ == "__main__":
    main()
