"""What the tupo-report tests share: the tool, its package, and a runner."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"
TOOL = TOOLS / "tupo-report"
FIXTURES = Path(__file__).resolve().parent / "fixtures"

# The tests import the package itself from here on.
sys.path.insert(0, str(TOOLS))

# Option bits, as in include/tupo.h.
FMT_TIME = 0x00010000
FMT_TICKS = 0x00020000
FMT_PERCENT = 0x00040000
FMT_HIER = 0x00080000
FMT_RECURSIONS = 0x00100000
FMT_CALLERS = 0x00200000
FMT_ADDRESS = 0x00400000
FMT_MODULE = 0x00800000
FMT_HEADER = 0x01000000
FMT_MODULES = 0x02000000
FMT_DEPTH = 0x04000000


def run_tool(*args, cwd=None):
    """Runs tools/tupo-report; gives (status, stdout, stderr)."""
    done = subprocess.run([sys.executable, str(TOOL), *map(str, args)], capture_output=True,
                          text=True, encoding="utf-8", cwd=cwd, timeout=120,
                          env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    return done.returncode, done.stdout, done.stderr
