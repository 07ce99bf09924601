"""A minimal client of QEMU's machine protocol (QMP) over a Unix socket: enough to stop a guest
and take a screendump while it is held.

    extra_args = qmp.args(path)            # add to the QEMU command line
    with qmp.connect(path) as m:
        m.execute("stop")
        m.execute("screendump", filename="/tmp/screen.ppm")
"""

import json
import socket
import threading
import time


def args(path):
    return ("-qmp", f"unix:{path},server=on,wait=off")


class Monitor:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _message(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("QMP connection closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, **arguments):
        """Runs one command and returns its "return" value; events on the way are skipped."""
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            reply = self._message()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError(f"QMP {command}: {reply['error']}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


def connect(path, timeout=10):
    """Connects, reads the greeting and leaves capabilities negotiation mode."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(timeout)
            sock.connect(path)
            break
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    m = Monitor(sock)
    greeting = m._message()
    if "QMP" not in greeting:
        raise ConnectionError(f"not a QMP greeting: {greeting}")
    m.execute("qmp_capabilities")
    return m


class Early:
    """A monitor connected in the background from the moment QEMU opens its socket, so that a
    command goes out the moment it is wanted, not a connection later."""

    def __init__(self, path, timeout=60):
        self._monitor = self._error = None
        self._thread = threading.Thread(target=self._connect, args=(path, timeout), daemon=True)
        self._thread.start()

    def _connect(self, path, timeout):
        try:
            self._monitor = connect(path, timeout)
        except Exception as e:  # noqa: BLE001 - handed to the caller of monitor()
            self._error = e

    def monitor(self, timeout=10):
        self._thread.join(timeout)
        if self._monitor is None:
            raise ConnectionError(f"no QMP connection: {self._error}")
        return self._monitor

    def close(self):
        self._thread.join(1)
        if self._monitor:
            self._monitor.sock.close()
