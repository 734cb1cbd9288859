"""Saves a screenshot of a tupo-report page, as the README shows it.
    /usr/bin/python3 tests/report_tool/screenshot.py PAGE.html OUT.png [FRAGMENT] [--full] [--width N] [--height N]
FRAGMENT is the page's address after #, e.g. "#v=flame" or "#v=all&f=12"
(or "#v=all&name=NAME": the function of that name selected). --full makes
the window as tall as the page, so that a deep flame graph is in the
picture whole."""

import argparse
import json
import pathlib
import re
import sys
import time

from browser import Browser


def main():
    p = argparse.ArgumentParser()
    p.add_argument("page")
    p.add_argument("out")
    p.add_argument("fragment", nargs="?", default="")
    p.add_argument("--full", action="store_true")
    p.add_argument("--width", type=int, default=1400)
    p.add_argument("--height", type=int, default=1000)
    a = p.parse_args()
    fragment = a.fragment
    m = re.search(r"name=([^&]+)", fragment)
    if m:
        data = json.loads(re.search(r'id="profile-data">(.*?)</script>',
                                    pathlib.Path(a.page).read_text(encoding="utf-8"), re.S).group(1))
        names = [data["strings"][s] for s in data["cap"]["funcs"]["name"]]
        fragment = fragment.replace(m.group(0), f"f={names.index(m.group(1))}")
    with Browser(a.width, a.height) as b:
        b.driver.get(pathlib.Path(a.page).resolve().as_uri() + fragment)
        for _ in range(100):
            if b.driver.execute_script("return document.body.dataset.ready === '1'"):
                break
            time.sleep(0.05)
        time.sleep(0.3)
        if a.full:
            # The window's own frame takes some of its height.
            page_height, frame = b.driver.execute_script(
                "return [document.documentElement.scrollHeight, window.outerHeight - window.innerHeight]")
            b.driver.set_window_size(a.width, max(a.height, page_height + frame))
            time.sleep(0.3)
        b.driver.save_screenshot(a.out)
        errors = b.console_errors()
        if errors:
            print("console errors:", errors, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
