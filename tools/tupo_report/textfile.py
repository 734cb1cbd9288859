"""Bytes of a report file to lines of text.

Reports are written in one of two forms: UTF-8 with a byte-order mark, or
without a mark in the code page of the host's text language (1252 unless
told otherwise). A file without the mark whose bytes are valid UTF-8 and
not plain ASCII is read as UTF-8 too: a single-byte code page's letters
beyond ASCII almost never form valid UTF-8 sequences, and a file that went
through an editor may have lost its mark. Line ends are CR LF as written;
LF alone is read too, for files that passed through a tool that converted
them."""

import codecs
from dataclasses import dataclass

from .errors import ReportError, UsageError

UTF8_MARK = b"\xef\xbb\xbf"
DEFAULT_CODE_PAGE = "cp1252"


@dataclass
class TextFile:
    path: str
    lines: list          # without their line ends
    encoding: str        # the codec the names were read with
    marked: bool         # the file starts with the UTF-8 byte-order mark
    line_ends: str       # "CR LF", "LF", "mixed" or "none"
    complete: bool       # the last line has its line end


def check_encoding(name):
    """The codec name for --encoding, or UsageError with a readable text."""
    try:
        return codecs.lookup(name).name
    except LookupError:
        raise UsageError(f"unknown encoding {name!r}") from None


def _utf16(data):
    """'UTF-16 (little-endian)' and the like when data looks like UTF-16."""
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        return "UTF-16 " + ("(little-endian, with a byte-order mark)" if data[:2] == b"\xff\xfe"
                            else "(big-endian, with a byte-order mark)")
    head = data[:256]
    if len(head) >= 8 and len(head) % 2 == 0:
        even, odd = head[0::2], head[1::2]
        if not odd.strip(b"\0") and even.strip(b"\0") == even:
            return "UTF-16 (little-endian)"
        if not even.strip(b"\0") and odd.strip(b"\0") == odd:
            return "UTF-16 (big-endian)"
    return None


def _decode(data, marked, encoding):
    # The mark says what the file is; --encoding is for files without one.
    if marked:
        return data.decode("utf-8", errors="replace"), "utf-8"
    if encoding:
        return data.decode(encoding, errors="replace"), encoding
    if data.isascii():
        return data.decode("ascii"), DEFAULT_CODE_PAGE
    try:
        return data.decode("utf-8"), "utf-8"
    except UnicodeDecodeError:
        # A byte the code page does not define becomes U+FFFD rather than
        # stopping the reading; the layout checks still see the rest.
        return data.decode(DEFAULT_CODE_PAGE, errors="replace"), DEFAULT_CODE_PAGE


def read_text(path, encoding=None):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ReportError(path, f"cannot read: {e.strerror or e}") from None
    if not data:
        raise ReportError(path, "empty file, not a tupo report")
    utf16 = _utf16(data)
    if utf16:
        raise ReportError(path, f"{utf16} text, not a tupo report (reports are UTF-8 or a "
                                f"single-byte code page)")
    marked = data.startswith(UTF8_MARK)
    if marked:
        data = data[len(UTF8_MARK):]
    # Report text never holds a NUL (names have their control characters
    # replaced): a NUL means binary data.
    if b"\0" in data:
        raise ReportError(path, "binary data, not a tupo report")
    text, codec = _decode(data, marked, encoding)

    # split("\n"), not splitlines(): in some code pages a name may hold
    # characters that splitlines() takes for line breaks.
    lf = text.count("\n")
    lines = text.split("\r\n") if "\r" in text else None
    if lines is not None and len(lines) - 1 == lf:
        # Every line end is CR LF: one split does it.
        line_ends = "CR LF" if lf else "none"
    elif lines is not None and len(lines) > 1:
        line_ends = "mixed"
        lines = [p[:-1] if p.endswith("\r") else p for p in text.split("\n")]
    else:
        line_ends = "LF" if lf else "none"
        lines = text.split("\n")
    complete = lines[-1] == ""
    if complete:
        lines.pop()
    elif lines[-1].endswith("\r"):
        # Cut between the CR and the LF of the last line end.
        lines[-1] = lines[-1][:-1]
    return TextFile(path, lines, codecs.lookup(codec).name, marked, line_ends, complete)
