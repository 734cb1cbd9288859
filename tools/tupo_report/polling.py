"""A polling report's hits summed per function and per source line."""

from dataclasses import dataclass, field
from typing import Dict, List, Optional

from .model import PollReport, Position


@dataclass
class HitGroup:
    key: tuple
    label: str
    hits: int = 0
    addresses: int = 0
    position: Optional[Position] = None
    functions: List[str] = field(default_factory=list)
    begin: int = 0            # where the name or path starts in label, after its module!


class PollProfile:
    """A polling report's hits summed per function and per source line."""

    def __init__(self, report: PollReport):
        self.report = report
        self.total = sum(r.hits for r in report.rows)
        self.functions: Dict[tuple, HitGroup] = {}
        self.lines: Dict[tuple, HitGroup] = {}
        for row in report.rows:
            name = row.name
            fkey = (name.base if name.resolved else name.text, name.module)
            label = f"{name.module}!{fkey[0]}" if name.module else fkey[0]
            g = self.functions.setdefault(fkey, HitGroup(fkey, label, position=name.position,
                                                          begin=len(name.module) + 1 if name.module else 0))
            g.hits += row.hits
            g.addresses += 1
            if name.position is not None:
                p = name.position
                lkey = (p.module, p.file, p.line)
                # Addresses without a source line are one row per module.
                where = f"{p.file}:{'?' if p.line is None else p.line}" if p.file else "(no source line)"
                ll = self.lines.setdefault(lkey, HitGroup(lkey, f"{p.module}!{where}" if p.module else where,
                                                          position=p))
                ll.hits += row.hits
                ll.addresses += 1
                if fkey[0] not in ll.functions:
                    ll.functions.append(fkey[0])

    def share(self, hits):
        return hits * 100.0 / self.total if self.total else None

    @staticmethod
    def ranked(groups):
        return sorted(groups.values(), key=lambda g: (-g.hits, g.label))
