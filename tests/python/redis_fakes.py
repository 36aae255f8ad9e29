"""A Redis server on 127.0.0.1 that answers as a test says, for the hostile
and silent servers the real redis-server will not play.

    server = FakeRedis(lambda connection, command: b"+OK\\r\\n")
    ... f"redis://127.0.0.1:{server.port}" ...

`answer(connection, command)` gets the connection's number (from 0) and the
command as a list of bytes; it returns the bytes to send, an iterable of
byte chunks (sent until the client hangs up), or None to stay silent.
"""
from __future__ import annotations

import socket
import threading


def bulk(value: bytes) -> bytes:
    return b"$%d\r\n%s\r\n" % (len(value), value)


class FakeRedis:
    def __init__(self, answer):
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.opened = 0        # connections accepted
        self.hung_up = 0       # connections the client closed
        self.sent = 0          # bytes sent, all connections
        self.values = {}       # what SET stored, for answers that want a store
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            connection, _ = self.listener.accept()
            with self.lock:
                number = self.opened
                self.opened += 1
            threading.Thread(target=self._serve, args=(connection, number), daemon=True).start()

    def _serve(self, connection, number):
        reader = connection.makefile("rb")
        try:
            while True:
                command = self._read_command(reader)
                if command is None:
                    break
                reply = self.answer(number, command)
                if reply is None:
                    continue
                chunks = [reply] if isinstance(reply, bytes) else reply
                for chunk in chunks:
                    connection.sendall(chunk)
                    with self.lock:
                        self.sent += len(chunk)
        except OSError:
            pass
        with self.lock:
            self.hung_up += 1
        connection.close()

    @staticmethod
    def _read_command(reader):
        header = reader.readline()
        if not header:
            return None
        assert header.startswith(b"*"), header
        arguments = []
        for _ in range(int(header[1:])):
            length = int(reader.readline()[1:])
            arguments.append(reader.read(length + 2)[:-2])
        return arguments

    def store(self, command):
        """Answers GET and SET from a dictionary, as a server would."""
        name = command[0].upper()
        if name == b"SET":
            self.values[command[1]] = command[2]
            return b"+OK\r\n"
        if name == b"GET":
            value = self.values.get(command[1])
            return b"$-1\r\n" if value is None else bulk(value)
        return b"-ERR unknown command\r\n"
