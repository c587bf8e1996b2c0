#!/usr/bin/python3
"""Idle cost of build/ostavel beside the motion daemon, on the same frames, in one run.

    /usr/bin/python3 bench/idle/idle_cost.py [--seconds 120] [--runs 3] [options]
    /usr/bin/python3 bench/idle/idle_cost.py --seconds 20 --runs 1      # a quick check

It writes one frame file (176 x 144 YUY2, a static scene with mild deterministic noise, 50
frames that loop) and runs, one after the other in every run:

  ostavel, no viewer   build/ostavel under its own Xvfb (QT_QPA_PLATFORM=xcb), camera
                       OSTAVEL_CAMERA=file:frames.yuy2, logged in to a relay on loopback
  motion, no viewer    motion reading the same frames (frames.y4m: the same pixels as planar
                       4:2:2, no compression) at 5 a second, detection on, no pictures or
                       movies written
  ostavel, one viewer  as above, with the relay watching the camera (H.264 pictures)
  motion, one viewer   as above, with one client on motion's MJPEG stream port

and prints, for each program, the CPU in % of one core (the threads' run time in nanoseconds
from /proc/PID/task/*/schedstat over --seconds after --warmup, utime + stime in clock ticks
where that is missing; every run and the median), system calls a second while idle (perf's
raw_syscalls tracepoint, else strace -c -f) and RssAnon while idle, with the ratio
ostavel / motion.

Options:
  --build DIR            build folder with ostavel and ostavel-relay (default: <repo>/build)
  --seconds N            CPU window of each case (default 120)
  --runs N               runs of all four cases (default 3)
  --warmup N             seconds after log-in (or the first viewer picture) before counting
                         (default 10)
  --syscall-seconds N    syscall window of each idle case (default 30)
  --relay auto|tool|server|builtin
                         the relay: 'tool' is build/ostavel-relay as the small local relay
                         (--port, --save-dir, --start-stream), also the viewer; 'server' is
                         build/ostavel-relay as the relay server (--bind, --camera-port,
                         --data-dir), for the cases without a viewer: it has no viewer of its
                         own, so the builtin relay watches; 'builtin' is a minimal loopback
                         relay in this script; 'auto' (default) takes what ostavel-relay's
                         usage shows, else the builtin one
  --breakdown            also print strace -c -f's per-call table of each idle program (run 1)
  --json FILE            also write every figure as JSON
  --keep DIR             work in DIR and keep it (frames, logs, received stream); default a
                         temporary folder removed at the end
  --install              install what is missing (below) with apt-get, through sudo when not
                         root, and switch off the motion system service the package enables

It needs motion, and strace when perf cannot count system calls (or for --breakdown). Without
--install it installs nothing and changes no system setting: when one is missing it says which
and stops. Nothing here is part of ctest: it is a benchmark, its figures depend on the machine.
"""

import argparse
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

WIDTH, HEIGHT = 176, 144
YUY2_FRAME_BYTES = WIDTH * HEIGHT * 2
FRAMES_PER_SECOND = 5
DISTINCT_FRAMES = 50
NOISE_SEED = 17
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def log(text):
    print(text, file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Packages


def privileged(command):
    if os.geteuid() == 0:
        return command
    if shutil.which("sudo") is None:
        raise BenchError("need root or sudo to run: " + " ".join(command))
    return ["sudo"] + command


def apt_install(package):
    install = privileged(["apt-get", "install", "-y", "--no-install-recommends", package])
    log("installing " + package + " (only for this benchmark)")
    if subprocess.run(install, stdout=subprocess.DEVNULL).returncode != 0:
        # A fresh machine has no package lists yet.
        subprocess.run(privileged(["apt-get", "update"]), stdout=subprocess.DEVNULL, check=True)
        subprocess.run(install, stdout=subprocess.DEVNULL, check=True)


def missing_packages(settings):
    """The Debian packages the run needs that are not installed."""
    missing = []
    if not shutil.which("motion"):
        missing.append("motion")
    if (not settings.syscalls_by_perf or settings.breakdown) and not shutil.which("strace"):
        missing.append("strace")
    return missing


def disable_motion_service():
    # The package enables a system service reading /dev/video0 at boot; a benchmark must
    # leave no daemon behind, so switch off what the install switched on.
    if not shutil.which("systemctl"):
        return
    enabled = subprocess.run(["systemctl", "is-enabled", "motion"], capture_output=True,
                             text=True).stdout.strip()
    if enabled == "enabled":
        log("disabling the motion system service that the package enabled")
        subprocess.run(privileged(["systemctl", "disable", "--now", "motion"]),
                       capture_output=True)


def provide_packages(settings):
    missing = missing_packages(settings)
    if not missing:
        return
    if not settings.install:
        names = " ".join(missing)
        text = ("needs the Debian package(s) %s, not installed: install them yourself "
                "(sudo apt-get install --no-install-recommends %s) or run with --install"
                % (names, names))
        if "motion" in missing:
            text += ("; the motion package enables a system service that reads /dev/video0 "
                     "at boot, `sudo systemctl disable --now motion` switches it off (as "
                     "--install does)")
        raise BenchError(text)
    for package in missing:
        apt_install(package)
    if "motion" in missing:
        disable_motion_service()


# ---------------------------------------------------------------------------------------------
# Frames


def scene_frame():
    """A still room-like scene in YUY2 (Y0 U Y1 V): a gradient wall, a dark cupboard, a window."""
    frame = bytearray(YUY2_FRAME_BYTES)
    for y in range(HEIGHT):
        for x in range(WIDTH):
            luma = 70 + (x * 60) // WIDTH + (y * 30) // HEIGHT
            u, v = 120, 136
            if 20 <= x < 60 and 50 <= y < 130:
                luma, u, v = 45, 124, 134
            if 100 <= x < 160 and 15 <= y < 65:
                luma, u, v = 200, 140, 118
            at = (y * WIDTH + x) * 2
            frame[at] = luma
            frame[at + 1] = u if x % 2 == 0 else v
    return frame


def noisy_frames():
    """DISTINCT_FRAMES frames of the scene, each byte moved by -2..+2 (same on every machine)."""
    base = scene_frame()
    rng = random.Random(NOISE_SEED)
    frames = []
    for _ in range(DISTINCT_FRAMES):
        noise = rng.randbytes(len(base))
        frames.append(bytes(min(255, max(0, b + n % 5 - 2)) for b, n in zip(base, noise)))
    return frames


def mean_difference(frames):
    """Mean |difference| a byte between successive frames: how much the noise moves."""
    total = sum(sum(abs(a - b) for a, b in zip(frames[i - 1], frames[i]))
                for i in range(1, len(frames)))
    return total / ((len(frames) - 1) * len(frames[0]))


def yuy2_to_planar422(frame):
    return frame[0::2] + frame[1::4] + frame[3::4]


def write_frames(folder, y4m_seconds):
    """frames.yuy2 for ostavel (loops by itself); frames.y4m, the same pixels without loss, long
    enough that motion never reaches its end (where it reopens the file) within one case."""
    frames = noisy_frames()
    yuy2 = os.path.join(folder, "frames.yuy2")
    with open(yuy2, "wb") as out:
        out.write(b"".join(frames))
    y4m = os.path.join(folder, "frames.y4m")
    planar = [b"FRAME\n" + yuy2_to_planar422(f) for f in frames]
    with open(y4m, "wb") as out:
        out.write(b"YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C422\n" % (WIDTH, HEIGHT, FRAMES_PER_SECOND))
        for number in range(int(y4m_seconds * FRAMES_PER_SECOND)):
            out.write(planar[number % DISTINCT_FRAMES])
    return yuy2, y4m, mean_difference(frames)


# ---------------------------------------------------------------------------------------------
# Processes of this script (ended by their own id, never by name)


class Child:
    def __init__(self, name, command, cwd=None, env=None, stdout=None, stderr=None):
        self.name = name
        self.popen = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                      stdout=stdout or subprocess.DEVNULL,
                                      stderr=stderr or subprocess.DEVNULL)
        self.pid = self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def stop(self, grace=10):
        if self.popen.poll() is not None:
            return
        self.popen.send_signal(signal.SIGTERM)
        try:
            self.popen.wait(grace)
        except subprocess.TimeoutExpired:
            log(self.name + " did not end on SIGTERM; killed")
            self.popen.kill()
            self.popen.wait()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise BenchError("timed out waiting for " + what)


def file_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Xvfb:
    def __init__(self, folder):
        read_end, write_end = os.pipe()
        self.child = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "xvfb.log"), "w"))
        os.close(write_end)
        # Xvfb may write the number and its newline separately; closing the pipe before the
        # newline arrived kills it ("Cannot write display number").
        text = ""
        deadline = time.monotonic() + 15
        while not text.endswith("\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            part = os.read(read_end, 64).decode() if ready else ""
            if not part:
                break
            text += part
        os.close(read_end)
        if not text.strip().isdigit():
            self.stop()
            raise BenchError("Xvfb did not start (see xvfb.log)")
        self.display = ":" + text.strip()

    def stop(self):
        if self.child.poll() is None:
            self.child.terminate()
            self.child.wait()


# ---------------------------------------------------------------------------------------------
# Relays


RECORD = struct.Struct("<iiii20s")
LOGIN, STARTSTREAM, ALARMUPLOAD, CAMERAKEEPALIVE = 1, 6, 11, 13
PLAYERKEEPLIVE, PLAYERTIMEOUT, VIDPACKET = 14, 15, 106
PROTOCOL_VERSION = 11
PLAYER_KEEPALIVE_SECONDS = 30


class BuiltinRelay:
    """One camera on loopback: answers its login, and as a viewer asks for the live picture,
    keeps it going and appends the H.264 it gets to video_path."""

    def __init__(self, folder, viewer):
        self.viewer = viewer
        self.video_path = os.path.join(folder, "stream.h264")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.logins = 0
        self.pictures = 0
        self.player_timeouts = 0
        self.failure = None
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def logged_in(self):
        return self.logins > 0

    def expect_close(self):
        self.stopping = True

    def serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection, open(self.video_path, "wb") as video:
            try:
                self.talk(connection, video)
            except (OSError, BenchError) as error:
                if not self.stopping:
                    self.failure = str(error)

    @staticmethod
    def read_exactly(connection, length):
        data = b""
        while len(data) < length:
            try:
                part = connection.recv(length - len(data))
            except socket.timeout:
                continue
            if not part:
                raise BenchError("the camera closed the relay connection")
            data += part
        return data

    def talk(self, connection, video):
        kind, version, _, _, text = RECORD.unpack(self.read_exactly(connection, RECORD.size))
        if kind != LOGIN:
            raise BenchError("first record of type %d is no Login" % kind)
        reply = struct.pack("<i", PROTOCOL_VERSION)
        if not any(text[:10]):
            reply += struct.pack("<i", 1000)
        connection.sendall(reply)
        self.logins += 1
        next_keepalive = None
        if self.viewer:
            connection.sendall(RECORD.pack(STARTSTREAM, 0, 1, 0, b"ostavel-bench"))
            next_keepalive = time.monotonic() + PLAYER_KEEPALIVE_SECONDS
        connection.settimeout(1.0)
        while True:
            if next_keepalive is not None and time.monotonic() >= next_keepalive:
                connection.sendall(RECORD.pack(PLAYERKEEPLIVE, 0, 0, 0, b""))
                next_keepalive += PLAYER_KEEPALIVE_SECONDS
            try:
                head = connection.recv(RECORD.size, socket.MSG_PEEK)
            except socket.timeout:
                continue
            if not head:
                raise BenchError("the camera closed the relay connection")
            kind, value, _, last, _ = RECORD.unpack(self.read_exactly(connection, RECORD.size))
            if kind == VIDPACKET:
                if not 0 <= value <= 1024:
                    raise BenchError("VidPacket of %d bytes" % value)
                video.write(self.read_exactly(connection, value))
                video.flush()
                self.pictures += 1 if last == 1 else 0
            elif kind == ALARMUPLOAD:
                has_pictures = struct.unpack("<i", self.read_exactly(connection, 36)[:4])[0]
                for _ in range(2 if has_pictures == 1 else 0):
                    length = struct.unpack("<i", self.read_exactly(connection, 4))[0]
                    self.read_exactly(connection, length)
            elif kind == PLAYERTIMEOUT:
                self.player_timeouts += 1
                next_keepalive = None

    def stop(self):
        self.stopping = True
        self.listener.close()


class ToolRelay:
    """build/ostavel-relay as the small local relay: --port, --save-dir, --start-stream."""

    def __init__(self, program, folder, viewer):
        self.folder = folder
        self.port = free_port()
        self.log_path = os.path.join(folder, "relay.log")
        command = [program, "--port", str(self.port), "--save-dir", folder]
        if viewer:
            command.append("--start-stream")
        self.child = Child("ostavel-relay", command, stdout=open(self.log_path, "w"),
                           stderr=subprocess.STDOUT)
        self.failure = None
        wait_until(lambda: "listening on port" in file_text(self.log_path) or
                   not self.child.running(), 10, "ostavel-relay to listen")
        if not self.child.running():
            raise BenchError("ostavel-relay did not start: " + file_text(self.log_path))

    def logged_in(self):
        return "login:" in file_text(self.log_path)

    def expect_close(self):
        pass

    @property
    def pictures(self):
        return len(re.findall(r"^VidPacket: .* last 1$", file_text(self.log_path), re.M))

    @property
    def player_timeouts(self):
        return file_text(self.log_path).count("PlayerTimeout")

    @property
    def video_path(self):
        streams = [f for f in os.listdir(self.folder) if f.startswith("stream_")]
        return os.path.join(self.folder, streams[0]) if streams else None

    def stop(self):
        if not self.child.running():
            self.failure = "ostavel-relay ended during the run"
        self.child.stop()


class ServerRelay:
    """build/ostavel-relay as the relay server (--bind, --camera-port, --data-dir). It has no
    viewer of its own (viewers reach it through the web viewer), so it serves the cases
    without a viewer."""

    def __init__(self, program, folder):
        self.port = free_port()
        self.log_path = os.path.join(folder, "relay.log")
        command = [program, "--bind", "127.0.0.1", "--camera-port", str(self.port),
                   "--data-dir", os.path.join(folder, "relay-data")]
        if usage_names(program, ("--http-port",)):
            # Its web viewer must not need a fixed port that something else may hold.
            command += ["--http-port", str(free_port())]
        self.child = Child("ostavel-relay", command, stdout=open(self.log_path, "w"),
                           stderr=subprocess.STDOUT)
        self.failure = None
        self.pictures = 0
        self.player_timeouts = 0
        self.video_path = None
        wait_until(lambda: "listening for cameras" in file_text(self.log_path) or
                   not self.child.running(), 15, "ostavel-relay to listen")
        if not self.child.running():
            raise BenchError("ostavel-relay did not start: " + file_text(self.log_path))

    def logged_in(self):
        return "logged in from" in file_text(self.log_path)

    def expect_close(self):
        pass

    def stop(self):
        if not self.child.running():
            self.failure = "ostavel-relay ended during the run"
        self.child.stop()


def usage_names(program, options):
    """True when `program --help` names every one of `options`."""
    """True for the small local relay whose usage names --port, --save-dir and --start-stream."""
    if not os.access(program, os.X_OK):
        return False
    try:
        shown = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=5)
    except subprocess.TimeoutExpired:
        return False
    usage = shown.stdout + shown.stderr
    return all(re.search(r"(?<![\w-])" + option + r"\b", usage) for option in options)


def relay_kind_of(program):
    if usage_names(program, ("--port", "--save-dir", "--start-stream")):
        return "tool"
    if usage_names(program, ("--bind", "--camera-port", "--data-dir")):
        return "server"
    return None


# ---------------------------------------------------------------------------------------------
# Measuring


def process_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: field 3 is the state; utime and stime are fields 14 and 15.
    return int(fields[11]) + int(fields[12])


def thread_ticks(pid):
    ticks = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                head, tail = f.read().rsplit(")", 1)
            fields = tail.split()
            name = head.split("(", 1)[1] + "/" + task
            ticks[name] = int(fields[11]) + int(fields[12])
        except OSError:
            pass  # a thread that ended meanwhile
    return ticks


def status_kb(pid, key):
    for line in file_text("/proc/%d/status" % pid).splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def bytes_read(pid):
    for line in file_text("/proc/%d/io" % pid).splitlines():
        if line.startswith("rchar:"):
            return int(line.split()[1])
    return 0


def thread_runtimes_ns(pid):
    """Run time of every thread in nanoseconds (/proc/PID/task/TID/schedstat), or None."""
    runtimes = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                runtimes[task] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            if not os.path.exists("/proc/%d/task/%s" % (pid, task)):
                continue  # a thread that ended meanwhile
            return None  # no schedstat on this kernel
    return runtimes


def cpu_window(child, seconds):
    """CPU % of one core over `seconds`, per-thread ticks, and the bytes read a second.

    The CPU figure is the threads' run time in nanoseconds: at 0.1 % of a core a program uses
    six clock ticks a minute, so utime + stime in ticks would be off by a third. Ticks are the
    fallback when the kernel has no schedstat or a thread ended inside the window (its time
    would be lost from the nanosecond sum, not from the process's ticks)."""
    threads_before = thread_ticks(child.pid)
    runtimes_before = thread_runtimes_ns(child.pid)
    ticks_before = process_ticks(child.pid)
    read_before = bytes_read(child.pid)
    start = time.monotonic()
    time.sleep(seconds)
    ticks_after = process_ticks(child.pid)
    runtimes_after = thread_runtimes_ns(child.pid)
    wall = time.monotonic() - start
    read_after = bytes_read(child.pid)
    threads_after = thread_ticks(child.pid)
    if not child.running():
        raise BenchError(child.name + " ended during the measurement")
    threads = {name: ticks - threads_before.get(name, 0) for name, ticks in threads_after.items()}
    tick_percent = 100.0 * (ticks_after - ticks_before) / CLOCK_TICKS / wall
    precise = (runtimes_before is not None and runtimes_after is not None
               and set(runtimes_before) <= set(runtimes_after))
    if precise:
        used_ns = sum(runtimes_after[task] - runtimes_before.get(task, 0)
                      for task in runtimes_after)
        cpu_percent = 100.0 * used_ns / 1e9 / wall
    else:
        cpu_percent = tick_percent
    return {
        "cpu_percent": cpu_percent,
        "cpu_measure": "ns" if precise else "ticks",
        "cpu_percent_ticks": tick_percent,
        "threads": dict(sorted(threads.items(), key=lambda item: -item[1])),
        "read_bytes_per_second": (read_after - read_before) / wall,
        "rss_anon_kb": status_kb(child.pid, "RssAnon"),
    }


def perf_counts_syscalls():
    if not shutil.which("perf"):
        return False
    probe = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "true"],
                           capture_output=True, text=True)
    return probe.returncode == 0 and re.search(r"^\d+,", probe.stderr, re.M) is not None


def syscalls_by_perf(pid, seconds):
    counted = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p",
                              str(pid), "--", "sleep", str(seconds)], capture_output=True,
                             text=True)
    found = re.search(r"^(\d+),", counted.stderr, re.M)
    if not found:
        raise BenchError("perf stat counted nothing: " + counted.stderr.strip())
    return int(found.group(1)) / seconds


def strace_summary(pid, seconds, folder):
    """strace -c -f on the running process for `seconds`: (calls a second, its table)."""
    out = os.path.join(folder, "strace-%d.txt" % pid)
    tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(pid), "-o", out],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(30)
    table = file_text(out)
    total = re.search(r"^[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total$", table, re.M)
    if not total:
        raise BenchError("strace gave no total:\n" + table)
    return int(total.group(1)) / seconds, table


# ---------------------------------------------------------------------------------------------
# The two programs


def program_environment(display, frames, port):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("OSTAVEL_", "QT_", "WAYLAND_", "DBUS_SESSION"))}
    env.update({
        "DISPLAY": display,
        "QT_QPA_PLATFORM": "xcb",
        "NO_AT_BRIDGE": "1",
        "OSTAVEL_CAMERA": "file:" + frames,
        "OSTAVEL_RELAY_HOST": "127.0.0.1",
        "OSTAVEL_RELAY_PORT": str(port),
        "OSTAVEL_SHUTDOWN": "dry-run",
    })
    return env


class OstavelCase:
    name = "ostavel"

    def __init__(self, settings, folder, viewer):
        self.settings = settings
        self.folder = folder
        self.viewer = viewer
        self.relay = None
        self.child = None

    def start(self):
        s = self.settings
        if s.relay_kind == "tool":
            self.relay = ToolRelay(s.relay_program, self.folder, self.viewer)
        elif s.relay_kind == "server" and not self.viewer:
            self.relay = ServerRelay(s.relay_program, self.folder)
        else:
            self.relay = BuiltinRelay(self.folder, self.viewer)
        # A copy, so that its record/ folder and settings file stay in the work folder.
        program = os.path.join(self.folder, "ostavel")
        shutil.copy2(s.program, program)
        self.child = Child("ostavel", [program], cwd=self.folder,
                           env=program_environment(s.display, s.yuy2, self.relay.port),
                           stdout=open(os.path.join(self.folder, "ostavel.stdout"), "w"),
                           stderr=open(os.path.join(self.folder, "ostavel.stderr"), "w"))
        wait_until(lambda: self.relay.logged_in() or not self.child.running(), 30,
                   "ostavel to log in to the relay")
        if self.viewer:
            wait_until(lambda: self.relay.pictures > 0 or not self.child.running(), 30,
                       "the first H.264 picture at the viewer")
        if not self.child.running():
            raise BenchError("ostavel ended: " + file_text(self.child_stderr()))

    def child_stderr(self):
        return os.path.join(self.folder, "ostavel.stderr")

    def counters(self):
        return {"pictures": self.relay.pictures}

    def stop(self):
        notes = []
        if self.relay:
            self.relay.expect_close()
        if self.child:
            self.child.stop()
        if self.relay:
            self.relay.stop()
            if self.relay.failure:
                notes.append("relay: " + self.relay.failure)
            if self.relay.player_timeouts:
                notes.append("the camera ended the stream (PlayerTimeout)")
        record = os.path.join(self.folder, "record")
        if os.path.isdir(record) and os.listdir(record):
            notes.append("alarm pictures were written: the scene is not idle for ostavel")
        return notes

    def viewer_check(self):
        """What the viewer got in all, decoded: the stream must really be H.264."""
        path = self.relay.video_path if self.relay else None
        if not path or not os.path.exists(path) or os.path.getsize(path) == 0:
            return "no stream received"
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
             "-show_entries", "stream=nb_read_frames,codec_name,width,height", "-of",
             "default=nw=1", path], capture_output=True, text=True)
        found = re.search(r"nb_read_frames=(\d+)", probe.stdout)
        codec = re.search(r"codec_name=(\w+)", probe.stdout)
        return "%d pictures in all, %s H.264 frames decoded by ffprobe (%s)" % (
            self.relay.pictures, found.group(1) if found else "no",
            codec.group(1) if codec else "no stream")


class MjpegClient:
    """One viewer on motion's stream port; counts the pictures it reads."""

    def __init__(self, port):
        self.port = port
        self.pictures = 0
        self.stopping = False
        self.connected = False
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stopping:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    s.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                    self.connected = True
                    tail = b""
                    while not self.stopping:
                        try:
                            data = s.recv(65536)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        seen = tail + data
                        self.pictures += seen.count(b"\xff\xd8\xff")
                        tail = seen[-2:]
            except OSError:
                time.sleep(0.2)

    def stop(self):
        self.stopping = True


class MotionCase:
    name = "motion"

    def __init__(self, settings, folder, viewer):
        self.settings = settings
        self.folder = folder
        self.viewer = viewer
        self.child = None
        self.client = None
        self.log_path = os.path.join(folder, "motion.log")

    def config(self, stream_port):
        # Everything not named keeps motion's own default (detection threshold, noise tuning,
        # the date text on the frames, one picture a second on the stream).
        return "\n".join([
            "daemon off",
            "setup_mode off",
            "log_level 6",
            "log_file " + self.log_path,
            "target_dir " + os.path.join(self.folder, "target"),
            "netcam_url file://" + self.settings.y4m,
            # Capture as fast as it analyses; left alone it reads the file at 6 a second.
            "netcam_params capture_rate=%d" % FRAMES_PER_SECOND,
            "width %d" % WIDTH,
            "height %d" % HEIGHT,
            "framerate %d" % FRAMES_PER_SECOND,
            "emulate_motion off",
            "picture_output off",
            "movie_output off",
            "snapshot_interval 0",
            "webcontrol_port 0",
            "stream_port %d" % stream_port,
            "stream_localhost on",
            "stream_maxrate 1",
            "",
        ])

    def start(self):
        os.makedirs(os.path.join(self.folder, "target"), exist_ok=True)
        stream_port = free_port() if self.viewer else 0
        conf = os.path.join(self.folder, "motion.conf")
        with open(conf, "w") as f:
            f.write(self.config(stream_port))
        self.child = Child("motion", ["motion", "-n", "-c", conf],
                           stdout=open(os.path.join(self.folder, "motion.stdout"), "w"),
                           stderr=subprocess.STDOUT)
        wait_until(lambda: "connected" in file_text(self.log_path) or not self.child.running(),
                   30, "motion to open the frames")
        if self.viewer:
            self.client = MjpegClient(stream_port)
            wait_until(lambda: self.client.pictures > 0 or not self.child.running(), 30,
                       "the first picture from motion's stream")
        if not self.child.running():
            raise BenchError("motion ended: " + file_text(self.log_path))

    def counters(self):
        return {"pictures": self.client.pictures if self.client else 0}

    def stop(self):
        if self.client:
            self.client.stop()
        if self.child:
            self.child.stop()
        notes = []
        text = file_text(self.log_path)
        if re.search(r"motion detected|event_newfile|Reconnecting", text, re.I):
            notes.append("motion's log shows an event or a reconnect: see " + self.log_path)
        return notes

    def viewer_check(self):
        return "%d JPEG pictures in all" % (self.client.pictures if self.client else 0)


# ---------------------------------------------------------------------------------------------
# Orchestration


def run_case(case_class, settings, run, viewer):
    label = "%s, %s" % (case_class.name, "one viewer" if viewer else "no viewer")
    folder = os.path.join(settings.work, "run%d-%s-%s" % (run, case_class.name,
                                                          "viewer" if viewer else "idle"))
    os.makedirs(folder)
    case = case_class(settings, folder, viewer)
    result = {"program": case_class.name, "viewer": viewer, "run": run}
    try:
        case.start()
        time.sleep(settings.warmup)
        pictures_before = case.counters()["pictures"]
        result.update(cpu_window(case.child, settings.seconds))
        result["pictures_in_window"] = case.counters()["pictures"] - pictures_before
        if not viewer:
            if settings.syscalls_by_perf:
                result["syscalls_per_second"] = syscalls_by_perf(case.child.pid,
                                                                 settings.syscall_seconds)
            else:
                result["syscalls_per_second"], _ = strace_summary(
                    case.child.pid, settings.syscall_seconds, folder)
            if settings.breakdown and run == 1:
                _, result["strace_table"] = strace_summary(case.child.pid,
                                                           settings.syscall_seconds, folder)
    finally:
        result["notes"] = case.stop()
    if viewer:
        result["viewer_got"] = case.viewer_check()
    # ostavel maps its frame file instead of reading it: nothing shows in rchar then.
    input_rate = result["read_bytes_per_second"] / YUY2_FRAME_BYTES
    log("run %d  %-22s %6.3f %% of one core (%s), RssAnon %5.1f MB, input %s%s%s" % (
        run, label, result["cpu_percent"], result["cpu_measure"], result["rss_anon_kb"] / 1024,
        "%.2f frames/s" % input_rate if input_rate > 0.01 else "mapped, not read",
        ", %.1f syscalls/s" % result["syscalls_per_second"]
        if "syscalls_per_second" in result else "",
        ", viewer got %d pictures in the window" % result["pictures_in_window"]
        if viewer else ""))
    for note in result["notes"]:
        log("        note: " + note)
    return result


def median_of(results, program, viewer, key):
    values = [r[key] for r in results if r["program"] == program and r["viewer"] == viewer
              and key in r]
    return (statistics.median(values) if values else None), values


def ratio(a, b):
    return "%.2f" % (a / b) if a is not None and b else "-"


def report(results, settings):
    lines = []
    lines.append("")
    relay = {"tool": "the local relay tool", "builtin": "the builtin relay",
             "server": "the relay server (for the viewer: the builtin relay)"}[settings.relay_kind]
    lines.append("Idle cost, %d x %d s after %d s warm-up, syscalls over %d s; relay: %s; "
                 "frames: %d x %d YUY2, %d a second" % (
                     settings.runs, settings.seconds, settings.warmup, settings.syscall_seconds,
                     relay, WIDTH, HEIGHT, FRAMES_PER_SECOND))
    lines.append("scene: still, noise moves a byte by %.2f on average from frame to frame" %
                 settings.noise)
    lines.append("%-28s %-26s %-26s %s" % ("", "ostavel", "motion", "ostavel / motion"))

    def row(title, viewer, key, scale=1.0, digits=2):
        ours, ours_all = median_of(results, "ostavel", viewer, key)
        theirs, theirs_all = median_of(results, "motion", viewer, key)

        def cell(median, values):
            if median is None:
                return "-"
            text = "%.*f" % (digits, median / scale)
            if len(values) > 1:
                text += " (" + " ".join("%.*f" % (digits, v / scale) for v in values) + ")"
            return text
        lines.append("%-28s %-26s %-26s %s" % (title, cell(ours, ours_all),
                                               cell(theirs, theirs_all), ratio(ours, theirs)))

    row("CPU %, no viewer", False, "cpu_percent", digits=3)
    row("CPU %, one viewer", True, "cpu_percent", digits=3)
    row("syscalls/s, no viewer", False, "syscalls_per_second", digits=1)
    row("RssAnon MB, no viewer", False, "rss_anon_kb", scale=1024, digits=1)
    measures = sorted(set(r["cpu_measure"] for r in results))
    lines.append("(median, every run in brackets; CPU from %s)" % " and ".join(
        "run times in ns" if m == "ns" else "clock ticks" for m in measures))
    for program in ("ostavel", "motion"):
        first = next((r for r in results if r["program"] == program and not r["viewer"]), None)
        if first:
            share = ", ".join("%s %d" % (name, ticks) for name, ticks in
                              list(first["threads"].items())[:8] if ticks > 0)
            lines.append("%s threads, ticks of run 1 without viewer: %s" % (program, share))
        if settings.breakdown and first and "strace_table" in first:
            lines.append("%s system calls (strace -c -f, %d s):" % (program,
                                                                    settings.syscall_seconds))
            lines.append(first["strace_table"].rstrip())
    for r in results:
        if r["viewer"]:
            lines.append("run %d %s viewer: %d pictures in the window; %s" % (
                r["run"], r["program"], r["pictures_in_window"], r["viewer_got"]))
    print("\n".join(lines), flush=True)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--syscall-seconds", type=int, default=30)
    parser.add_argument("--relay", choices=("auto", "tool", "server", "builtin"),
                        default="auto")
    parser.add_argument("--breakdown", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--keep")
    parser.add_argument("--install", action="store_true")
    settings = parser.parse_args()
    if settings.seconds < 1 or settings.runs < 1 or settings.warmup < 0 or \
            settings.syscall_seconds < 1:
        parser.error("--seconds, --runs and --syscall-seconds must be at least 1, --warmup 0")
    return settings


def main():
    settings = parse_arguments()
    settings.program = os.path.join(settings.build, "ostavel")
    if not os.access(settings.program, os.X_OK):
        raise BenchError(settings.program + " is missing: build first (./scripts/build.sh)")
    settings.relay_program = os.path.join(settings.build, "ostavel-relay")
    found = relay_kind_of(settings.relay_program)
    if settings.relay in ("tool", "server") and found != settings.relay:
        raise BenchError("%s is no relay %s; try --relay builtin" % (
            settings.relay_program, settings.relay))
    settings.relay_kind = (found or "builtin") if settings.relay == "auto" else settings.relay
    for binary in ("Xvfb", "ffprobe"):
        if not shutil.which(binary):
            raise BenchError(binary + " is missing: run ./scripts/setup.sh")
    settings.syscalls_by_perf = perf_counts_syscalls()
    provide_packages(settings)

    if settings.keep:
        os.makedirs(settings.keep, exist_ok=True)
        settings.work = tempfile.mkdtemp(prefix="idle-", dir=settings.keep)
    else:
        settings.work = tempfile.mkdtemp(prefix="ostavel-idle-")
    xvfb = None
    try:
        longest_case = 30 + settings.warmup + settings.seconds + settings.syscall_seconds * (
            2 if settings.breakdown else 1)
        settings.yuy2, settings.y4m, settings.noise = write_frames(settings.work, longest_case)
        xvfb = Xvfb(settings.work)
        settings.display = xvfb.display
        log("work folder %s, display %s, %s relay, syscalls by %s, load %s" % (
            settings.work, settings.display, settings.relay_kind,
            "perf" if settings.syscalls_by_perf else "strace",
            file_text("/proc/loadavg").split(" ", 3)[:3]))
        results = []
        for run in range(1, settings.runs + 1):
            for viewer in (False, True):
                for case_class in (OstavelCase, MotionCase):
                    results.append(run_case(case_class, settings, run, viewer))
        log("load at the end %s" % file_text("/proc/loadavg").split(" ", 3)[:3])
        report(results, settings)
        if settings.json:
            with open(settings.json, "w") as f:
                json.dump({"settings": {k: v for k, v in vars(settings).items()
                                        if isinstance(v, (int, float, str, bool))},
                           "results": results}, f, indent=1)
    finally:
        if xvfb:
            xvfb.stop()
        if not settings.keep:
            shutil.rmtree(settings.work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        log("idle_cost: " + str(error))
        sys.exit(1)
    except subprocess.CalledProcessError as error:
        log("idle_cost: %s failed (exit code %d)" % (" ".join(error.cmd), error.returncode))
        sys.exit(1)
