"""tupo-report: reads tupo's call-attributed and polling reports and shows
them sorted, merged over threads, compared, as an HTML page or as a
callgrind file. Standard library only."""
