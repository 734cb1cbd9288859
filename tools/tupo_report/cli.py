"""The command line. Every command is one entry of COMMANDS (name, help,
its arguments, the function that runs it); main() builds the parser from
that table and dispatches through it.

A command's function takes the parsed arguments and returns its output
(text, or bytes for a binary format); main() writes it to standard output
or to the -o file. What the user can mend raises ToolError and becomes one
line with exit status 2; anything else is a fault of the tool and is left
to show as one."""

import argparse
import gc
import os
import sys
from dataclasses import dataclass
from typing import Callable

from .errors import ReportError, ToolError, UsageError
from .model import CapReport, PollReport, TreeReport
from .parse import read_report
from .textfile import check_encoding


@dataclass
class Command:
    name: str
    run: Callable            # run(args) -> str or bytes
    help: str                # one line, for tupo-report --help
    description: str         # for tupo-report COMMAND --help
    arguments: Callable      # arguments(parser): adds the command's own
    output: str = "stdout"   # "stdout", "file": -o FILE (- for stdout), or "optional": -o, stdout without
    inputs: tuple = ()       # the argument names that name input files


# --- helpers the commands share ---------------------------------------------

def need(report, kind, what):
    if not isinstance(report, kind):
        wanted = kind.kind_text
        raise ReportError(report.path, f"{what} needs {wanted}, this is {report.kind_text}")
    return report


def read(args, path):
    return read_report(path, args.encoding)


def _count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, found {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected 0 or more, found {value}")
    return value


def _argument(convert):
    """An argument type from convert(text), which raises UsageError for
    text it cannot take: argparse then names the argument in its message."""
    def parse(text):
        try:
            return convert(text)
        except UsageError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    return parse


_encoding = _argument(check_encoding)


# --- the commands -----------------------------------------------------------

def _top_arguments(p):
    p.add_argument("report", metavar="REPORT")
    p.add_argument("-n", type=_count, default=20, metavar="N", help="rows to show (0: all; default 20)")
    p.add_argument("--by", choices=("self", "hier", "count"), default=None,
                   help="sort by self time (default), inclusive time or calls; "
                        "a call-attributed report or a call-tree file only")
    p.add_argument("--thread", type=int, metavar="ID",
                   help="only the table of this thread, with shares of its time; "
                        "a call-attributed report or a call-tree file only")
    p.add_argument("-w", "--width", type=_count, default=100, metavar="N",
                   help="the longest name to show, in characters; longer ones are shortened "
                        "(template arguments and parameter lists first) (0: whole names; default 100)")
    p.add_argument("--window", type=_argument(_window), metavar="FROM:TO",
                   help="a trace only: the calls in this time window, in milliseconds since the trace's "
                        "start (10:20, 10: or :20), and their time inside it")


def _window(text):
    from .trace import parse_window
    return parse_window(text)


def _top(args):
    from . import top, trace
    if trace.looks_like_trace(args.report):
        return trace.top(trace.read_trace(args.report), args.window or (None, None), args.n, args.by,
                         args.thread, args.width)
    if args.window is not None:
        raise UsageError(f"--window needs a trace (DumpCAPTrace's file); {args.report} is not one")
    return top.run(read(args, args.report), args.n, args.by, args.thread, args.width)


def _diff_arguments(p):
    p.add_argument("before", metavar="BEFORE")
    p.add_argument("after", metavar="AFTER")
    p.add_argument("-n", type=_count, default=20, metavar="N", help="rows to show (0: all; default 20)")
    p.add_argument("--by", choices=("any", "self", "hier", "count"), default="any",
                   help="rank by the largest change of any figure (default, each as a share "
                        "of its run's total), or by one of them")
    p.add_argument("--min", type=_argument(_minimum), metavar="MS|PERCENT%",
                   help="a change smaller than this is no change: a time in ms (2ms), or a share "
                        "in percent (1%%) of the larger run's counted time and calls (default: "
                        "the coarser report's rounding, half a millisecond for whole milliseconds)")


def _minimum(text):
    from .diff import parse_min
    return parse_min(text)


def _diff(args):
    from . import diff
    before = need(read(args, args.before), CapReport, "diff")
    after = need(read(args, args.after), CapReport, "diff")
    return diff.run(before, after, args.n, args.by, args.min)


def _html_arguments(p):
    p.add_argument("report", metavar="REPORT")
    p.add_argument("poll", metavar="POLLREPORT", nargs="?")
    p.add_argument("--tree", metavar="TREE",
                   help="a call-tree file of the same capture: a flame graph, and the exact time "
                        "of every caller and callee")
    p.add_argument("--trace", metavar="TRACE",
                   help="a trace (DumpCAPTrace's file) of the same capture: a timeline of each thread's calls")


def _html(args):
    from . import html
    report = read(args, args.report)
    if isinstance(report, TreeReport):
        raise ReportError(args.report, "html takes a call-attributed (or polling) report first; "
                                       "give the call-tree file with --tree")
    poll = None
    if args.poll is not None:
        poll = need(read(args, args.poll), PollReport, "the second report of html")
    if isinstance(report, PollReport) and poll is not None:
        raise ReportError(args.report, "html takes a call-attributed report first, then a polling one")
    tree = None
    warnings = []
    if args.tree is not None:
        if not isinstance(report, CapReport):
            raise UsageError("--tree needs a call-attributed report to go with it")
        tree = need(read(args, args.tree), TreeReport, "--tree")
        warnings = _one_capture(report, tree)
    trace = None
    if args.trace is not None:
        from .trace import looks_like_trace, read_trace
        if not looks_like_trace(args.trace):
            raise ReportError(args.trace, "--trace needs a trace (DumpCAPTrace's file), in JSON")
        trace = read_trace(args.trace)
    return html.page(report, poll, tree, warnings, trace)


def _one_capture(report, tree):
    """A report and a call tree that cannot be of one capture are refused;
    where they may not be, a warning (also for the page)."""
    from .pairing import check
    warnings = check(report, tree)
    for w in warnings:
        print(f"tupo-report: warning: {w}", file=sys.stderr)
    return warnings


def _pprof_arguments(p):
    p.add_argument("report", metavar="REPORT")
    p.add_argument("--tree", metavar="TREE",
                   help="a call-tree file of the same capture: one sample per path instead of per "
                        "function, so that pprof's flame graph and -top -cum are exact")
    _path_map_argument(p)


def _pprof(args):
    from . import pprof
    from .paths import PathMap
    report = need(read(args, args.report), CapReport, "pprof")
    tree = need(read(args, args.tree), TreeReport, "--tree") if args.tree is not None else None
    if tree is not None:
        _one_capture(report, tree)
    return pprof.export(report, tree, PathMap(args.path_map))


def _folded_arguments(p):
    p.add_argument("tree", metavar="TREE")
    p.add_argument("--value", choices=("self", "calls"), default="self",
                   help="self time in whole microseconds (default) or calls")
    p.add_argument("--thread", type=int, metavar="ID", help="only the tree of this thread")


def _folded(args):
    from . import tree
    return tree.folded(need(read(args, args.tree), TreeReport, "folded"), args.value, args.thread)


def _path_map_argument(p):
    p.add_argument("--path-map", action="append", default=[], metavar="FROM=TO", type=_argument(_path_map),
                   help="write source paths that start with FROM as starting with TO (again for "
                        "more); Wine's Z:\\ becomes / in any case")


def _path_map(text):
    from .paths import parse_map
    return parse_map(text)


def _callgrind_arguments(p):
    p.add_argument("report", metavar="REPORT")
    p.add_argument("--thread", type=int, metavar="ID", help="only the table of this thread")
    _path_map_argument(p)


def _callgrind(args):
    from . import callgrind
    from .paths import PathMap
    return callgrind.export(need(read(args, args.report), CapReport, "callgrind"), args.thread,
                            PathMap(args.path_map))


COMMANDS = [
    Command("top", _top, "functions of all threads in one sorted table",
            "One table over all threads, sorted; then one line per thread. For a polling "
            "report: hits per function and per source line. For a call-tree file: the "
            "hottest paths. For a trace: the functions of a time window (--window).",
            _top_arguments, inputs=("report",)),
    Command("diff", _diff, "what changed between two call-attributed reports",
            "The functions whose self or inclusive time or call count changed most between "
            "two call-attributed reports.",
            _diff_arguments, inputs=("before", "after")),
    Command("html", _html, "a self-contained HTML page",
            "One HTML file, without any network access: header figures, sortable and "
            "filterable tables, callers and callees.",
            _html_arguments, output="file", inputs=("report", "poll", "tree", "trace")),
    Command("callgrind", _callgrind, "export in the callgrind format (KCachegrind)",
            "The call-attributed report in the callgrind format.",
            _callgrind_arguments, output="file", inputs=("report",)),
    Command("pprof", _pprof, "export as a pprof profile (pprof, Pyroscope, Parca)",
            "The call-attributed report as a gzipped profile.proto: sample types calls and self "
            "time in nanoseconds, one sample per function and thread, or per path with --tree.",
            _pprof_arguments, output="file", inputs=("report", "tree")),
    Command("folded", _folded, "folded stacks of a call tree (flame-graph tools)",
            "One line per path of the call tree with a non-zero value: frame;frame;frame VALUE, "
            "names as module!function; threads merged unless --thread.",
            _folded_arguments, output="optional", inputs=("tree",)),
]


# --- the parser and the dispatch --------------------------------------------

class _Parser(argparse.ArgumentParser):
    """argparse, but a bad command line is one line like every other error."""

    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


def _parser():
    p = _Parser(prog="tupo-report",
                description="Read tupo's reports, call-tree files and traces: sorted tables over all "
                            "threads (of a time window, for a trace), a comparison of two runs, an HTML "
                            "page, callgrind, pprof and folded stacks.")
    encoding_help = ("code page of reports without a UTF-8 byte-order mark (default: cp1252, "
                     "but one whose bytes are valid UTF-8 and not plain ASCII is read as UTF-8; "
                     "reports with the mark are read as UTF-8)")
    p.add_argument("--encoding", type=_encoding, default=None, help=encoding_help)
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)
    for command in COMMANDS:
        c = sub.add_parser(command.name, help=command.help, description=command.description)
        command.arguments(c)
        # Before the command or after it, alike.
        c.add_argument("--encoding", type=_encoding, default=argparse.SUPPRESS, help=encoding_help)
        if command.output == "file":
            c.add_argument("-o", dest="output", required=True, metavar="FILE",
                           help="the file to write (- for standard output)")
        elif command.output == "optional":
            c.add_argument("-o", dest="output", default="-", metavar="FILE",
                           help="the file to write (default, and -: standard output)")
        c.set_defaults(command_entry=command)
    return p


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _check_output(command, args):
    """An output that is one of the inputs would destroy it: refuse it
    before anything is read."""
    if command.output == "stdout" or args.output == "-":
        return
    for name in command.inputs:
        path = getattr(args, name, None)
        if path is not None and _same_file(args.output, path):
            raise UsageError(f"{args.output}: -o names the input {path}; it would be overwritten")


def _write(command, args, result):
    binary = isinstance(result, bytes)
    if command.output == "stdout" or args.output == "-":
        if binary:
            sys.stdout.flush()
            sys.stdout.buffer.write(result)
            sys.stdout.buffer.flush()
        else:
            sys.stdout.write(result)
            sys.stdout.flush()
        return
    try:
        if binary:
            with open(args.output, "wb") as f:
                f.write(result)
        else:
            with open(args.output, "w", encoding="utf-8", newline="\n") as f:
                f.write(result)
    except OSError as e:
        raise ReportError(args.output, f"cannot write: {e.strerror or e}") from None


def main(argv=None):
    # Names the terminal cannot show become "?" rather than an exception.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="replace")
    # The reports make millions of small objects and no cycles to speak
    # of: the collector would only walk them again and again.
    gc.disable()
    try:
        args, extra = _parser().parse_known_args(argv)
        command = args.command_entry
        if extra:
            # Named by the command's own help, not the tool's.
            raise UsageError(f"unrecognized arguments: {' '.join(extra)} (see tupo-report {command.name} --help)")
        _check_output(command, args)
        _write(command, args, command.run(args))
    except ToolError as e:
        print(f"tupo-report: error: {e}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader went away (| head): nothing more to say. Keep Python
        # from complaining about the closed pipe at exit.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 0
    return 0
