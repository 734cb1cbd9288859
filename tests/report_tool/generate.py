"""Reports of a generated C++ program, in the DLL's exact layout, for the
benchmark and the page tests: a call-attributed report, the call-tree file
of the same capture and a polling report.

The program is made as a calling-context tree per thread, and the report is
derived from the trees the way the DLL books them (a function's calls and
self ticks are the sums over its nodes; its inclusive ticks the sum over
its nodes without an ancestor of the same function; a call site per caller
function and call), so report and tree agree exactly.

    generate.py OUT_PREFIX FUNCTIONS [--threads 4] [--seed 1] [--ticks] [--address] [--full-names]
writes OUT_PREFIX.txt, OUT_PREFIX-tree.txt and OUT_PREFIX-poll.txt.
"""

import argparse
import random
from dataclasses import dataclass, field
from typing import List

US_PER_TICK = 0.0053333
SEPARATOR = "-" * 79
BASE = 0x140000000


@dataclass
class Func:
    index: int
    name: str
    file: str
    line: int
    address: int


@dataclass
class Node:
    func: int
    parent: int            # index of the parent node, -1 for a root
    depth: int
    calls: int
    self_ticks: int
    hier_ticks: int = 0
    children: List[int] = field(default_factory=list)


def make_functions(count, rng, full_names=False):
    funcs = []
    address = BASE + 0x1000
    for i in range(count):
        s, k = i % 40, (i // 40) % 60
        space = f"big::subsystem_{s:02d}"
        if i % 3 == 0:
            cls = f"Component_{k}"
        else:
            # Template arguments long enough to need shortening.
            cls = (f"Component_{k}<big::detail::Policy_{i % 7}<int, {i % 5}>, "
                   f"std::allocator<big::detail::Item_{i % 11}>>")
        method = ("process", "update", "render", "operator()", "visit")[i % 5] + f"_{i % 13}"
        name = f"{space}::{cls}::{method}"
        if full_names:
            name += f"(std::vector<int, std::allocator<int> > const&, unsigned long{', int' * (i % 3)})"
        file = f"Z:\\home\\user\\big\\src\\subsystem_{s:02d}\\component_{k}.cpp"
        funcs.append(Func(i, name, file, 10 + (i * 37) % 900, address))
        address += 0x40 + (i * 97) % 0x400
    return funcs


def make_tree(funcs, thread_index, rng, nodes_per_function, heavy_every=61, tower=0):
    """One thread's tree: its root function calls into the program; each
    further function gets a few nodes under nodes of lower-numbered
    functions (so paths end), and a few functions recurse. tower: under
    the root, a narrow chain of that many calls of the last two functions,
    each calling the other (a deep mutual recursion)."""
    count = len(funcs)
    roots = [thread_index % count]
    nodes = []
    for r in roots:
        nodes.append(Node(r, -1, 1, 1, rng.randint(10, 2000)))
    by_func = {}
    for f in range(count):
        if f in roots:
            continue
        for _ in range(max(1, int(rng.expovariate(1 / nodes_per_function)))):
            # A parent among the nodes made so far, mostly recent ones, so
            # that the tree is deep as well as wide.
            j = len(nodes) - 1 - min(len(nodes) - 1, int(rng.expovariate(1 / 40)))
            if rng.random() < 0.3:
                j = rng.randrange(len(nodes))
            parent = nodes[j]
            calls = max(1, int(rng.lognormvariate(1.0, 1.5)))
            heavy = heavy_every and f % heavy_every == 0
            self_ticks = int(rng.lognormvariate(3.0, 1.0) * calls * (400 if heavy else 20))
            node = Node(f, j, parent.depth + 1, calls, self_ticks)
            nodes.append(node)
            parent.children.append(len(nodes) - 1)
            by_func.setdefault(f, []).append(len(nodes) - 1)
            if f % 97 == 5:
                # Direct recursion: f calls itself below this node.
                rec = Node(f, len(nodes) - 1, node.depth + 1, calls * 2, self_ticks // 2)
                nodes.append(rec)
                node.children.append(len(nodes) - 1)
    if tower:
        up = 0
        for level in range(tower):
            f = count - 1 - level % 2
            nodes.append(Node(f, up, nodes[up].depth + 1, 1, 5))
            nodes[up].children.append(len(nodes) - 1)
            up = len(nodes) - 1
    # Inclusive ticks bottom up (children always come after their parent).
    for i in range(len(nodes) - 1, -1, -1):
        n = nodes[i]
        n.hier_ticks += n.self_ticks
        if n.parent >= 0:
            nodes[n.parent].hier_ticks += n.hier_ticks
    return nodes


def tree_order(nodes, funcs):
    """Depth first, children in ascending address order, as the DLL writes."""
    out = []
    stack = [i for i, n in enumerate(nodes) if n.parent < 0]
    stack.sort(key=lambda i: funcs[nodes[i].func].address, reverse=True)
    while stack:
        i = stack.pop()
        out.append(i)
        kids = sorted(nodes[i].children, key=lambda c: funcs[nodes[c].func].address, reverse=True)
        stack.extend(kids)
    return out


def thread_rows(nodes, funcs):
    """A thread's report rows: per function, calls, self, inclusive (nodes
    without an ancestor of the same function) and call sites."""
    rows = {}
    for i, n in enumerate(nodes):
        r = rows.setdefault(n.func, {"calls": 0, "self": 0, "hier": 0, "sites": {}})
        r["calls"] += n.calls
        r["self"] += n.self_ticks
        a, outer = n.parent, True
        while a >= 0:
            if nodes[a].func == n.func:
                outer = False
                break
            a = nodes[a].parent
        if outer:
            r["hier"] += n.hier_ticks
        caller = nodes[n.parent].func if n.parent >= 0 else None
        # Two call sites per caller for every third callee.
        sites = (0, 1) if n.func % 3 == 0 and caller is not None else (0,)
        for s in sites:
            key = (caller, s)
            share = n.calls // len(sites) + (n.calls % len(sites) if s == 0 else 0)
            if share:
                r["sites"][key] = r["sites"].get(key, 0) + share
    return rows


def ms(ticks):
    return int((ticks * US_PER_TICK + 500.0) * 0.001)


def percent(ticks, counted):
    v, c = ticks * 16, counted * 16
    return (v * 1000.0 + c // 2) / (c * 10.0) if c else 0.0


def name_cells(f, address_column, displacement=0):
    name = f.name + (f" + {displacement:x}" if displacement else "")
    cells = [name, f"big!{f.file}@{f.line + (displacement % 7 if displacement else 0)}"]
    if address_column:
        cells.insert(0, f"{f.address + displacement:016X}")
    return cells


def common_header(title):
    return [title, "Tue Mar 03 09:05:07 2026", "WinNT 6.2", "", f"gMicroSecsPerTick\t{US_PER_TICK:g}"]


def module_list():
    return ["", "module\t\tbase", f"big\t\t{BASE:016X}", "kernel32\t\t000000007B600000", ""]


def write(path, lines, mark=False):
    data = ("\r\n".join(lines) + "\r\n").encode("utf-8" if mark else "cp1252", errors="replace")
    with open(path, "wb") as f:
        f.write((b"\xef\xbb\xbf" if mark else b"") + data)


def generate(prefix, functions, threads=4, seed=1, ticks=False, address=False, full_names=False,
             nodes_per_function=2.0, heavy_every=61, tower=0):
    """heavy_every: every so many functions takes 20 times the time of the
    others (0: none does); tower: see make_tree."""
    rng = random.Random(seed)
    funcs = make_functions(functions, rng, full_names)
    trees = [make_tree(funcs, t, rng, nodes_per_function, heavy_every, tower) for t in range(threads)]
    thread_ids = [4100 + 8 * t for t in range(threads)]
    all_rows = [thread_rows(nodes, funcs) for nodes in trees]
    counted = sum(r["self"] for rows in all_rows for r in rows.values())
    total_calls = sum(r["calls"] for rows in all_rows for r in rows.values())
    total_functions = sum(len(rows) for rows in all_rows)

    out = common_header("Call-attributed profiling summary")
    elapsed = counted * 11 // (10 * threads)
    out += [f"Ticks (elapsed/counted)\t{elapsed}/{counted}",
            f"Secs  (elapsed/counted)\t{elapsed * US_PER_TICK * 1e-6:g}/{counted * US_PER_TICK * 1e-6:g}",
            f"Total functions  {total_functions}", f"Total calls      {total_calls}"]
    out += module_list()
    numeric = ["Count"] + (["SelfTicks", "SelfTicks/Call"] if ticks else []) + ["SelfTime", "SelfPercent"] + \
        (["HierTicks"] if ticks else []) + ["HierTime", "HierPercent"]
    heading = "\t".join(numeric + (["         Address"] if address else []) + ["Function", "Module"]) + "\t"
    blanks = "".join(" " * (w - 1) + "\t" for w in (([9] if ticks else []) + [8, 11] + ([9] if ticks else []) +
                                                      [8, 11] + ([9] if ticks else []) + [6]))
    for t, rows in enumerate(all_rows):
        depth = max(n.depth for n in trees[t])
        out += [SEPARATOR, f"Profile for thread\t{thread_ids[t]}", f"Max stack depth\t{depth}", heading]
        for fi in sorted(rows, key=lambda i: funcs[i].address):
            r, f = rows[fi], funcs[fi]
            cells = [f"{r['calls']:5d}"]
            if ticks:
                cells += [f"{r['self']:9d}", f"{r['self'] // r['calls']:14d}"]
            cells += [f"{ms(r['self']):8d}", f"{percent(r['self'], counted):11.1f}"]
            if ticks:
                cells.append(f"{r['hier']:9d}")
            cells += [f"{ms(r['hier']):8d}", f"{percent(r['hier'], counted):11.1f}"]
            out.append("\t".join(cells + name_cells(f, address)) + "\t")
            sites = []
            for (caller, s), n in r["sites"].items():
                if caller is None:
                    site = [f"{0x7FF800001234 + t:016X}", "kernel32!@"] if not address else \
                        [f"{0x7FF800001234 + t:016X}", "", "kernel32!@"]
                    sites.append((0x7FF800001234 + t, n, site))
                else:
                    c = funcs[caller]
                    disp = 0x10 + ((fi * 13 + s * 29) % 0x300)
                    sites.append((c.address + disp, n, name_cells(c, address, disp)))
            for _, n, site in sorted(sites):
                out.append(blanks + "\t" + f"{n:5d}\t" + "\t".join(site) + "\t")
        out.append("")
    out += ["", "", "Profile report generated in 12 milliseconds."]
    write(f"{prefix}.txt", out)

    tree = common_header("Call tree summary") + module_list()
    tree_heading = "\t".join(["Depth", "Calls", "SelfTicks", "HierTicks"] + (["         Address"] if address else []) +
                             ["Function", "Module"]) + "\t"
    for t, nodes in enumerate(trees):
        tree += [SEPARATOR, f"Tree for thread\t{thread_ids[t]}", tree_heading]
        for i in tree_order(nodes, funcs):
            n = nodes[i]
            cells = [f"{n.depth:5d}", f"{n.calls:5d}", f"{n.self_ticks:9d}", f"{n.hier_ticks:9d}"]
            tree.append("\t".join(cells + name_cells(funcs[n.func], address)) + "\t")
        tree.append("")
    tree += ["", "", "Profile report generated in 9 milliseconds."]
    write(f"{prefix}-tree.txt", tree)

    poll = common_header("Polling summary")
    hot = sorted(range(functions), key=lambda i: -sum(rows.get(i, {}).get("self", 0) for rows in all_rows))
    addrs = []
    for rank, fi in enumerate(hot[:max(1, functions // 5)]):
        for k in range(1 + (rank % 3)):
            addrs.append((funcs[fi], 0x10 * (k + 1), max(1, 400 // (rank + 1)) + k))
    poll += [f"starts\t1", f"total hits\t{sum(a[2] for a in addrs) + 3}", f"total addrs\t{len(addrs)}", "millisecs\t2500"]
    poll += module_list()
    poll.append(" Hits\t" + ("         Address\t" if address else "") + "Function\tModule\t")
    addrs.sort(key=lambda a: ((a[0].address + a[1]) & 0xFFFFFFF, (a[0].address + a[1]) >> 28))
    for f, disp, hits in addrs:
        poll.append(f"{hits:5d}\t" + "\t".join(name_cells(f, address, disp)) + "\t")
    write(f"{prefix}-poll.txt", poll)
    return funcs, trees, thread_ids


def main():
    p = argparse.ArgumentParser()
    p.add_argument("prefix")
    p.add_argument("functions", type=int)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--ticks", action="store_true")
    p.add_argument("--address", action="store_true")
    p.add_argument("--full-names", action="store_true")
    a = p.parse_args()
    generate(a.prefix, a.functions, a.threads, a.seed, a.ticks, a.address, a.full_names)


if __name__ == "__main__":
    main()
