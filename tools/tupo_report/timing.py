"""How the times of a call-attributed report are read: in which unit, how
precisely, and what the counted time of all threads is."""

from .model import CapReport, Layout


class Timing:
    """How the times of one call-attributed report are read, and what the
    counted time of all threads is.

    unit is "us" (microseconds: ticks times gMicroSecsPerTick where the
    report has both, else its whole milliseconds), "ticks" (ticks without
    gMicroSecsPerTick to convert them), "percent" (only the percent
    columns) or None (no time at all, only calls).

    resolution is how far a time read may be from the time measured, in
    the unit: half a millisecond for whole milliseconds, half a tick for
    ticks, 0.05 points for the one-decimal percentages."""

    def __init__(self, report: CapReport):
        layout = report.layout or Layout()
        header = report.header
        self.notes = []
        self.resolution = 0.0
        if report.layout is None and header is not None:
            # No table at all: the header still gives the counted time,
            # all of it in threads without a table.
            self.unit, self.precise = "us", True
            self._self, self._hier = ("zero", None), None
            self.resolution = 0.5 * header.us_per_tick
        elif layout.ticks and header is not None:
            self.unit, self.precise = "us", True
            us = header.us_per_tick
            self._self = ("SelfTicks", us)
            self._hier = ("HierTicks", us) if layout.hier else None
            self.resolution = 0.5 * us
        elif layout.time:
            self.unit, self.precise = "us", False
            self._self = ("SelfTime", 1000.0)
            self._hier = ("HierTime", 1000.0) if layout.hier else None
            self.resolution = 500.0
        elif layout.ticks:
            self.unit, self.precise = "ticks", True
            self._self = ("SelfTicks", 1.0)
            self._hier = ("HierTicks", 1.0) if layout.hier else None
            self.resolution = 0.5
            self.notes.append("times are in ticks (16 counter units): the report has no "
                              "header to convert them and no millisecond columns")
        elif layout.percent:
            # A printed percentage is the share raised by 0.05 and rounded
            # to one decimal: the middle of what it can stand for is 0.05 less.
            self.unit, self.precise = "percent", False
            self._self = ("SelfPercent", None)
            self._hier = ("HierPercent", None) if layout.hier else None
            self.resolution = 0.05
            self.notes.append("the report has no time columns: shares come from its percent "
                              "columns, to about 0.1 %")
        else:
            self.unit, self.precise = None, False
            self._self = self._hier = None
            if report.layout is not None:
                self.notes.append("the report has no time columns: only calls are shown")
        self.has_self = self._self is not None
        self.has_hier = self._hier is not None
        self.counted, self.counted_source = self._counted(report, layout)

    @staticmethod
    def _values(how, table):
        if how is None:
            return None
        column, factor = how
        if column == "zero":
            return [0.0] * len(table)
        values = table.columns[column]
        if factor is None:
            return [p - 0.05 if p > 0.05 else 0.0 for p in values]
        return list(map(float(factor).__mul__, values))

    def self_values(self, table):
        """The self times of a table's rows, in the unit; None without."""
        return self._values(self._self, table)

    def hier_values(self, table):
        return self._values(self._hier, table)

    def _counted(self, report, layout):
        header = report.header
        if self.unit is None:
            return None, None
        if self.unit == "percent":
            return 100.0, "percent"
        if header is not None:
            if self.unit == "us":
                return header.counted_ticks * header.us_per_tick, "header"
        if layout.percent:
            # Without a header: from the largest share, the one the
            # percent's rounding disturbs least.
            best, best_k, best_table = None, None, None
            for table in report.threads:
                for k, p in enumerate(table.columns["SelfPercent"]):
                    if best is None or p > best:
                        best, best_k, best_table = p, k, table
            if best is not None and best > 0.05:
                own = self.self_values(best_table)[best_k]
                return own * 100.0 / (best - 0.05), "estimate"
        self.notes.append("the report holds no counted total (no header and no percent "
                          "columns): shares of it are not shown")
        return None, None
