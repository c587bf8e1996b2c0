#!/usr/bin/python3
"""The web viewer in a real browser: headless Chromium (driven by Selenium) against the real
build/ostavel-relay and the real build/ostavel with its demo camera.

A phone-sized page logs in with the CID the camera was given, refuses a wrong password, shows
the live picture and its changes, lists the alarm of the demo scene's change with its two
pictures, and sends the shutdown order that the camera (OSTAVEL_SHUTDOWN=dry-run) reports.
With --screenshots DIR the live and the alarm page are saved there (390 x 844, as a phone).
"""
import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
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
    arguments = parser.parse_args()
    arguments.relay = os.path.abspath(arguments.relay)
    arguments.camera = os.path.abspath(arguments.camera)
    folder = tempfile.mkdtemp(prefix="ostavel-web-")
    try:
        run(arguments, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
