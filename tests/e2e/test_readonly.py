"""End-to-end test of Veltrano on a read-only root, as a Raspberry Pi's
overlay file system or Debian's overlayroot leave it: the program started in
a mount namespace of its own where every file system is read-only but /run
(memory of its own, as a system has it), /dev and the sound server's socket
folder, traced by strace. It starts, shows, plays, takes network cues and
answers them, and ends, with no error and no attempt to write anywhere else;
its serial lock goes to /run/lock and goes again at the end.
test_readonly.py --binary B --demo-media D --launcher L [unittest arguments].
Run under tools/with-test-session, as root (a mount namespace)."""
import os
import re
import shutil
import signal
import sys
import time
import unittest

from veltrano_drive import audio, launch, layout, media, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for
from veltrano_drive.network import LineClient, free_port, send_datagram

# Run by `unshare -m` with the sound server's socket folder, then the
# program's command line: /run anew in memory with the system's lock folder
# and the user's runtime folder, every other mount made read-only in this
# namespace alone.
NAMESPACE_SCRIPT = r'''
set -e
sockets=$1
shift
mount -t tmpfs -o mode=755 veltrano-run /run
mkdir -m 1777 /run/lock
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mount --bind "$sockets" "$sockets"
for point in $(awk '{print $2}' /proc/self/mounts | sort -ru); do
    case "$point" in
        /run|/run/*|/dev|/dev/*|/proc|/proc/*|/sys|/sys/*|"$sockets") ;;
        *) mount -o remount,bind,ro "$point" ;;
    esac
done
exec "$@"
'''

# Every call that writes, or may: the five and their relatives.
TRACED = ("open,openat,openat2,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,"
          "link,linkat,symlink,symlinkat,truncate,execve")
WRITING_OPEN = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")
# "PID call(DIRFD<its path>, "path", ...": -y names the folder of a descriptor.
CALL = re.compile(r'^(\d+)\s+(\w+)\((?:(?:AT_FDCWD|-?\d+)(?:<([^>]*)>)?,\s*)?"([^"]*)"(.*)$')
WRITABLE = ("/run/", "/dev/")


def writes_in(trace_lines, cwd):
    """The calls that write or may write, as (call, path resolved, the
    line), from the lines of a `strace -f -y` trace; a relative path without
    a folder named is the working folder's."""
    found = []
    for line in trace_lines:
        match = CALL.match(line)
        if not match:
            continue
        _, call, directory, path, rest = match.groups()
        if call == "execve":
            continue
        if call in ("open", "openat", "openat2") and not WRITING_OPEN.search(rest):
            continue
        where = path if path.startswith("/") else os.path.join(directory or cwd, path)
        found.append((call, os.path.realpath(where), line))
    return found


@unittest.skipUnless(os.geteuid() == 0, "needs root for a mount namespace (unshare -m)")
@unittest.skipUnless(shutil.which("strace") and shutil.which("unshare"),
                     "needs strace and unshare (Debian packages strace, util-linux)")
class ReadOnlyRootTest(ProgramsCase):

    def test_it_writes_nothing_on_a_read_only_root(self):
        folder = self.media_folder("show")
        sockets = os.path.dirname(os.environ["PULSE_SERVER"].removeprefix("unix:"))
        trace = os.path.join(self.folder, "trace.txt")
        udp, tcp = free_port(), free_port()
        wrapper = ["strace", "-f", "-qq", "-y", "-s", "512", "-o", trace, "-e",
                   f"trace={TRACED}", "unshare", "-m", "--propagation", "private",
                   "sh", "-c", NAMESPACE_SCRIPT, "veltrano-read-only", sockets]
        # A home of its own without the sound library's cookie, as a user of
        # PipeWire has it: the library makes one where it finds none.
        home = os.path.join(self.folder, "home")
        os.mkdir(home)
        env = {"XDG_RUNTIME_DIR": "/run/user/0", "HOME": home, "PULSE_COOKIE": None}
        if launch.sanitized():
            # LeakSanitizer cannot work under a tracer, and ends the program
            # with status 1 for it; the sanitizer build's other tests look
            # for leaks.
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        program = self.ended_with_case(Program(
            folder, direct=True, wrapper=wrapper, env=env,
            options=["--listen", f"udp:{udp}", "--listen", f"tcp:{tcp}"]))
        wid = program.window(timeout=20)
        self.assertIsNotNone(wid, program.stderr())
        pid = program.pid()
        # What its namespace sees: every mount read-only but /run, /dev...
        with open(f"/proc/{pid}/mounts") as mounts:
            points = {fields[1]: fields[3].split(",") for fields in
                      (line.split() for line in mounts)}
        self.assertIn("ro", points["/"])
        self.assertIn("rw", points["/run"])
        # ... and its lock where the system's locks go.
        name = "LCK.." + program.device.removeprefix("/dev/").replace("/", "_")
        self.assertTrue(os.path.exists(f"/proc/{pid}/root/run/lock/{name}"),
                        os.listdir(f"/proc/{pid}/root/run/lock"))

        x, y = layout.picture_corner(wid)

        def shows(key):
            colour = media.file_colour(os.path.join(folder, f"{key}.jpg"))
            return wait_for(lambda: xscreen.colour_near(xscreen.pixel(x, y), colour, 20), 5)

        time.sleep(1.5)  # the opening sound is over
        recorder = audio.Recorder().start()
        program.send(b"7")
        self.assertTrue(shows("7"), program.stderr())
        program.send(b"g")
        time.sleep(1.2)
        sounds = recorder.stop().sounds()
        self.assertEqual(len(sounds), 1, sounds)
        self.assertAlmostEqual(sounds[0][2], 300, delta=6)
        send_datagram(udp, b"8")
        self.assertTrue(shows("8"), program.stderr())
        client = LineClient(tcp)
        self.assertEqual(client.ask(b"9"), "OK 9")
        self.assertTrue(shows("9"))
        self.assertIn('"last_command"', client.ask(b"STATUS"))
        client.close()

        os.kill(pid, signal.SIGTERM)
        self.assertEqual(program.wait(15), 0, program.stderr())
        lines = [line for line in program.stderr().splitlines() if line.startswith("veltrano: ")]
        self.assertEqual(lines, ["veltrano: SIGTERM: ending, as closing the window does"])

        with open(trace) as f:
            traced = f.read().splitlines()
        binary = os.path.realpath(launch.Paths.binary)
        started = next(i for i, line in enumerate(traced)
                       if re.search(rf'execve\("{re.escape(binary)}".* = 0$', line))
        own = traced[started + 1:]
        writes = writes_in(own, folder)
        outside = [line for _, path, line in writes if not path.startswith(WRITABLE)]
        refused = [line for line in own if "EROFS" in line]
        lock = [call.removesuffix("at") for call, path, _ in writes
                if path == f"/run/lock/{name}"]
        print(f"\nread-only root: {len(own)} traced calls of the program, "
              f"{sum(1 for line in own if 'open' in line)} opens; writes: "
              f"{[(call, path) for call, path, _ in writes]}; outside /run and /dev: "
              f"{len(outside)}; refused as read-only: {len(refused)}", file=sys.stderr)
        self.assertEqual(outside, [])
        self.assertEqual(refused, [])
        self.assertEqual(lock[0], "open", lock)
        self.assertEqual(lock[-1], "unlink", lock)


if __name__ == "__main__":
    launch.run_tests()
