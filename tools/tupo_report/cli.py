"""The command line: tupo-report top|diff|html|callgrind."""

import argparse
import sys

from .errors import ReportError
from .model import CapReport, PollReport
from .parse import read_report
from .textfile import check_encoding


def _parser():
    p = argparse.ArgumentParser(
        prog="tupo-report",
        description="Read tupo's reports: sorted tables over all threads, a comparison of "
                    "two runs, an HTML page, a callgrind file.")
    p.add_argument("--encoding", type=_encoding, default=None,
                   help="code page of reports without a UTF-8 byte-order mark "
                        "(default: cp1252; reports with the mark are read as UTF-8)")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    top = sub.add_parser("top", help="functions of all threads in one sorted table",
                         description="One table over all threads (functions merged by name and "
                                     "module), sorted; then one line per thread. For a polling "
                                     "report: hits per function and per source line.")
    top.add_argument("report", metavar="REPORT")
    top.add_argument("-n", type=int, default=20, metavar="N", help="rows to show (0: all; default 20)")
    top.add_argument("--by", choices=("self", "hier", "count"), default="self",
                     help="sort by self time, inclusive time or calls (default self)")
    top.add_argument("--thread", type=int, metavar="ID", help="only the table of this thread")

    diff = sub.add_parser("diff", help="what changed between two call-attributed reports",
                          description="The functions whose self or inclusive time or call count "
                                      "changed most between two call-attributed reports.")
    diff.add_argument("before", metavar="BEFORE")
    diff.add_argument("after", metavar="AFTER")
    diff.add_argument("-n", type=int, default=20, metavar="N", help="rows to show (0: all; default 20)")
    diff.add_argument("--by", choices=("any", "self", "hier", "count"), default="any",
                      help="rank by the largest change of any figure (default, each as a share "
                           "of its run's total), or by one of them")

    html = sub.add_parser("html", help="a self-contained HTML page",
                          description="One HTML file, without any network access: header "
                                      "figures, sortable and filterable tables, callers and callees.")
    html.add_argument("report", metavar="REPORT")
    html.add_argument("poll", metavar="POLLREPORT", nargs="?")
    html.add_argument("-o", dest="output", required=True, metavar="FILE")

    cg = sub.add_parser("callgrind", help="export in the callgrind format (KCachegrind)",
                        description="The call-attributed report in the callgrind format.")
    cg.add_argument("report", metavar="REPORT")
    cg.add_argument("-o", dest="output", required=True, metavar="FILE")
    cg.add_argument("--thread", type=int, metavar="ID", help="only the table of this thread")
    return p


def _encoding(name):
    try:
        return check_encoding(name)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _need(report, kind, what):
    if not isinstance(report, kind):
        wanted = "a call-attributed" if kind is CapReport else "a polling"
        raise ReportError(report.path, f"{what} needs {wanted} report, this is {report.kind}")
    return report


def _write(path, text):
    try:
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    except OSError as e:
        raise ReportError(path, f"cannot write: {e.strerror or e}") from None


def main(argv=None):
    # Names the terminal cannot show become "?" rather than an exception.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="replace")
    args = _parser().parse_args(argv)
    try:
        if args.command == "top":
            from . import top
            report = read_report(args.report, args.encoding)
            sys.stdout.write(top.run(report, args.n, args.by, args.thread))
        elif args.command == "diff":
            from . import diff
            before = _need(read_report(args.before, args.encoding), CapReport, "diff")
            after = _need(read_report(args.after, args.encoding), CapReport, "diff")
            sys.stdout.write(diff.run(before, after, args.n, args.by))
        elif args.command == "html":
            from . import html
            report = read_report(args.report, args.encoding)
            poll = None
            if args.poll is not None:
                poll = _need(read_report(args.poll, args.encoding), PollReport, "the second report of html")
            if isinstance(report, PollReport) and poll is not None:
                raise ReportError(args.report, "html takes a call-attributed report first, then a polling one")
            _write(args.output, html.page(report, poll))
        elif args.command == "callgrind":
            from . import callgrind
            report = _need(read_report(args.report, args.encoding), CapReport, "callgrind")
            _write(args.output, callgrind.export(report, args.thread))
    except ReportError as e:
        print(f"tupo-report: error: {e}", file=sys.stderr)
        return 2
    except ValueError as e:
        print(f"tupo-report: error: {e}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        return 0
    return 0
