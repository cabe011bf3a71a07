"""Where the pieces under test are, and the program on its serial line: a
pseudo-terminal (or a given device) bound as port 1 through the port-1
launcher, or the program started directly and given the line with --port."""
import contextlib
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty

from . import layout, xscreen
from .machine import environment_with, wait_for


class Paths:
    """Where the pieces under test are; set by the runner from its arguments."""
    binary = None
    demo_media = None
    launcher = None
    sound_probe = None


def take_paths(parser):
    """Adds the pieces' options to an argument parser; parse_paths sets them."""
    parser.add_argument("--binary", required=True, help="the built program")
    parser.add_argument("--demo-media", required=True, help="the demo media tool")
    parser.add_argument("--launcher", required=True, help="the port-1 launcher")
    parser.add_argument("--sound-probe", help="the test support's sound probe")


def parse_paths(args):
    Paths.binary = os.path.abspath(args.binary)
    Paths.demo_media = os.path.abspath(args.demo_media)
    Paths.launcher = os.path.abspath(args.launcher)
    Paths.sound_probe = args.sound_probe and os.path.abspath(args.sound_probe)


def run_tests():
    """Runs the calling script's test cases: the pieces' options (take_paths)
    say where they are, the rest goes to unittest."""
    import argparse
    import unittest
    parser = argparse.ArgumentParser()
    take_paths(parser)
    args, rest = parser.parse_known_args()
    parse_paths(args)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


def sanitized():
    """Whether the program under test is a sanitizer build, whose memory
    figures say nothing of the program's own (freed memory is kept aside)."""
    out = subprocess.run(["ldd", Paths.binary], capture_output=True, text=True).stdout
    return "libasan" in out


class Program:
    """veltrano in the given working folder, with a pseudo-terminal (or the
    given device) as its serial line: as port 1 through the port-1 launcher,
    or, with direct=True, started itself and given the line with --port."""

    def __init__(self, folder, device=None, virtual_line=False, env=None, user=None,
                 direct=False, options=(), pass_port=True, wrapper=()):
        """env: more environment for the program (a value None removes the
        variable); user: run it (and the launcher, in a user namespace) as
        this user, not as root; options: more command-line options;
        pass_port=False: the device comes from elsewhere (a settings file);
        wrapper: a command that runs the program's command line (a tracer, a
        namespace), ending in an exec of it."""
        self.folder = folder
        self.master = None
        self.virtual_line = virtual_line
        self.binary = Paths.binary
        self._copies = None
        environment = environment_with(env)
        if virtual_line:
            # The launcher makes the line itself and forwards its input.
            self.started = time.monotonic()
            self.stderr_file = tempfile.TemporaryFile()
            self.proc = subprocess.Popen([Paths.launcher, "--", Paths.binary, *options], cwd=folder,
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=self.stderr_file, env=environment,
                                         start_new_session=True)
            return
        self.device = device
        made_here = device is None
        if made_here:
            self.master, slave = pty.openpty()
            tty.setraw(slave)
            device = self.device = os.ttyname(slave)
            self._slave = slave
        launcher = Paths.launcher
        if user:
            # The checkout may sit where the other user cannot reach (a home
            # folder, a folder made by mktemp -d): the user runs copies.
            self._copies = tempfile.mkdtemp(prefix="veltrano-programs-")
            os.chmod(self._copies, 0o755)
            self.binary = shutil.copy2(Paths.binary, self._copies)
            launcher = shutil.copy2(Paths.launcher, self._copies)
            # So must a sanitizer build's leak suppressions be.
            lsan = environment.get("LSAN_OPTIONS", "")
            found = re.search(r"suppressions=([^:]+)", lsan)
            if found:
                copy = shutil.copy2(found.group(1), self._copies)
                environment["LSAN_OPTIONS"] = lsan.replace(found.group(0), f"suppressions={copy}")
        if direct:
            command = [self.binary, *(["--port", device] if pass_port else []), *options]
        else:
            command = [launcher, "--device", device, "--", self.binary, *options]
        command = [*wrapper, *command]
        if user:
            import pwd
            entry = pwd.getpwnam(user)
            if made_here:
                os.chown(device, entry.pw_uid, -1)
            home = tempfile.mkdtemp(prefix="veltrano-user-", dir=self._copies)
            os.chmod(home, 0o700)
            os.chown(home, entry.pw_uid, entry.pw_gid)
            environment.update(HOME=home, XDG_RUNTIME_DIR=home)
            command = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                       "--clear-groups", "--"] + command
        self.stderr_file = tempfile.TemporaryFile()
        self.started = time.monotonic()
        # A session of its own, so that the launcher, the namespace helper and
        # the program can be ended together.
        self.proc = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL, env=environment,
                                     stderr=self.stderr_file, start_new_session=True)

    def send(self, data):
        if self.virtual_line:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        else:
            os.write(self.master, data)

    def pid(self):
        """The program's own process: this one's process, or the first of its
        descendants (below the launcher and its namespace helper) that runs
        the binary; never another test's program."""
        binary = os.path.realpath(self.binary)
        waiting = [self.proc.pid]
        while waiting:
            pid = waiting.pop(0)
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == binary:
                    return pid
                for task in os.listdir(f"/proc/{pid}/task"):
                    with open(f"/proc/{pid}/task/{task}/children") as children:
                        waiting += [int(child) for child in children.read().split()]
            except OSError:
                pass  # ended meanwhile
        return None

    def hang_up(self):
        for fd in (self._slave, self.master):
            with contextlib.suppress(OSError):
                os.close(fd)
        self.master = None

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode(errors="replace")

    def window(self, timeout=10):
        found = wait_for(lambda: xscreen.find_windows("^" + re.escape(layout.CAPTION) + "$"),
                         timeout)
        return found[0] if found else None

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        if self.master is not None:
            self.hang_up()
        self.stderr_file.close()
        if self.proc.stdin:
            self.proc.stdin.close()
        if self._copies:
            shutil.rmtree(self._copies, ignore_errors=True)
