"""A wall clock of a program's own: Debian's libfaketime preloaded, its
offset from the real clock read from a file the test rewrites, so that the
program's clock jumps to any moment while nothing else on the machine moves.
Only the wall clock is faked: the program's timers keep real time."""
import datetime
import glob
import os
import tempfile

from . import launch


def library():
    found = glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1")
    return found[0] if found else None


class FakeClock:

    def __init__(self, zone):
        """zone: the program's time zone (TZ), a zoneinfo.ZoneInfo."""
        self.zone = zone
        handle, self.path = tempfile.mkstemp(prefix="veltrano-clock-")
        os.close(handle)
        os.chmod(self.path, 0o644)
        self.set_offset(0)

    def env(self):
        env = {"LD_PRELOAD": library(), "FAKETIME_TIMESTAMP_FILE": self.path,
               "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
               "TZ": str(self.zone)}
        if launch.sanitized():
            # The sanitizer's runtime wants to come first; the preloaded
            # clock does not interfere with it.
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + \
                ":verify_asan_link_order=0"
        return env

    def set_offset(self, seconds):
        with open(self.path + ".new", "w") as out:
            out.write(f"{seconds:+.3f}\n")
        os.replace(self.path + ".new", self.path)

    def set(self, local):
        """The program's clock reads `local` (a naive local time in the zone)
        now, and runs on from there."""
        moment = local.replace(tzinfo=self.zone)
        self.set_offset(moment.timestamp() - datetime.datetime.now(datetime.timezone.utc)
                        .timestamp())

    def close(self):
        os.remove(self.path)
