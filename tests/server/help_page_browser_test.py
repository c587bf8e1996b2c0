#!/usr/bin/python3
"""The help page in headless Chromium, served by the real relay at /help and opened as the
installed file: the language asked for (?lang=), else the browser's, else Chinese, under the
relay's Content-Security-Policy.

Usage: help_page_browser_test.py --relay build/ostavel-relay --page server/web/page/help.html
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def shown_language(url, browser_language, profile):
    """The language of the article the page leaves visible, after its script ran."""
    command = ["chromium", "--headless", "--disable-gpu", "--no-first-run",
               f"--user-data-dir={profile}", f"--lang={browser_language}", f"--accept-lang={browser_language}",
               "--virtual-time-budget=3000", "--dump-dom", url]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")  # Chromium does not run as root otherwise
    dom = subprocess.run(command, capture_output=True, text=True, timeout=90,
                         env=dict(os.environ, LANGUAGE=browser_language)).stdout
    visible = [lang for lang, hidden in
               re.findall(r'<article id="help-[a-z]+" lang="([^"]+)"( hidden="")?>', dom)
               if not hidden]
    return visible


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    parser.add_argument("--page", required=True)
    options = parser.parse_args()

    failures = []
    with tempfile.TemporaryDirectory() as work:
        http_port = free_port()
        relay = subprocess.Popen(
            [options.relay, "--bind", "127.0.0.1", "--camera-port", str(free_port()),
             "--http-port", str(http_port), "--data-dir", os.path.join(work, "data")],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "relay.log"), "w"))
        try:
            base = f"http://127.0.0.1:{http_port}"
            for _ in range(200):
                try:
                    urllib.request.urlopen(base + "/healthz", timeout=1)
                    break
                except OSError:
                    time.sleep(0.05)
            page = "file://" + os.path.abspath(options.page)
            cases = [
                (base + "/help?lang=en", "zh-CN", ["en"]),
                (base + "/help?lang=zh", "en-US", ["zh-CN"]),
                (base + "/help", "en-US", ["en"]),
                (base + "/help", "zh-CN", ["zh-CN"]),
                (base + "/help", "de-DE", ["zh-CN"]),
                (page, "en-US", ["en"]),
                (page + "?lang=zh", "en-US", ["zh-CN"]),
            ]
            for number, (url, browser_language, expected) in enumerate(cases):
                got = shown_language(url, browser_language, os.path.join(work, f"p{number}"))
                if got != expected:
                    failures.append(f"{url} in a {browser_language} browser shows {got}, "
                                    f"not {expected}")
        finally:
            relay.terminate()
            relay.wait(timeout=10)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
