"""Source paths of the report as the reading machine names them.

Reports written under Wine name sources by Wine's drives: Z:\\home\\me\\a.cpp
is /home/me/a.cpp (Wine's Z: drive is the Unix root). Tools that open the
sources (callgrind_annotate, pprof -list) need the Unix path, so exports
map Z:\\ back to / and take --path-map FROM=TO for other drives or trees."""

from .errors import UsageError


def parse_map(text):
    """FROM=TO from the command line."""
    source, equals, target = text.partition("=")
    if not equals or not source:
        raise UsageError(f"--path-map takes FROM=TO (as in 'C:\\src=/home/me/src'), found {text!r}")
    return source, target


def _norm(path):
    return path.replace("\\", "/").lower()


class PathMap:
    """Rewrites a path by the first FROM=TO whose FROM starts it (compared
    without regard to case or to / versus \\), then Wine's Z:\\ -> /. A path
    that ends up a Unix path gets / for every \\."""

    def __init__(self, pairs=(), wine_root=True):
        self.pairs = [(_norm(source).rstrip("/"), source, target) for source, target in pairs]
        if wine_root:
            self.pairs.append(("z:", "Z:", "/"))

    def __call__(self, path):
        if not path:
            return path
        low = _norm(path)
        for key, source, target in self.pairs:
            if low == key or low.startswith(key + "/"):
                rest = path[len(key):].lstrip("\\/")
                if target.endswith(("/", "\\")) or not rest:
                    out = target + rest
                else:
                    out = target + ("/" if "/" in target or not target else "\\") + rest
                return out.replace("\\", "/") if out.startswith("/") else out
        return path
