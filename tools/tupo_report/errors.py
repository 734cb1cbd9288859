"""The tool's own errors: what the user can mend. Each is reported as one
line and exit status 2; any other exception is a fault of the tool and
shows as one (a traceback, exit status 1)."""


class ToolError(Exception):
    """Something the user can mend: a bad file, an option that does not
    apply, an output that would overwrite an input."""


class UsageError(ToolError):
    """A command line that asks for something the command cannot do."""


class ReportError(ToolError):
    """A file that cannot be read as what the command needs. The message
    names the file and, where there is one, the line."""

    def __init__(self, path, message, line=None):
        self.path = path
        self.line = line
        self.message = message
        where = path if line is None else f"{path}:{line}"
        super().__init__(f"{where}: {message}")


def check_thread(thread, ids, what, path):
    """UsageError unless thread is None or one of ids, the threads that
    have a what (a table, a tree) in the file at path."""
    if thread is not None and thread not in ids:
        listed = ", ".join(str(i) for i in ids) or "none"
        raise UsageError(f"no {what} for thread {thread} in {path} (threads with a {what}: {listed})")
