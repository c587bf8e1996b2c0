"""An HTTP forwarder on loopback that can hold back the requests for one path: the page's other
requests, its answers and its WebSocket pass as they are, while a held request waits until the
test lets it go. So the test sees what the page shows while the relay has not answered yet.
"""
import socket
import threading


class HoldingProxy:
    def __init__(self, target_port, held_path):
        self.target_port = target_port
        self.held_path = held_path.encode()
        self.released = threading.Event()
        self.released.set()
        self.lock = threading.Lock()
        self.waiting = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(32)
        self.port = self.listener.getsockname()[1]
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
        self.listener.close()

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
            client.close()
            return
        threading.Thread(target=self._pipe, args=(relay, client), daemon=True).start()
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
                    self._pipe(client, relay)
                    return
        except OSError:
            pass
        finally:
            for end in (client, relay):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
