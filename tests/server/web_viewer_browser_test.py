#!/usr/bin/python3
"""The web viewer in a real browser, headless Chromium (Selenium) or Firefox ESR (Marionette),
against the real build/ostavel-relay and the real build/ostavel with its demo camera.

The page is loaded through a small forwarder that can hold back /api/session: the login form
shows while the relay has not answered. A phone-sized page logs in with the CID the camera was
given, refuses a wrong password, shows the live picture and its changes, lists the alarm of the
demo scene's change with its two pictures, and sends the shutdown order that the camera
(OSTAVEL_SHUTDOWN=dry-run) reports. At 390 x 844 (a phone upright), 844 x 390 (on its side) and
1280 x 800 (a desktop) the boxes are measured: the live picture and the thumbnails keep the
camera's 176:144, the tab bar covers neither the picture nor the shutdown button, the enlarged
picture and its close button lie inside the window, and real clicks reach the buttons. Dates
follow the browser's language (zh-CN, en-US, de-DE). While the camera is stopped the shutdown
button is disabled; once it is back, enabled again.
With --screenshots DIR the live and the alarm page are saved there (390 x 844, Chromium, as in
the README); with --all-screenshots DIR every size and view of the browser under test.

With --hd-camera the HD live path instead: a camera that sends HD (ostavel_hd_test_camera's canned
640 x 480 clip at 15 frames a second, or with "demo" the camera program itself) and a phone-sized
page that shows it on its canvas at the camera's rate, HD by default; its switch goes to the slow
sequence and back; the alarm's enlarged picture is the full-size one; and a browser without
WebCodecs gets the relay's JPEGs of the HD frames, about five a second.

With --cluster the same page watches through two relay nodes sharing a nats-server (started
here, with JetStream, on loopback): the camera is connected to node A through a small TCP
forwarder, the browser logs in at node B and sees the live picture, the demo scene's alarm
uploaded at A is listed at B and mailed once (the SMTP sink, smtp_sink.py, counts the mails);
then A is killed, the forwarder points at B, the camera logs in at B with the same CID and the
page at B shows its picture again.
"""
import argparse
import datetime
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zoneinfo

from loopback_forwarders import Forwarder, HoldingProxy
from web_browsers import BROWSERS, TIME_ZONE, BrowserError, ChromiumPage

PASSWORD = "garden7"
MAILBOX = "owner@example.org"
PHONE = {"width": 390, "height": 844, "pixelRatio": 2}
# (name, width, height, device pixel ratio)
SIZES = (("phone", 390, 844, 2), ("landscape", 844, 390, 2), ("desktop", 1280, 800, 1))
PICTURE_ASPECT = 176 / 144


def fail(message):
    raise AssertionError(message)


def wait_until(condition, timeout_s, what):
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        try:
            value = condition()
        except BrowserError:
            value = None
        if value:
            return value
        time.sleep(0.1)
    fail("timed out after %g s waiting for %s" % (timeout_s, what))


def write_camera_config(path, items):
    """The camera's settings file: 18 items, each a 16-bit little-endian length and GBK bytes."""
    data = b""
    for number in range(1, 19):
        text = items.get(number, "").encode("gbk")
        data += struct.pack("<H", len(text)) + text
    with open(path, "wb") as out:
        out.write(data)


class Program:
    def __init__(self, arguments, folder, name, env=None):
        self.out_path = os.path.join(folder, name + ".out")
        self.err_path = os.path.join(folder, name + ".err")
        self.process = subprocess.Popen(
            arguments, cwd=folder, env=env, stdin=subprocess.DEVNULL,
            stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def live_picture(page):
    return page.js(
        "const p = document.getElementById('live-picture');"
        "return p.src.startsWith('blob:') && p.complete && p.naturalWidth > 0"
        " ? [p.src, p.naturalWidth, p.naturalHeight] : null;")


def loaded_alarm_pictures(page):
    return page.js(
        "const first = document.querySelector('#alarm-list li');"
        "if (!first) return null;"
        "const images = [...first.querySelectorAll('img')];"
        "return images.length === 2 && images.every(i => i.complete && i.naturalWidth === 176"
        " && i.naturalHeight === 144) ? images.map(i => i.getAttribute('src')) : null;")


def show_logs(programs, tail):
    """What the programs said, after a failure."""
    for program in programs:
        sys.stderr.write("---- %s stderr ----\n%s\n" % (program.err_path, program.stderr()[-tail:]))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_relay(arguments, folder, name, extra):
    relay = Program([arguments.relay, "--bind", "127.0.0.1", "--camera-port", "0",
                     "--http-port", "0", "--data-dir", os.path.join(folder, name),
                     "--password-hash-cost", "minimal", "--log-level", "debug",
                     "--login-failure-delay-ms", "200"] + extra, folder, name)
    log = wait_until(lambda: re.search(r"listening for cameras on 127\.0\.0\.1:(\d+)",
                                       relay.stderr()) and relay.stderr(), 15, "relay " + name)
    relay.camera_port = re.search(r"listening for cameras on 127\.0\.0\.1:(\d+)", log).group(1)
    relay.http_port = re.search(r"web viewer on http://127\.0\.0\.1:(\d+)", log).group(1)
    return relay


def start_camera(arguments, folder, relay_port, name="camera"):
    """The camera program in its own folder; started again there, it keeps its CID."""
    camera_folder = os.path.join(folder, "camera")
    camera_program = os.path.join(camera_folder, "ostavel")
    if not os.path.exists(camera_program):
        os.makedirs(camera_folder)
        shutil.copy(arguments.camera, camera_program)
        write_camera_config(os.path.join(camera_folder, "kelvaroconfigfile.ini"),
                            {8: MAILBOX, 17: PASSWORD})
    env = dict(os.environ, OSTAVEL_CAMERA="demo", QT_QPA_PLATFORM="offscreen",
               OSTAVEL_SHUTDOWN="dry-run", OSTAVEL_RELAY_HOST="127.0.0.1",
               OSTAVEL_RELAY_PORT=str(relay_port))
    return Program([camera_program], camera_folder, name, env)


def log_in(page, url, cid):
    page.get(url)
    wait_until(lambda: page.visible("login-view"), 10, "the login page")
    page.type("#cid", cid)
    page.type("#password", PASSWORD)
    page.click("#login-button")
    wait_until(lambda: page.visible("live-view"), 10, "the live page")


def received_mails(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("mail-"))


def run_cluster(arguments, folder):
    programs = []
    page = None
    forwarder = None
    try:
        nats_port = free_port()
        nats = Program([arguments.nats_server, "-js", "-a", "127.0.0.1", "-p", str(nats_port),
                        "-sd", os.path.join(folder, "nats")], folder, "nats")
        programs.append(nats)
        wait_until(lambda: "Server is ready" in nats.stderr(), 15, "nats-server")
        mail_folder = os.path.join(folder, "mails")
        os.makedirs(mail_folder)
        sink = Program(["/usr/bin/python3", arguments.smtp_sink, "--out", mail_folder], folder,
                       "smtp-sink")
        programs.append(sink)
        smtp_port = wait_until(lambda: re.match(r"port (\d+)\n", sink.stdout()), 15,
                               "the SMTP sink").group(1)
        common = ["--nats", "nats://127.0.0.1:%d" % nats_port, "--smtp-url",
                  "smtp://127.0.0.1:%s" % smtp_port, "--cluster-lease-renew-ms", "500",
                  "--cluster-lease-ms", "2000"]
        node_a = start_relay(arguments, folder, "node-a", common + ["--node-name", "a"])
        programs.append(node_a)
        node_b = start_relay(arguments, folder, "node-b", common + ["--node-name", "b"])
        programs.append(node_b)
        forwarder = Forwarder(int(node_a.camera_port))
        camera = start_camera(arguments, folder, forwarder.port)
        programs.append(camera)
        cid = wait_until(lambda: re.search(r"CID (\d+) \(new\) logged in", node_a.stderr()), 30,
                         "the camera's login at node A").group(1)

        # The browser logs in at node B, which never saw the camera.
        page = ChromiumPage(folder, "zh-CN", PHONE)
        url = "http://127.0.0.1:%s/" % node_b.http_port
        log_in(page, url, cid)
        first = wait_until(lambda: live_picture(page), 15, "the live picture at node B")
        if first[1:] != [176, 144]:
            fail("the live picture is %dx%d, not 176x144" % (first[1], first[2]))
        wait_until(lambda: (live_picture(page) or first)[0] != first[0], 15,
                   "a second live picture at node B")
        wait_until(lambda: page.text("online-state") == "在线", 5, "在线 at node B")

        # The demo scene's alarm, uploaded at A, is listed at B with both pictures.
        page.click("#tab-alarms")
        wait_until(lambda: loaded_alarm_pictures(page), 60, "the alarm's pictures at node B")
        if "CID %s: alarm" % cid not in node_a.stderr():
            fail("the alarm was not uploaded at node A")
        # Mailed once, by whichever node took it from the work queue.
        wait_until(lambda: received_mails(mail_folder), 30, "the alarm mail")
        time.sleep(3)
        mails = received_mails(mail_folder)
        if len(mails) != 1:
            fail("%d mails arrived, not one" % len(mails))
        with open(os.path.join(mail_folder, mails[0], "parts.txt")) as parts:
            if parts.read().split() != ["image/jpeg", "before.jpg", "image/jpeg", "after.jpg"]:
                fail("the mail does not carry both pictures")

        # Node A dies; the camera's one address now leads to B, and it keeps its number.
        page.click("#tab-live")
        forwarder.switch(int(node_b.camera_port))
        node_a.process.kill()
        node_a.process.wait()
        wait_until(lambda: re.search(r"CID %s \(known\) logged in" % cid, node_b.stderr()), 60,
                   "the camera's login at node B with CID %s" % cid)
        before = live_picture(page) or ["none"]
        wait_until(lambda: (live_picture(page) or before)[0] != before[0], 30,
                   "a live picture at node B from the camera now connected there")
        wait_until(lambda: page.text("online-state") == "在线", 10, "在线 again")
        if len(received_mails(mail_folder)) != 1:
            fail("a second mail arrived")
        print("web viewer across two relay nodes in Chromium: 1 passed, 0 failed")
    except BaseException:
        show_logs(programs, 8000)
        raise
    finally:
        if page is not None:
            page.quit()
        if forwarder is not None:
            forwarder.stop()
        for program in reversed(programs):
            program.stop()


def boxes(page, *selectors):
    """getBoundingClientRect of each selector's first element: [left, top, width, height]."""
    return page.js("return arguments[0].map((selector) => {"
                   "  const element = document.querySelector(selector);"
                   "  if (!element) return null;"
                   "  const r = element.getBoundingClientRect();"
                   "  return [r.left, r.top, r.width, r.height];"
                   "});", list(selectors))


def overlap(a, b):
    across = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
    down = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
    return across > 0.5 and down > 0.5


def clipped(box, frame):
    """The part of box that frame shows (a scrolled-away part is not on the screen)."""
    left, top = max(box[0], frame[0]), max(box[1], frame[1])
    right = min(box[0] + box[2], frame[0] + frame[2])
    bottom = min(box[1] + box[3], frame[1] + frame[3])
    return [left, top, max(0, right - left), max(0, bottom - top)]


def check_inside(box, size, what):
    _, width, height, _ = size
    if box[0] < -0.5 or box[1] < -0.5 or box[0] + box[2] > width + 0.5 or \
            box[1] + box[3] > height + 0.5:
        fail("%s at %dx%d lies outside the window: %r" % (what, width, height, box))


def check_shape(box, size, what):
    if box[3] <= 0 or abs(box[2] / box[3] - PICTURE_ASPECT) > 0.015:
        fail("%s at %dx%d is %.1f x %.1f, not 176:144" % (what, size[1], size[2], box[2], box[3]))


def button_disabled(page, element_id):
    return page.js("return document.getElementById(arguments[0]).disabled;", element_id)


class Screenshots:
    """--screenshots: the README's two pictures (Chromium, phone upright); --all-screenshots:
    every view at every size, to be looked at."""

    def __init__(self, arguments):
        self.readme_folder = arguments.screenshots
        self.all_folder = arguments.all_screenshots

    def take(self, page, view, size):
        name, width, height, _ = size
        paths = []
        if self.all_folder:
            paths.append(os.path.join(self.all_folder, "%s-%s-%dx%d.png"
                                      % (page.name, view, width, height)))
        if self.readme_folder and page.name == "chromium" and name == "phone" and \
                view in ("live", "alarms"):
            paths.append(os.path.join(self.readme_folder, "web-%s.png" % view))
        if paths:
            # Two frames drawn: what the last change laid out is on the screen.
            page.js("return new Promise((done) =>"
                    " requestAnimationFrame(() => requestAnimationFrame(done)));")
        for path in paths:
            page.screenshot(path)


def check_live_layout(page, size, screenshots):
    picture, frame, button, tabs = boxes(page, "#live-picture", ".picture-frame",
                                         "#shutdown-button", "#tabs")
    check_shape(picture, size, "the live picture")
    check_shape(frame, size, "the live picture's frame")
    for box, what in ((picture, "the live picture"), (button, "the shutdown button")):
        check_inside(box, size, what)
        if overlap(box, tabs):
            fail("the tab bar %r covers %s %r at %dx%d" % (tabs, what, box, size[1], size[2]))
    check_inside(tabs, size, "the tab bar")
    screenshots.take(page, "live", size)
    # A real click reaches the button: the browser clicks what lies on top at its middle.
    page.click("#shutdown-button")
    wait_until(lambda: page.visible("confirm"), 5, "the confirmation at %dx%d" % size[1:3])
    page.click("#confirm-no")
    wait_until(lambda: not page.visible("confirm"), 5, "the confirmation to close")


def check_alarm_layout(page, size, screenshots):
    first = "#alarm-list li:first-child .alarm-pictures button:%s-child img"
    before, after, scroller, tabs = boxes(page, first % "first", first % "last", "main", "#tabs")
    for box, what in ((before, "the thumbnail before the alarm"), (after, "the alarm's thumbnail")):
        check_shape(box, size, what)
        if overlap(clipped(box, scroller), tabs):
            fail("the tab bar %r covers %s %r at %dx%d" % (tabs, what, box, size[1], size[2]))
        if size[0] != "landscape":
            check_inside(box, size, what)  # on its side a phone scrolls to the pictures
    screenshots.take(page, "alarms", size)
    page.click("#alarm-list li:first-child img")
    wait_until(lambda: page.visible("lightbox") and page.js(
        "const p = document.getElementById('lightbox-picture');"
        "return p.complete && p.naturalWidth === 176;"), 5, "the enlarged picture")
    picture, close = boxes(page, "#lightbox-picture", "#lightbox-close")
    check_shape(picture, size, "the enlarged picture")
    check_inside(picture, size, "the enlarged picture")
    check_inside(close, size, "the close button")
    if overlap(picture, close):
        fail("the close button covers the enlarged picture at %dx%d" % size[1:3])
    if picture[2] < 0.6 * size[1] and picture[3] < 0.6 * size[2]:
        fail("the enlarged picture is only %.0f x %.0f at %dx%d" % (picture[2], picture[3],
                                                                     size[1], size[2]))
    screenshots.take(page, "picture", size)
    page.click("#lightbox-close")
    wait_until(lambda: not page.visible("lightbox"), 5, "the enlarged picture to close")


def expected_date(language, ms):
    """How the browser writes a time in its language, in the browsers' time zone."""
    t = datetime.datetime.fromtimestamp(ms / 1000, zoneinfo.ZoneInfo(TIME_ZONE))
    if language == "en-US":
        return "%02d/%02d/%04d, %02d:%02d:%02d %s" % (
            t.month, t.day, t.year, t.hour % 12 or 12, t.minute, t.second,
            "AM" if t.hour < 12 else "PM")
    if language == "de-DE":
        return "%02d.%02d.%04d, %02d:%02d:%02d" % (t.day, t.month, t.year, t.hour, t.minute,
                                                   t.second)
    return "%04d/%02d/%02d %02d:%02d:%02d" % (t.year, t.month, t.day, t.hour, t.minute, t.second)


def check_dates(page, language):
    """The newest alarm's heading, and a day past the 12th, which no month can be."""
    plain = lambda text: re.sub(r"[\s\u202f\u00a0]+", " ", text).strip()
    newest = page.js("return fetch('/api/alarms', {credentials: 'same-origin'})"
                     ".then((response) => response.json());")["alarms"][0]
    heading = wait_until(lambda: page.js(
        "const h = document.querySelector(`#alarm-list li[data-id='${arguments[0]}'] h3`);"
        "return h && h.innerText;", newest["id"]), 10, "the newest alarm's heading")
    if plain(heading) != expected_date(language, newest["atMs"]):
        fail("the %s browser shows the alarm of %d as %r, not %r" % (
            language, newest["atMs"], heading, expected_date(language, newest["atMs"])))
    known_ms = 1797604565000  # 18 December 2026, 14:36:05 UTC
    shown = plain(page.js("return formatTime(arguments[0]);", known_ms))
    if shown != expected_date(language, known_ms):
        fail("the %s browser writes 18 December 2026 as %r, not %r" % (
            language, shown, expected_date(language, known_ms)))


def run(arguments, folder):
    Browser = BROWSERS[arguments.browser]
    screenshots = Screenshots(arguments)
    relay = start_relay(arguments, folder, "relay", [])
    programs = [relay]
    page = None
    proxy = None
    try:
        camera = start_camera(arguments, folder, relay.camera_port)
        programs.append(camera)
        logged_in = wait_until(lambda: re.search(r"CID (\d+) \(new\) logged in", relay.stderr()),
                               30, "the camera's login")
        # The number the relay gave the camera, which its window shows on the relay line.
        cid = logged_in.group(1)
        proxy = HoldingProxy(int(relay.http_port), "/api/session")
        url = "http://127.0.0.1:%d/" % proxy.port

        # The login form is there while the relay has not answered whether a session is open.
        page = Browser(folder, "zh-CN", PHONE)
        proxy.hold()
        page.get(url)
        wait_until(lambda: proxy.held() and page.visible("login-view") and page.visible("cid"),
                   10, "the login form while /api/session waits")
        proxy.release()
        if not page.visible("plain-notice"):
            fail("the page does not say that plain HTTP is not encrypted")
        page.click("#plain-dismiss")
        wait_until(lambda: not page.visible("plain-notice"), 5, "the notice to go")

        # A wrong password, then the right one.
        page.type("#cid", cid)
        page.type("#password", "not-it")
        page.click("#login-button")
        wait_until(lambda: page.text("login-error") == "密码错误", 10, "密码错误")
        if page.visible("live-view"):
            fail("a wrong password opened the live page")
        page.type("#password", PASSWORD, clear=True)
        page.click("#login-button")
        wait_until(lambda: page.visible("live-view"), 10, "the live page")
        page.js("window.notReloaded = true;")

        # The live picture within 10 s, then a newer one (the camera sends one every 3 s and a
        # second more for each further 1024 bytes).
        first = wait_until(lambda: live_picture(page), 10, "the first live picture")
        if first[1:] != [176, 144]:
            fail("the live picture is %dx%d, not 176x144" % (first[1], first[2]))
        wait_until(lambda: (live_picture(page) or first)[0] != first[0], 10,
                   "a second live picture")
        wait_until(lambda: page.text("online-state") == "在线", 5, "在线")
        if not page.text("picture-time").startswith("最新画面："):
            fail("no time of the latest picture: %r" % page.text("picture-time"))
        rendering = page.js(
            "return getComputedStyle(document.getElementById('live-picture')).imageRendering;")
        if rendering != "pixelated":
            fail("the live picture is scaled with %r, not pixelated" % rendering)
        wait_until(lambda: not button_disabled(page, "shutdown-button"), 5,
                   "the shutdown button enabled for a camera online")
        for size in SIZES:
            page.resize(*size[1:])
            check_live_layout(page, size, screenshots)
        page.resize(*SIZES[0][1:])

        # The demo scene changes ten seconds after the camera starts: its alarm is listed
        # with both pictures, without the page being loaded again.
        page.click("#tab-alarms")
        pictures = wait_until(lambda: loaded_alarm_pictures(page), 60, "the alarm's two pictures")
        if not all(re.fullmatch(r"/api/alarms/\d+/(before|after)\.jpg", p) for p in pictures):
            fail("unexpected picture addresses %r" % pictures)
        if not page.js("return window.notReloaded === true;"):
            fail("the page was loaded again")
        check_dates(page, "zh-CN")
        for size in SIZES:
            page.resize(*size[1:])
            check_alarm_layout(page, size, screenshots)
        page.resize(*SIZES[0][1:])

        # The camera stops: the page says so and its shutdown button cannot be pressed, until
        # the camera (started again in its folder, so with its CID) is back.
        page.click("#tab-live")
        camera.stop()
        wait_until(lambda: page.text("online-state") == "离线" and
                   button_disabled(page, "shutdown-button"), 15,
                   "离线 and a disabled shutdown button")
        screenshots.take(page, "offline", SIZES[0])
        try:
            page.click("#shutdown-button")
        except BrowserError:
            pass  # a browser may refuse to click a disabled button at all
        if page.visible("confirm"):
            fail("the shutdown button of an offline camera opened the confirmation")
        camera = start_camera(arguments, folder, relay.camera_port, "camera-again")
        programs.append(camera)
        wait_until(lambda: re.search(r"CID %s \(known\) logged in" % cid, relay.stderr()), 30,
                   "the camera's second login with CID %s" % cid)
        wait_until(lambda: page.text("online-state") == "在线" and
                   not button_disabled(page, "shutdown-button"), 15,
                   "在线 and the shutdown button enabled again")

        # Loaded again with its session open: the login form while /api/session waits, then
        # the live page of that session.
        proxy.hold()
        page.get(url)
        wait_until(lambda: proxy.held() and page.visible("login-view") and
                   not page.visible("live-view"), 10, "the login form while /api/session waits")
        proxy.release()
        wait_until(lambda: page.visible("live-view"), 10, "the live page of the open session")

        # The shutdown order, confirmed, reaches the camera.
        wait_until(lambda: not button_disabled(page, "shutdown-button"), 15,
                   "the shutdown button enabled")
        page.click("#shutdown-button")
        wait_until(lambda: page.visible("confirm"), 5, "the confirmation")
        if "shutdown requested" in camera.stdout():
            fail("the camera shut down before the confirmation")
        page.click("#confirm-yes")
        wait_until(lambda: "shutdown requested" in camera.stdout(), 15,
                   "`shutdown requested` from the camera")
        wait_until(lambda: re.search(r"CID %s: RemoteShutdown sent, asked by web viewer session "
                                     r"[0-9a-f]{8} from 127\.0\.0\.1" % cid, relay.stderr()), 5,
                   "the relay's log of who asked")
        page.quit()
        page = None

        # A browser that prefers English gets the page in English; one that prefers German
        # gets the Chinese page; each writes dates its own way.
        for language, live_tab in (("en-US", "Live"), ("de-DE", "实时画面")):
            page = Browser(folder, language, PHONE)
            log_in(page, url, cid)
            if page.text("tab-live") != live_tab:
                fail("the %s browser shows the tab %r, not %r" % (language, page.text("tab-live"),
                                                               live_tab))
            page.click("#tab-alarms")
            wait_until(lambda: loaded_alarm_pictures(page), 10, "the alarms in " + language)
            check_dates(page, language)
            page.quit()
            page = None
        print("web viewer in %s: 1 passed, 0 failed" % page_name(arguments.browser))
    except BaseException:
        show_logs(programs, 6000)
        raise
    finally:
        if page is not None:
            page.quit()
        if proxy is not None:
            proxy.stop()
        for program in reversed(programs):
            program.stop()


# ---- HD: the camera's own picture, moving ----

def live_canvas(page):
    return page.js("const c = document.getElementById('live-canvas');"
                   "return !c.hidden && c.width > 0 ? [c.width, c.height] : null;")


def live_jpeg(page):
    return page.js("const p = document.getElementById('live-picture');"
                   "return !p.hidden && p.complete && p.naturalWidth > 0"
                   " ? [p.naturalWidth, p.naturalHeight] : null;")


def drawn_during(page, seconds, kind):
    """The pictures the page drew in the next `seconds`, as it logged them (with the capture
    time each carried)."""
    start = page.js("return performance.timeOrigin + performance.now();")
    time.sleep(seconds)
    return [entry for entry in page.js("return window.ostavelDrawLog.slice();")
            if entry["drawnMs"] >= start and entry["kind"] == kind]


def canvas_sample(page):
    """A few pixels of the canvas, where the test clip writes its frame number."""
    return page.js("const c = document.getElementById('live-canvas');"
                   "const data = c.getContext('2d').getImageData(0, 0, c.width, 8).data;"
                   "return Array.from(data.filter((_, i) => i % 40 === 0));")


def check_picture_box(page, size, width, height):
    picture, frame = boxes(page, "#live-canvas" if live_canvas(page) else "#live-picture",
                           ".picture-frame")
    check_inside(frame, size, "the HD picture's frame")
    if abs(frame[2] / frame[3] - width / height) > 0.015:
        fail("the picture's frame is %.1f x %.1f, not %d:%d" % (frame[2], frame[3], width, height))


def start_hd_camera(arguments, folder, relay):
    """A camera that sends HD: the canned clip of ostavel_hd_test_camera, or (--hd-camera demo)
    the camera program itself with its demo scene at 640 x 480."""
    if arguments.hd_camera == "demo":
        camera = start_camera(arguments, folder, relay.camera_port)
        cid = wait_until(lambda: re.search(r"CID (\d+) \(new\) logged in", relay.stderr()), 30,
                         "the camera's login").group(1)
        return camera, cid
    camera = Program([arguments.hd_camera, "--port", relay.camera_port, "--password", PASSWORD,
                      "--alarm", MAILBOX], folder, "hd-camera")
    cid = wait_until(lambda: re.search(r"camera 0: CID (\d+)", camera.stdout()), 30,
                     "the HD camera's login").group(1)
    wait_until(lambda: "alarm sent" in camera.stdout(), 15, "the HD camera's alarm")
    return camera, cid


def run_hd(arguments, folder):
    Browser = BROWSERS[arguments.browser]
    relay = start_relay(arguments, folder, "relay", [])
    programs = [relay]
    page = None
    try:
        camera, cid = start_hd_camera(arguments, folder, relay)
        programs.append(camera)
        wait_until(lambda: "HD connection from" in relay.stderr(), 30, "the HD connection")
        url = "http://127.0.0.1:%s/" % relay.http_port
        size = SIZES[0]

        # A browser that decodes H.264 itself: the camera's 640 x 480 frames on the canvas,
        # HD by default, at the camera's rate.
        page = Browser(folder, "zh-CN", PHONE)
        log_in(page, url, cid)
        page.resize(*size[1:])
        shown = wait_until(lambda: live_canvas(page), 15, "the HD picture on the canvas")
        if shown != [640, 480]:
            fail("the HD picture is %dx%d, not 640x480" % tuple(shown))
        if not page.js("return document.getElementById('hd-toggle').checked;"):
            fail("HD is not on by default")
        check_picture_box(page, size, 640, 480)
        frames = drawn_during(page, 3, "hd")
        if len(frames) < 30:
            fail("the page drew %d HD frames in 3 s, fewer than 10 a second" % len(frames))
        captures = [frame["captureUs"] for frame in frames]
        if captures != sorted(set(captures)):
            fail("the frames drawn repeat or run backwards")
        first = canvas_sample(page)
        wait_until(lambda: canvas_sample(page) != first, 2, "the picture to change")
        screenshots_of(arguments, page, "hd-live")

        # The switch for a metered link: the slow sequence, then HD again.
        page.click("#hd-toggle")
        wait_until(lambda: live_jpeg(page) == [176, 144], 15, "the slow sequence's picture")
        page.click("#hd-toggle")
        wait_until(lambda: live_canvas(page) == [640, 480], 15, "HD again")

        # The alarm's pictures at full size when enlarged.
        page.click("#tab-alarms")
        wait_until(lambda: loaded_alarm_pictures(page), 15, "the alarm's thumbnails")
        page.click("#alarm-list li:first-child img")
        wait_until(lambda: page.visible("lightbox") and page.js(
            "const p = document.getElementById('lightbox-picture');"
            "return p.complete && p.naturalWidth === 640;"), 10, "the enlarged full-size picture")
        picture, = boxes(page, "#lightbox-picture")
        check_inside(picture, size, "the enlarged full-size picture")
        if abs(picture[2] / picture[3] - 640 / 480) > 0.015:
            fail("the enlarged picture is %.1f x %.1f, not 4:3" % (picture[2], picture[3]))
        page.quit()
        page = None

        # The same page in a browser without WebCodecs: JPEGs made by the relay, at most five a
        # second.
        page = Browser(folder, "zh-CN", PHONE, webcodecs=False)
        log_in(page, url, cid)
        page.resize(*size[1:])
        wait_until(lambda: live_jpeg(page) == [640, 480], 15, "the HD JPEGs")
        check_picture_box(page, size, 640, 480)
        jpegs = drawn_during(page, 3, "jpeg")
        if not 6 <= len(jpegs) <= 16:
            fail("the page showed %d JPEGs in 3 s, not about five a second" % len(jpegs))
        screenshots_of(arguments, page, "hd-jpeg")
        if "HD frames decoded for a browser that takes JPEGs" not in relay.stderr():
            fail("the relay did not decode the HD frames")
        print("HD web viewer in %s: 1 passed, 0 failed" % page_name(arguments.browser))
    except BaseException:
        show_logs(programs, 6000)
        raise
    finally:
        if page is not None:
            page.quit()
        for program in reversed(programs):
            program.stop()


def screenshots_of(arguments, page, view):
    if arguments.all_screenshots:
        page.js("return new Promise((done) =>"
                " requestAnimationFrame(() => requestAnimationFrame(done)));")
        page.screenshot(os.path.join(arguments.all_screenshots, "%s-%s.png" % (page.name, view)))


def page_name(browser):
    return {"chromium": "Chromium", "firefox": "Firefox ESR"}[browser]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--camera", help="the camera program (not needed with --hd-camera PATH)")
    parser.add_argument("--hd-camera", help="the HD checks instead: PATH of ostavel_hd_test_camera,"
                        " or demo for the camera program's own HD (with --camera)")
    parser.add_argument("--browser", choices=sorted(BROWSERS), default="chromium")
    parser.add_argument("--screenshots", help="the README's two pictures into this folder")
    parser.add_argument("--all-screenshots", help="every view at every size into this folder")
    parser.add_argument("--cluster", action="store_true",
                        help="two relay nodes sharing a nats-server instead of one relay")
    parser.add_argument("--nats-server", default=os.environ.get("OSTAVEL_NATS_SERVER") or
                        shutil.which("nats-server") or shutil.which("nats-server",
                                                                    path="/usr/sbin:/usr/bin"))
    parser.add_argument("--smtp-sink", default=os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "smtp_sink.py"))
    arguments = parser.parse_args()
    arguments.relay = os.path.abspath(arguments.relay)
    if arguments.camera:
        arguments.camera = os.path.abspath(arguments.camera)
    elif arguments.hd_camera in (None, "demo"):
        fail("--camera is needed")
    if arguments.hd_camera and arguments.hd_camera != "demo":
        arguments.hd_camera = os.path.abspath(arguments.hd_camera)
    folder = tempfile.mkdtemp(prefix="ostavel-web-")
    try:
        if arguments.hd_camera:
            run_hd(arguments, folder)
        elif arguments.cluster:
            if not arguments.nats_server:
                fail("nats-server not found (install it, or set OSTAVEL_NATS_SERVER)")
            run_cluster(arguments, folder)
        else:
            run(arguments, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
