"""Saves a screenshot of a tupo-report page, as the README shows it.
    /usr/bin/python3 tests/report_tool/screenshot.py PAGE.html OUT.png [FRAGMENT]"""

import pathlib
import sys
import time

from browser import Browser


def main():
    page, out = sys.argv[1], sys.argv[2]
    fragment = sys.argv[3] if len(sys.argv) > 3 else ""
    with Browser(1400, 1000) as b:
        b.driver.get(pathlib.Path(page).resolve().as_uri() + fragment)
        for _ in range(100):
            if b.driver.execute_script("return document.body.dataset.ready === '1'"):
                break
            time.sleep(0.05)
        time.sleep(0.3)
        b.driver.save_screenshot(out)
        errors = b.console_errors()
        if errors:
            print("console errors:", errors, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
