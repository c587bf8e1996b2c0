#!/usr/bin/python3
"""From a frame's capture to its drawing in headless Chromium, on loopback through the real
build/ostavel-relay: a camera sends 640 x 480 HD at 15 frames a second, each frame with its
capture time (until the camera program sends HD itself, ostavel_hd_test_camera plays its canned
clip and stamps each frame as it sends it); the phone-sized page decodes it with WebCodecs and
notes when it drew each frame with the capture time the frame carried (window.ostavelDrawLog).
Prints the delay's median, 95 % and maximum and the frames the page drew a second; the goals are
a 95 % under 250 ms and at least 14 frames a second.

    bench/server/hd_latency.py [--build build] [--seconds 30] [--browser chromium]

Both programs and the browser run on this machine, so their clocks are one.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "server"))

from web_browsers import BROWSERS  # noqa: E402

PASSWORD = "bench-pw"
PHONE = {"width": 390, "height": 844, "pixelRatio": 2}


def wait_for(condition, timeout_s, what):
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise SystemExit("timed out waiting for " + what)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--browser", choices=sorted(BROWSERS), default="chromium")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    folder = tempfile.mkdtemp(prefix="ostavel-hd-latency-")
    processes = []
    page = None
    try:
        relay_err = os.path.join(folder, "relay.err")
        relay = subprocess.Popen(
            [os.path.join(build, "ostavel-relay"), "--bind", "127.0.0.1", "--camera-port", "0",
             "--http-port", "0", "--data-dir", os.path.join(folder, "data"),
             "--password-hash-cost", "minimal", "--log-level", "info"],
            stdout=subprocess.DEVNULL, stderr=open(relay_err, "wb"))
        processes.append(relay)
        log = wait_for(lambda: re.search(r"web viewer on http://127\.0\.0\.1:(\d+)",
                                         read(relay_err)) and read(relay_err), 15, "the relay")
        camera_port = re.search(r"listening for cameras on 127\.0\.0\.1:(\d+)", log).group(1)
        http_port = re.search(r"web viewer on http://127\.0\.0\.1:(\d+)", log).group(1)
        camera_out = os.path.join(folder, "camera.out")
        camera = subprocess.Popen(
            [os.path.join(build, "ostavel_hd_test_camera"), "--port", camera_port, "--password",
             PASSWORD], stdout=open(camera_out, "wb"), stderr=subprocess.DEVNULL)
        processes.append(camera)
        cid = wait_for(lambda: re.search(r"camera 0: CID (\d+)", read(camera_out)), 30,
                       "the camera").group(1)

        page = BROWSERS[arguments.browser](folder, "zh-CN", PHONE)
        page.get("http://127.0.0.1:%s/" % http_port)
        wait_for(lambda: page.visible("cid"), 10, "the login form")
        page.type("#cid", cid)
        page.type("#password", PASSWORD)
        page.click("#login-button")
        wait_for(lambda: page.js("return window.ostavelDrawLog.some(e => e.kind === 'hd');"), 20,
                 "the first HD frame drawn")
        time.sleep(2)  # past the held frames a page starts with
        start = page.js("return performance.timeOrigin + performance.now();")
        time.sleep(arguments.seconds)
        drawn = [entry for entry in page.js("return window.ostavelDrawLog.slice();")
                 if entry["kind"] == "hd" and entry["drawnMs"] >= start]
        if not drawn:
            raise SystemExit("no HD frame was drawn")
        delays = [entry["drawnMs"] - entry["captureUs"] / 1000.0 for entry in drawn]
        span_s = (drawn[-1]["drawnMs"] - start) / 1000.0
        print("capture -> drawn in %s at 390x844, 640x480, 15 fps, %d frames in %.0f s:"
              % (arguments.browser, len(drawn), span_s))
        print("  median %.1f ms, 95 %% %.1f ms, max %.1f ms (goal: 95 %% under 250 ms)"
              % (percentile(delays, 0.5), percentile(delays, 0.95), max(delays)))
        print("  frames drawn: %.1f a second (goal: at least 14)" % (len(drawn) / arguments.seconds))
    finally:
        if page is not None:
            page.quit()
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
