"""TCP forwarders on loopback for the browser tests: one whose target can be switched (a relay
node replaced by another), one that holds back the HTTP requests for one path.
"""
import socket
import threading


def listen_on_loopback():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(32)
    return listener, listener.getsockname()[1]


def shut(end):
    try:
        end.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    end.close()


def pipe(source, sink):
    """Copies until either end closes, then closes both."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for end in (source, sink):
        shut(end)


class Forwarder:
    """A TCP forwarder on loopback: the camera has one relay address, this switches its target
    (and closes what it forwards when the target changes or goes away)."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener, self.port = listen_on_loopback()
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
                shut(end)

    def stop(self):
        self.stopped = True
        shut(self.listener)
        self.switch(self.target_port)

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
                shut(inner)
                continue
            with self.lock:
                self.open.append((inner, outer))
            for source, sink in ((inner, outer), (outer, inner)):
                threading.Thread(target=pipe, args=(source, sink), daemon=True).start()


class HoldingProxy:
    """The page's requests, its answers and its WebSocket pass as they are, while a request for
    the held path waits until the test lets it go: so the test sees what the page shows while
    the relay has not answered yet."""

    def __init__(self, target_port, held_path):
        self.target_port = target_port
        self.held_path = held_path.encode()
        self.released = threading.Event()
        self.released.set()
        self.lock = threading.Lock()
        self.waiting = 0
        self.listener, self.port = listen_on_loopback()
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def hold(self):
        self.released.clear()

    def release(self):
        self.released.set()

    def held(self):
        """How many requests for the held path wait now."""
        with self.lock:
            return self.waiting

    def stop(self):
        self.stopped = True
        self.released.set()
        shut(self.listener)

    def _accept(self):
        while not self.stopped:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            relay = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
            relay.settimeout(None)
        except OSError:
            shut(client)
            return
        threading.Thread(target=pipe, args=(relay, client), daemon=True).start()
        waiting = b""
        try:
            while True:
                while b"\r\n\r\n" not in waiting:
                    data = client.recv(65536)
                    if not data:
                        return
                    waiting += data
                head, waiting = waiting.split(b"\r\n\r\n", 1)
                lines = head.split(b"\r\n")
                fields = {name.strip().lower(): value.strip() for name, _, value in
                          (line.partition(b":") for line in lines[1:])}
                length = int(fields.get(b"content-length", b"0"))
                while len(waiting) < length:
                    data = client.recv(65536)
                    if not data:
                        return
                    waiting += data
                body, waiting = waiting[:length], waiting[length:]
                path = lines[0].split(b" ")[1] if lines[0].count(b" ") >= 2 else b""
                if path == self.held_path and not self.released.is_set():
                    with self.lock:
                        self.waiting += 1
                    self.released.wait(60)
                    with self.lock:
                        self.waiting -= 1
                relay.sendall(head + b"\r\n\r\n" + body)
                if fields.get(b"upgrade", b"").lower() == b"websocket":
                    if waiting:
                        relay.sendall(waiting)
                    pipe(client, relay)
                    return
        except OSError:
            pass
        finally:
            for end in (client, relay):
                shut(end)
