"""What the tupo-report tests share: the tool, its package, and a runner."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"
TOOL = TOOLS / "tupo-report"
FIXTURES = Path(__file__).resolve().parent / "fixtures"

# The tests import the package itself from here on.
sys.path.insert(0, str(TOOLS))

# Option bits, as in include/tupo.h.
FMT_TIME = 0x00010000
FMT_TICKS = 0x00020000
FMT_PERCENT = 0x00040000
FMT_HIER = 0x00080000
FMT_RECURSIONS = 0x00100000
FMT_CALLERS = 0x00200000
FMT_ADDRESS = 0x00400000
FMT_MODULE = 0x00800000
FMT_HEADER = 0x01000000
FMT_MODULES = 0x02000000
FMT_DEPTH = 0x04000000


def run_tool(*args, cwd=None):
    """Runs tools/tupo-report; gives (status, stdout, stderr)."""
    done = subprocess.run([sys.executable, str(TOOL), *map(str, args)], capture_output=True,
                          text=True, encoding="utf-8", cwd=cwd, timeout=120,
                          env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    return done.returncode, done.stdout, done.stderr


def read_both_ways(path, encoding=None):
    """A report read the fast way and row by row, cell by cell, each as
    dump() gives it, or as the error it gives: (fast, slow)."""
    from tupo_report import parse
    from tupo_report.errors import ReportError
    out = []
    for fast in (True, False):
        parse.FAST = fast
        try:
            out.append(dump(parse.read_report(str(path), encoding)))
        except ReportError as e:
            out.append(("error", str(e)))
        finally:
            parse.FAST = True
    return tuple(out)


def dump(report):
    """Everything a report was read as, in plain values, to compare."""
    def name(n):
        p = n.position
        return (n.text, n.base, n.displacement, n.address, n.resolved,
                None if p is None else (p.module, p.file, p.line))
    if report.kind == "call-tree":
        return ("tree", report.header, report.modules,
                [(t.thread_id, t.limit_calls, t.depth, t.calls, t.self_ticks, t.hier_ticks,
                  [name(report.functions[f]) for f in t.func]) for t in report.threads])
    if report.kind == "polling":
        return ("poll", report.header, report.modules, [(r.hits, name(r.name), r.line_no) for r in report.rows])
    return ("cap", report.header, report.modules, report.layout, report.generated_ms,
            [(t.thread_id, t.max_depth, t.line_no,
              [(name(r.name), r.count, r.line_no, r.recursions, r.self_ticks, r.self_ticks_per_call, r.self_ms,
                r.self_percent, r.hier_ticks, r.hier_ms, r.hier_percent,
                [(c.count, name(c.caller), c.line_no) for c in r.callers]) for r in t.functions])
             for t in report.threads])


def pprof_listed(figures):
    """What pprof -top lists of {function: (flat, cum)}: pprof passes over
    every sample whose value is 0, so a function that no sample with a
    value reaches (cum 0: no time of its own nor below it) is not listed,
    though its samples are in the profile (with their calls)."""
    return {f: v for f, v in figures.items() if v[1]}


def pprof_top(profile, *options, sample="time"):
    """go tool pprof -top of a profile: {function: (flat, cum)}, times in
    nanoseconds."""
    import re
    import shutil
    import tempfile
    go = shutil.which("go")
    if go is None:
        raise AssertionError("go is needed for go tool pprof (Debian: golang-go; tools/install-deps)")
    home = tempfile.mkdtemp(prefix="tupo-pprof-home-")
    try:
        done = subprocess.run([go, "tool", "pprof", "-top", "-nodecount=100000", "-nodefraction=0", f"-sample_index={sample}",
                               "-unit=ns", *options, str(profile)], capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, HOME=home, PPROF_TMPDIR=home))
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if done.returncode != 0:
        raise AssertionError(f"go tool pprof failed: {done.stderr}")
    rows = {}
    for line in done.stdout.splitlines():
        share = r"[\d.e+-]+%"   # pprof writes small shares as 7.9e-05%
        m = re.match(rf"\s*(\d+)(?:ns)?\s+{share}\s+{share}\s+(\d+)(?:ns)?\s+{share}\s+(.+)$", line)
        if m:
            rows[m.group(3)] = (int(m.group(1)), int(m.group(2)))
    return rows


def page_funcs(data):
    """The names of a page's functions, by function number, as the page
    shows them."""
    return [data["strings"][i] for i in data["cap"]["funcs"]["name"]]
