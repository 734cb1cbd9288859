"""The one kind of error the commands report: bad input."""


class ReportError(Exception):
    """A file that cannot be read as a tupo report. The message names the
    file and, where there is one, the line."""

    def __init__(self, path, message, line=None):
        self.path = path
        self.line = line
        self.message = message
        where = path if line is None else f"{path}:{line}"
        super().__init__(f"{where}: {message}")
