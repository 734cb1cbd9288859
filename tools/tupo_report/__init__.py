"""tupo-report: reads tupo's call-attributed and polling reports, call trees
and traces, and shows them sorted, merged over threads, compared, as an HTML
page, or exported for callgrind's, pprof's and flame graphs' tools (the
commands in cli.py). Standard library only."""
