"""Firefox driven over its own remote protocol, Marionette: Debian has Firefox ESR but no
geckodriver. Firefox is started headless with a fresh profile on a port of its own choosing,
which it writes into the profile; commands go over that TCP port as `length:json` messages,
[0, id, name, parameters] out and [1, id, error, result] back.

Firefox refuses to start as root when $XAUTHORITY belongs to another user ("Running Firefox as
root in a regular user's session is not supported"); a headless Firefox needs no X server, so
it is started without $DISPLAY and $XAUTHORITY and runs as root as well as as anyone else.
"""
import json
import os
import shutil
import socket
import subprocess
import time

PROGRAM_NAMES = ("firefox-esr", "firefox")


class MarionetteError(Exception):
    pass


def find_firefox():
    path = os.environ.get("OSTAVEL_FIREFOX")
    for name in PROGRAM_NAMES:
        path = path or shutil.which(name)
    if not path:
        raise AssertionError("firefox-esr not found (install it, or set OSTAVEL_FIREFOX)")
    return path


def write_prefs(profile, prefs):
    with open(os.path.join(profile, "user.js"), "w") as out:
        for name, value in prefs.items():
            out.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))


# Marionette sets the recommended test preferences itself; these keep a fresh profile from
# reaching for the network or asking anything at its first start.
QUIET_PREFS = {
    "marionette.port": 0,
    "network.proxy.type": 0,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.page": 0,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.enabled": False,
    "app.update.disabledForTesting": True,
    "app.normandy.enabled": False,
    "extensions.update.enabled": False,
    "browser.safebrowsing.update.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "services.settings.server": "http://127.0.0.1:9/",
}


class Marionette:
    def __init__(self, folder, prefs, log_path, extra_env):
        self.profile = os.path.join(folder, "firefox-profile-%d" % time.monotonic_ns())
        os.makedirs(self.profile)
        write_prefs(self.profile, dict(QUIET_PREFS, **prefs))
        env = {name: value for name, value in os.environ.items()
               if name not in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY")}
        # HOME for what Firefox keeps beside the profile; a screen large enough for any window.
        env.update(HOME=self.profile, MOZ_HEADLESS="1", MOZ_HEADLESS_WIDTH="3000",
                   MOZ_HEADLESS_HEIGHT="2400", MOZ_CRASHREPORTER_DISABLE="1", **extra_env)
        self.log = open(log_path, "wb")
        # System access lets the test set the content's zoom and the window size from the
        # browser's own side (the window is never narrower than 500 CSS pixels otherwise).
        self.process = subprocess.Popen(
            [find_firefox(), "--marionette", "-remote-allow-system-access", "--headless",
             "--no-remote", "--profile", self.profile],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.next_id = 0
        self.connection = self._connect()
        self.stream = self.connection.makefile("rb")
        greeting = self._read()
        if greeting.get("marionetteProtocol") != 3:
            raise MarionetteError("unexpected greeting %r" % greeting)
        self.command("WebDriver:NewSession", {})

    def _connect(self):
        port_file = os.path.join(self.profile, "MarionetteActivePort")
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise MarionetteError("Firefox ended with %d before it listened"
                                      % self.process.returncode)
            try:
                with open(port_file) as f:
                    port = int(f.read().strip())
                return socket.create_connection(("127.0.0.1", port), timeout=120)
            except (OSError, ValueError):
                time.sleep(0.1)
        raise MarionetteError("Firefox did not open its Marionette port within 60 s")

    def _read(self):
        length = b""
        while True:
            byte = self.stream.read(1)
            if not byte:
                raise MarionetteError("Firefox closed the Marionette connection")
            if byte == b":":
                break
            length += byte
        return json.loads(self.stream.read(int(length)))

    def command(self, name, parameters):
        self.next_id += 1
        body = json.dumps([0, self.next_id, name, parameters]).encode()
        self.connection.sendall(str(len(body)).encode() + b":" + body)
        while True:
            kind, number, error, result = self._read()
            if kind == 1 and number == self.next_id:
                break
        if error:
            raise MarionetteError("%s: %s: %s" % (name, error.get("error"), error.get("message")))
        return result

    def quit(self):
        try:
            self.command("Marionette:Quit", {"flags": ["eForceQuit"]})
        except (MarionetteError, OSError):
            pass
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.connection.close()
        self.log.close()
