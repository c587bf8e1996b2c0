"""One page in a real headless browser, the same few operations in Chromium (Selenium and
chromedriver) and in Firefox ESR (Marionette): open, run a script, click an element the way a
user does (the browser hit-tests the point, so a click on a covered element fails), type, set
the window's size, screenshot. A browser may be made without WebCodecs (webcodecs=False), as
one without a video decoder of its own.

Both browsers get the language they are asked for and the time zone TIME_ZONE, so that dates
on the page can be checked exactly.
"""
import base64
import os
import shutil
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from marionette_client import Marionette, MarionetteError

TIME_ZONE = "Asia/Shanghai"
BrowserError = (WebDriverException, MarionetteError)


def find_program(setting, name):
    path = os.environ.get(setting) or shutil.which(name)
    if not path:
        raise AssertionError("%s not found (install it, or set %s)" % (name, setting))
    return path


class Page:
    name = ""

    def visible(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return !!e && e.getClientRects().length > 0"
                       " && getComputedStyle(e).visibility !== 'hidden';", element_id)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).innerText.trim();",
                       element_id)

    def viewport(self):
        return self.js("return [innerWidth, innerHeight];")

    def resize(self, width, height, ratio):
        self.set_viewport(width, height, ratio)
        end = time.monotonic() + 10
        while self.viewport() != [width, height]:
            if time.monotonic() > end:
                raise AssertionError("the %s page is %r, not %dx%d"
                                     % (self.name, self.viewport(), width, height))
            time.sleep(0.05)


class ChromiumPage(Page):
    name = "chromium"

    def __init__(self, folder, language, phone, webcodecs=True):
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
        options.add_experimental_option("mobileEmulation", {"deviceMetrics": phone})
        service = Service(find_program("OSTAVEL_CHROMEDRIVER", "chromedriver"),
                          log_path=os.path.join(folder, "chromedriver.log"),
                          env=dict(os.environ, TZ=TIME_ZONE))
        self.driver = webdriver.Chrome(options=options, service=service)
        if not webcodecs:
            # A browser without a video decoder of its own (Chromium has no switch that takes
            # it away): every page loads without the interface.
            self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {
                "source": "delete window.VideoDecoder; delete window.EncodedVideoChunk;"})

    def get(self, url):
        self.driver.get(url)

    def js(self, script, *arguments):
        return self.driver.execute_script(script, *arguments)

    def click(self, selector):
        self.driver.find_element(By.CSS_SELECTOR, selector).click()

    def type(self, selector, text, clear=False):
        element = self.driver.find_element(By.CSS_SELECTOR, selector)
        if clear:
            element.clear()
        element.send_keys(text)

    def set_viewport(self, width, height, ratio):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": ratio, "mobile": ratio > 1})

    def screenshot(self, path):
        self.driver.save_screenshot(path)

    def quit(self):
        self.driver.quit()


class FirefoxPage(Page):
    name = "firefox"

    def __init__(self, folder, language, phone, webcodecs=True):
        self.marionette = Marionette(folder, {
            "intl.accept_languages": language,
            "intl.locale.requested": language,
            "dom.media.webcodecs.enabled": webcodecs,
        }, os.path.join(folder, "firefox-%s.log" % language), {"TZ": TIME_ZONE})
        self.resize(phone["width"], phone["height"], phone["pixelRatio"])

    def command(self, name, parameters):
        return self.marionette.command(name, parameters)

    def get(self, url):
        self.command("WebDriver:Navigate", {"url": url})

    def js(self, script, *arguments):
        return self.command("WebDriver:ExecuteScript",
                            {"script": script, "args": list(arguments)}).get("value")

    def element(self, selector):
        found = self.command("WebDriver:FindElement", {"using": "css selector", "value": selector})
        return next(iter(found["value"].values()))

    def click(self, selector):
        self.command("WebDriver:ElementClick", {"id": self.element(selector)})

    def type(self, selector, text, clear=False):
        element = self.element(selector)
        if clear:
            self.command("WebDriver:ElementClear", {"id": element})
        self.command("WebDriver:ElementSendKeys", {"id": element, "text": text})

    def set_viewport(self, width, height, ratio):
        """A phone's pixel ratio is the content's zoom; the window grows by the browser's own
        bars so that the page gets exactly width x height CSS pixels."""
        self.command("Marionette:SetContext", {"value": "chrome"})
        try:
            self.js("const [width, height, ratio] = arguments;"
                    "const page = gBrowser.selectedBrowser;"
                    "page.fullZoom = ratio;"
                    "window.resizeTo(width * ratio + window.outerWidth - page.clientWidth,"
                    "                height * ratio + window.outerHeight - page.clientHeight);",
                    width, height, ratio)
        finally:
            self.command("Marionette:SetContext", {"value": "content"})

    def screenshot(self, path):
        shot = self.command("WebDriver:TakeScreenshot", {"full": False})["value"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot))

    def quit(self):
        self.marionette.quit()


BROWSERS = {"chromium": ChromiumPage, "firefox": FirefoxPage}
