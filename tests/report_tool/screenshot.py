"""Saves a screenshot of a tupo-report page, as the README shows it.
    /usr/bin/python3 tests/report_tool/screenshot.py PAGE.html OUT.png [FRAGMENT] [--full]
--full makes the window as tall as the page, so that a deep flame graph is
in the picture whole."""

import pathlib
import sys
import time

from browser import Browser

WIDTH, HEIGHT = 1400, 1000


def main():
    args = [a for a in sys.argv[1:] if a != "--full"]
    full = len(args) < len(sys.argv) - 1
    page, out = args[0], args[1]
    fragment = args[2] if len(args) > 2 else ""
    with Browser(WIDTH, HEIGHT) as b:
        b.driver.get(pathlib.Path(page).resolve().as_uri() + fragment)
        for _ in range(100):
            if b.driver.execute_script("return document.body.dataset.ready === '1'"):
                break
            time.sleep(0.05)
        time.sleep(0.3)
        if full:
            # The window's own frame takes some of its height.
            page_height, frame = b.driver.execute_script(
                "return [document.documentElement.scrollHeight, window.outerHeight - window.innerHeight]")
            b.driver.set_window_size(WIDTH, max(HEIGHT, page_height + frame))
            time.sleep(0.3)
        b.driver.save_screenshot(out)
        errors = b.console_errors()
        if errors:
            print("console errors:", errors, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
