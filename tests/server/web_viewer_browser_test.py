#!/usr/bin/python3
"""The web viewer in a real browser: headless Chromium (driven by Selenium) against the real
build/ostavel-relay and the real build/ostavel with its demo camera.

A phone-sized page logs in with the CID the camera was given, refuses a wrong password, shows
the live picture and its changes, lists the alarm of the demo scene's change with its two
pictures, and sends the shutdown order that the camera (OSTAVEL_SHUTDOWN=dry-run) reports.
With --screenshots DIR the live and the alarm page are saved there (390 x 844, as a phone).

With --cluster the same page watches through two relay nodes sharing a nats-server (started
here, with JetStream, on loopback): the camera is connected to node A through a small TCP
forwarder, the browser logs in at node B and sees the live picture, the demo scene's alarm
uploaded at A is listed at B and mailed once (the SMTP sink, smtp_sink.py, counts the mails);
then A is killed, the forwarder points at B, the camera logs in at B with the same CID and the
page at B shows its picture again.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

PASSWORD = "garden7"
MAILBOX = "owner@example.org"
PHONE = {"width": 390, "height": 844, "pixelRatio": 2}


def fail(message):
    raise AssertionError(message)


def wait_until(condition, timeout_s, what):
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        try:
            value = condition()
        except WebDriverException:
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


def find_program(setting, name):
    path = os.environ.get(setting) or shutil.which(name)
    if not path:
        fail("%s not found (install it, or set %s)" % (name, setting))
    return path


def start_browser(folder, language):
    options = webdriver.ChromeOptions()
    options.binary_location = find_program("OSTAVEL_CHROMIUM", "chromium")
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--lang=" + language,
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="profile-", dir=folder)):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.add_experimental_option("prefs", {"intl.accept_languages": language})
    options.add_experimental_option("mobileEmulation", {"deviceMetrics": PHONE})
    service = Service(find_program("OSTAVEL_CHROMEDRIVER", "chromedriver"),
                      log_output=os.path.join(folder, "chromedriver.log"))
    return webdriver.Chrome(options=options, service=service)


def visible(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def live_picture(driver):
    return driver.execute_script(
        "const p = document.getElementById('live-picture');"
        "return p.src.startsWith('blob:') && p.complete && p.naturalWidth > 0"
        " ? [p.src, p.naturalWidth, p.naturalHeight] : null;")


def loaded_alarm_pictures(driver):
    return driver.execute_script(
        "const first = document.querySelector('#alarm-list li');"
        "if (!first) return null;"
        "const images = [...first.querySelectorAll('img')];"
        "return images.length === 2 && images.every(i => i.complete && i.naturalWidth === 176"
        " && i.naturalHeight === 144) ? images.map(i => i.getAttribute('src')) : null;")


class Forwarder:
    """A TCP forwarder on loopback: the camera has one relay address, this switches its target
    (and closes what it forwards when the target changes or goes away)."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def switch(self, target_port):
        with self.lock:
            self.target_port = target_port
            pairs, self.open = self.open, []
        for pair in pairs:
            for end in pair:
                self._close(end)

    def stop(self):
        self.stopped = True
        self._close(self.listener)
        self.switch(self.target_port)

    @staticmethod
    def _close(end):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        end.close()

    def _accept(self):
        while not self.stopped:
            try:
                inner, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                port = self.target_port
            try:
                outer = socket.create_connection(("127.0.0.1", port), timeout=5)
                outer.settimeout(None)
            except OSError:
                self._close(inner)
                continue
            with self.lock:
                self.open.append((inner, outer))
            for source, sink in ((inner, outer), (outer, inner)):
                threading.Thread(target=self._pipe, args=(source, sink), daemon=True).start()

    def _pipe(self, source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            self._close(end)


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


def start_camera(arguments, folder, relay_port):
    camera_folder = os.path.join(folder, "camera")
    os.makedirs(camera_folder)
    camera_program = os.path.join(camera_folder, "ostavel")
    shutil.copy(arguments.camera, camera_program)
    write_camera_config(os.path.join(camera_folder, "kelvaroconfigfile.ini"),
                        {8: MAILBOX, 17: PASSWORD})
    env = dict(os.environ, OSTAVEL_CAMERA="demo", QT_QPA_PLATFORM="offscreen",
               OSTAVEL_SHUTDOWN="dry-run", OSTAVEL_RELAY_HOST="127.0.0.1",
               OSTAVEL_RELAY_PORT=str(relay_port))
    return Program([camera_program], camera_folder, "camera", env)


def log_in(driver, url, cid):
    driver.get(url)
    wait_until(lambda: visible(driver, "login-view"), 10, "the login page")
    driver.find_element(By.ID, "cid").send_keys(cid)
    driver.find_element(By.ID, "password").send_keys(PASSWORD)
    driver.find_element(By.ID, "login-button").click()
    wait_until(lambda: visible(driver, "live-view"), 10, "the live page")


def received_mails(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("mail-"))


def run_cluster(arguments, folder):
    programs = []
    driver = None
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
        driver = start_browser(folder, "zh-CN")
        url = "http://127.0.0.1:%s/" % node_b.http_port
        log_in(driver, url, cid)
        first = wait_until(lambda: live_picture(driver), 15, "the live picture at node B")
        if first[1:] != [176, 144]:
            fail("the live picture is %dx%d, not 176x144" % (first[1], first[2]))
        wait_until(lambda: (live_picture(driver) or first)[0] != first[0], 15,
                   "a second live picture at node B")
        wait_until(lambda: text_of(driver, "online-state") == "在线", 5, "在线 at node B")

        # The demo scene's alarm, uploaded at A, is listed at B with both pictures.
        driver.find_element(By.ID, "tab-alarms").click()
        wait_until(lambda: loaded_alarm_pictures(driver), 60, "the alarm's pictures at node B")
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
        driver.find_element(By.ID, "tab-live").click()
        forwarder.switch(int(node_b.camera_port))
        node_a.process.kill()
        node_a.process.wait()
        wait_until(lambda: re.search(r"CID %s \(known\) logged in" % cid, node_b.stderr()), 60,
                   "the camera's login at node B with CID %s" % cid)
        before = live_picture(driver) or ["none"]
        wait_until(lambda: (live_picture(driver) or before)[0] != before[0], 30,
                   "a live picture at node B from the camera now connected there")
        wait_until(lambda: text_of(driver, "online-state") == "在线", 10, "在线 again")
        if len(received_mails(mail_folder)) != 1:
            fail("a second mail arrived")
        print("web viewer across two relay nodes in Chromium: 1 passed, 0 failed")
    except BaseException:
        for program in programs:
            sys.stderr.write("---- %s stderr ----\n%s\n" % (program.err_path, program.stderr()[-8000:]))
        raise
    finally:
        if driver is not None:
            driver.quit()
        if forwarder is not None:
            forwarder.stop()
        for program in reversed(programs):
            program.stop()


def run(arguments, folder):
    camera_folder = os.path.join(folder, "camera")
    os.makedirs(camera_folder)
    camera_program = os.path.join(camera_folder, "ostavel")
    shutil.copy(arguments.camera, camera_program)
    config_path = os.path.join(camera_folder, "kelvaroconfigfile.ini")
    write_camera_config(config_path, {8: MAILBOX, 17: PASSWORD})

    relay = Program([arguments.relay, "--bind", "127.0.0.1", "--camera-port", "0",
                     "--http-port", "0", "--data-dir", os.path.join(folder, "data"),
                     "--password-hash-cost", "minimal", "--log-level", "debug",
                     "--login-failure-delay-ms", "200"], folder, "relay")
    programs = [relay]
    driver = None
    try:
        log = wait_until(lambda: re.search(r"listening for cameras on 127\.0\.0\.1:(\d+)",
                                           relay.stderr()) and relay.stderr(), 15, "the relay")
        camera_port = re.search(r"listening for cameras on 127\.0\.0\.1:(\d+)", log).group(1)
        http_port = re.search(r"web viewer on http://127\.0\.0\.1:(\d+)", log).group(1)
        env = dict(os.environ, OSTAVEL_CAMERA="demo", QT_QPA_PLATFORM="offscreen",
                   OSTAVEL_SHUTDOWN="dry-run", OSTAVEL_RELAY_HOST="127.0.0.1",
                   OSTAVEL_RELAY_PORT=camera_port)
        camera = Program([camera_program], camera_folder, "camera", env)
        programs.append(camera)
        logged_in = wait_until(lambda: re.search(r"CID (\d+) \(new\) logged in", relay.stderr()),
                               30, "the camera's login")
        # The number the relay gave the camera, which its window shows on the relay line.
        cid = logged_in.group(1)

        driver = start_browser(folder, "zh-CN")
        url = "http://127.0.0.1:%s/" % http_port
        driver.get(url)
        wait_until(lambda: visible(driver, "login-view"), 10, "the login page")
        if not visible(driver, "plain-notice"):
            fail("the page does not say that plain HTTP is not encrypted")

        # A wrong password, then the right one.
        driver.find_element(By.ID, "cid").send_keys(cid)
        driver.find_element(By.ID, "password").send_keys("not-it")
        driver.find_element(By.ID, "login-button").click()
        wait_until(lambda: text_of(driver, "login-error") == "密码错误", 10, "密码错误")
        if visible(driver, "live-view"):
            fail("a wrong password opened the live page")
        password = driver.find_element(By.ID, "password")
        password.clear()
        password.send_keys(PASSWORD)
        driver.find_element(By.ID, "login-button").click()
        wait_until(lambda: visible(driver, "live-view"), 10, "the live page")
        driver.execute_script("window.notReloaded = true;")

        # The live picture within 10 s, then a newer one (the camera sends one every 3 s).
        first = wait_until(lambda: live_picture(driver), 10, "the first live picture")
        if first[1:] != [176, 144]:
            fail("the live picture is %dx%d, not 176x144" % (first[1], first[2]))
        wait_until(lambda: (live_picture(driver) or first)[0] != first[0], 10,
                   "a second live picture")
        wait_until(lambda: text_of(driver, "online-state") == "在线", 5, "在线")
        if not text_of(driver, "picture-time").startswith("最新画面："):
            fail("no time of the latest picture: %r" % text_of(driver, "picture-time"))
        rendering = driver.execute_script(
            "return getComputedStyle(document.getElementById('live-picture')).imageRendering;")
        if rendering != "pixelated":
            fail("the live picture is scaled with %r, not pixelated" % rendering)
        if arguments.screenshots:
            driver.find_element(By.ID, "plain-dismiss").click()
            time.sleep(0.3)
            driver.save_screenshot(os.path.join(arguments.screenshots, "web-live.png"))

        # The demo scene changes ten seconds after the camera starts: its alarm is listed
        # with both pictures, without the page being loaded again.
        driver.find_element(By.ID, "tab-alarms").click()
        pictures = wait_until(lambda: loaded_alarm_pictures(driver), 60, "the alarm's two pictures")
        if not all(re.fullmatch(r"/api/alarms/\d+/(before|after)\.jpg", p) for p in pictures):
            fail("unexpected picture addresses %r" % pictures)
        if not driver.execute_script("return window.notReloaded === true;"):
            fail("the page was loaded again")
        if arguments.screenshots:
            time.sleep(0.5)
            driver.save_screenshot(os.path.join(arguments.screenshots, "web-alarms.png"))
        driver.find_element(By.CSS_SELECTOR, "#alarm-list li img").click()
        wait_until(lambda: visible(driver, "lightbox") and driver.execute_script(
            "return document.getElementById('lightbox-picture').naturalWidth === 176;"), 5,
            "the enlarged picture")
        driver.find_element(By.ID, "lightbox").click()
        wait_until(lambda: not visible(driver, "lightbox"), 5, "the enlarged picture to close")

        # The shutdown order, confirmed, reaches the camera.
        driver.find_element(By.ID, "tab-live").click()
        driver.find_element(By.ID, "shutdown-button").click()
        wait_until(lambda: visible(driver, "confirm"), 5, "the confirmation")
        if "shutdown requested" in camera.stdout():
            fail("the camera shut down before the confirmation")
        driver.find_element(By.ID, "confirm-yes").click()
        wait_until(lambda: "shutdown requested" in camera.stdout(), 15,
                   "`shutdown requested` from the camera")
        wait_until(lambda: re.search(r"CID %s: RemoteShutdown sent, asked by web viewer session "
                                     r"[0-9a-f]{8} from 127\.0\.0\.1" % cid, relay.stderr()), 5,
                   "the relay's log of who asked")
        driver.quit()
        driver = None

        # A browser that prefers English gets the page in English.
        driver = start_browser(folder, "en-US")
        driver.get(url)
        wait_until(lambda: visible(driver, "login-view"), 10, "the English login page")
        if driver.find_element(By.CSS_SELECTOR, "#login-form h2").text != "Log in to a camera":
            fail("the page is not in English for an English browser")
        print("web viewer in Chromium: 1 passed, 0 failed")
    except BaseException:
        for program in programs:
            sys.stderr.write("---- %s stderr ----\n%s\n" % (program.err_path, program.stderr()[-6000:]))
        raise
    finally:
        if driver is not None:
            driver.quit()
        for program in reversed(programs):
            program.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--camera", required=True)
    parser.add_argument("--screenshots")
    parser.add_argument("--cluster", action="store_true",
                        help="two relay nodes sharing a nats-server instead of one relay")
    parser.add_argument("--nats-server", default=os.environ.get("OSTAVEL_NATS_SERVER") or
                        shutil.which("nats-server") or shutil.which("nats-server",
                                                                    path="/usr/sbin:/usr/bin"))
    parser.add_argument("--smtp-sink", default=os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "smtp_sink.py"))
    arguments = parser.parse_args()
    arguments.relay = os.path.abspath(arguments.relay)
    arguments.camera = os.path.abspath(arguments.camera)
    folder = tempfile.mkdtemp(prefix="ostavel-web-")
    try:
        if arguments.cluster:
            if not arguments.nats_server:
                fail("nats-server not found (install it, or set OSTAVEL_NATS_SERVER)")
            run_cluster(arguments, folder)
        else:
            run(arguments, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
