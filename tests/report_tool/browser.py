"""Headless Chromium through WebDriver (Debian's chromium, chromium-driver
and python3-selenium), for the tests of tupo-report's HTML page."""

import os
import shutil
import tempfile


def find_program(setting, *names):
    """A program named by an environment setting, or the first of names on
    PATH, or None."""
    chosen = os.environ.get(setting)
    if chosen:
        return chosen
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


class Browser:
    """One headless Chromium with a profile of its own, closed on exit."""

    def __init__(self, width=1400, height=900):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        chromium = find_program("TUPO_CHROMIUM", "chromium", "chromium-browser", "google-chrome")
        driver = find_program("TUPO_CHROMEDRIVER", "chromedriver")
        if not chromium or not driver:
            raise RuntimeError("chromium and chromedriver are needed (Debian: chromium, chromium-driver); "
                               "or set TUPO_CHROMIUM and TUPO_CHROMEDRIVER")
        self.profile = tempfile.mkdtemp(prefix="tupo-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    f"--user-data-dir={self.profile}", f"--window-size={width},{height}"):
            options.add_argument(arg)
        # Chromium's sandbox refuses to start as root; elsewhere keep it.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(driver), options=options)
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
