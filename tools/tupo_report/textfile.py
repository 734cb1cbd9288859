"""Bytes of a report file to lines of text.

Reports are written in one of two forms: UTF-8 with a byte-order mark, or
without a mark in the single-byte code page of the host's text language
(1252 unless told otherwise). Line ends are CR LF as written; LF alone is
read too, for files that passed through a tool that converted them."""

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
    line_ends: str       # "CR LF", "LF" or "mixed"
    complete: bool       # the last line has its line end


def check_encoding(name):
    """The codec name for --encoding, or UsageError with a readable text."""
    try:
        return codecs.lookup(name).name
    except LookupError:
        raise UsageError(f"unknown encoding {name!r}") from None


def read_text(path, encoding=None):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ReportError(path, f"cannot read: {e.strerror or e}") from None
    if not data:
        raise ReportError(path, "empty file, not a tupo report")
    marked = data.startswith(UTF8_MARK)
    if marked:
        data = data[len(UTF8_MARK):]
    # Report text never holds a NUL (names have their control characters
    # replaced): a NUL means binary data, or a UTF-16 file.
    if b"\0" in data:
        raise ReportError(path, "binary data, not a tupo report")
    codec = encoding or ("utf-8" if marked else DEFAULT_CODE_PAGE)
    # A byte the code page does not define, or a UTF-8 sequence cut by a
    # truncation, becomes U+FFFD rather than stopping the reading; the
    # layout checks still see the rest of the line.
    text = data.decode(codec, errors="replace")

    # split("\n"), not splitlines(): in some code pages a name may hold
    # characters that splitlines() takes for line breaks.
    pieces = text.split("\n")
    complete = pieces[-1] == ""
    if complete:
        pieces.pop()
    crlf = sum(1 for p in pieces[:len(pieces) - (0 if complete else 1)] if p.endswith("\r"))
    ended = len(pieces) - (0 if complete else 1)
    lines = [p[:-1] if p.endswith("\r") else p for p in pieces]
    if ended == 0 or crlf == ended:
        line_ends = "CR LF" if ended else "none"
    elif crlf == 0:
        line_ends = "LF"
    else:
        line_ends = "mixed"
    return TextFile(path, lines, codecs.lookup(codec).name, marked, line_ends, complete)
