"""Watching the window from outside while a test runs."""
import hashlib
import threading
import time

from . import layout, xscreen


class ClockWatch:
    """Looks at the clock's box four times a second: how long it stood still
    at most."""

    def __init__(self, wid):
        self.box = layout.on_screen(wid, layout.TIME_BOX)
        self.changes = []
        self.running = False

    def look(self):
        last = None
        while self.running:
            shown = hashlib.sha1(repr(xscreen.grab(*self.box)).encode()).digest()
            if shown != last:
                self.changes.append(time.monotonic())
                last = shown
            time.sleep(0.25)

    def start(self):
        self.running = True
        self.thread = threading.Thread(target=self.look)
        self.thread.start()

    def stop(self):
        self.running = False
        self.thread.join()
        self.changes.append(time.monotonic())

    def longest_still(self):
        return max(b - a for a, b in zip(self.changes, self.changes[1:]))
