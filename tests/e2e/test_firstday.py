"""The first day's guide (docs/first-day.md), run as it is written: every
`sh` block of the page in order, in a mount namespace of the test's own on
this machine, with the real Debian package installed by apt and removed
again. What a test machine has not (a service manager, a USB stick, an
adapter, a laptop across the network) is stood in for, as the page's last
part says; the blocks that cannot run at all are named here with the
reason, and the test fails when the page and these tables part.
test_firstday.py --binary B --demo-media D --launcher L [unittest arguments].
Run under tools/with-test-session, as root; needs the build's CPack config
(beside the binary's build folder), so the package tests run it."""
import datetime
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import time
import zoneinfo

from veltrano_drive import faketime, launch, media, osc, pages, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.machine import wait_for
from veltrano_drive.network import free_port

ADAPTER = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"

# A block by its first command line: why it does not run here.
NOT_HERE = {
    "ssh exhibit@hall1-dino.local": "a login from the laptop: the test is on the exhibit already",
    "sudo apt update && sudo apt full-upgrade -y": "it would upgrade the test machine itself",
    "sudo raspi-config nonint enable_overlayfs": "Raspberry Pi OS only; readonly_end_to_end "
                                                 "runs the program on a read-only root",
}

# What the blocks say that the test machine has otherwise: the page's
# words, and the test's. Applied to the blocks' text before they run. The
# stick's label is the test's own: the machine may have other file systems
# labelled as the page's (a stick of someone who followed the guide, a
# loop device left behind), and mount would take the first it finds.
def said_here(ports, label):
    return [("-L show ", f"-L {label} "), ("LABEL=show ", f"LABEL={label} "),
            ("127.0.0.1 7001", f"127.0.0.1 {ports['tcp']}"),
            ("listen=tcp:7001", f"listen=tcp:{ports['tcp']}"),
            ("0.0.0.0:9300", f"0.0.0.0:{ports['metrics']}"),
            ("127.0.0.1:9300", f"127.0.0.1:{ports['metrics']}"),
            ("udp:192.168.1.10:7100", f"udp:127.0.0.1:{ports['events']}")]

# The stand-ins, first on the search path of every block.
STANDINS = {
    # The test runs as root.
    "sudo": '#!/bin/sh\nexec "$@"\n',
    # A change to the machine's users is written down, not made.
    "usermod": '#!/bin/sh\necho "$@" >> "$FIRSTDAY/usermod-asked"\n',
    # The laptop is this machine: the remote command runs here, in the
    # user's home, as ssh's login would; rsync's remote end with it.
    "ssh": r'''#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in
        -l|-p|-i|-o|-e) shift 2 ;;
        -*) shift ;;
        *) break ;;
    esac
done
shift  # the host
cd "$HOME" && exec sh -c "$*"
''',
    # The journal is what the service wrote.
    "journalctl": '#!/bin/sh\ntail -n 20 "$FIRSTDAY/journal"\n',
    # Only the stick's stand-in is ever formatted.
    "mkfs.ext4": r'''#!/bin/sh
for last; do :; done
[ "$last" = "$FIRSTDAY_STICK" ] || { echo "mkfs.ext4: not the test's stick: $last" >&2; exit 1; }
exec /usr/sbin/mkfs.ext4 "$@"
''',
    # The user's service manager, as much as the guide asks of it: start
    # the installed unit's ExecStart in its WorkingDirectory and wait for
    # its readiness (Type=notify), send its reload.
    "systemctl": r'''#!/usr/bin/env python3
import json, os, shlex, socket, subprocess, sys
args = [a for a in sys.argv[1:] if a != "--user"]
work = os.environ["FIRSTDAY"]
unit = {}
with open("/usr/lib/systemd/user/veltrano.service") as f:
    for line in f:
        if "=" in line and not line.startswith("#"):
            key, value = line.rstrip("\n").split("=", 1)
            unit[key] = value.replace("%h", os.environ["HOME"])
if args[:2] == ["enable", "--now"] and args[2] in ("veltrano", "veltrano.service"):
    if not os.path.isdir(unit["WorkingDirectory"]):
        sys.exit(f"veltrano.service: changing to {unit['WorkingDirectory']}: no such folder (200/CHDIR)")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(os.path.join(work, "notify"))
    notify.settimeout(30)
    env = dict(os.environ, NOTIFY_SOCKET=os.path.join(work, "notify"),
               **json.loads(os.environ.get("FIRSTDAY_SERVICE_ENV", "{}")))
    program = subprocess.Popen(shlex.split(unit["ExecStart"]), cwd=unit["WorkingDirectory"],
                               env=env, stdout=open(os.path.join(work, "journal"), "ab"),
                               stderr=subprocess.STDOUT, start_new_session=True)
    with open(os.path.join(work, "main-pid"), "w") as out:
        out.write(str(program.pid))
    while b"READY=1" not in notify.recv(4096):
        pass
elif args[:1] == ["reload"] and args[1] in ("veltrano", "veltrano.service"):
    with open(os.path.join(work, "main-pid")) as f:
        pid = f.read()
    subprocess.run(shlex.split(unit["ExecReload"].replace("$MAINPID", pid)), check=True)
else:
    sys.exit(f"systemctl stand-in: not asked of it by the guide: {sys.argv[1:]}")
''',
}


def blocks_of(page):
    """The page's command blocks, each (first command line, text, on the
    laptop)."""
    found = []
    for text in re.findall(r"^```sh\n(.*?)^```", page, re.M | re.S):
        lines = text.splitlines()
        laptop = bool(lines) and lines[0].startswith("# on the laptop")
        first = next(line for line in lines if not line.startswith("#"))
        found.append((first, text, laptop))
    return found


class FirstDayTest(ProgramsCase):

    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.folder, "work")
        self.home = os.path.join(self.folder, "home")
        self.laptop = os.path.join(self.folder, "laptop")
        for folder in (self.work, self.home, self.laptop):
            os.mkdir(folder)
        self.holder = None
        self.stick = None
        self.made_dev_serial = False
        self.addCleanup(self.take_down)

    def take_down(self):
        # The program and the adapter first, then what holds the
        # namespace; the package and the stick as they were.
        pid_file = os.path.join(self.work, "main-pid")
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                pid = int(f.read())
            try:
                os.killpg(pid, 15)
                wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 10)
            except ProcessLookupError:
                pass
        for proc in getattr(self, "helpers", []):
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if self.holder and self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait()
        if self.stick:
            subprocess.run(["losetup", "-d", self.stick], capture_output=True)
        if self.made_dev_serial:
            shutil.rmtree("/dev/serial", ignore_errors=True)
        subprocess.run(["apt-get", "remove", "-y", "-qq", "veltrano"],
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                       capture_output=True)

    def namespace(self):
        """A mount namespace held open by a sleeping process: /srv, the
        serial devices' folder and /etc/fstab of its own."""
        fstab = os.path.join(self.work, "fstab")
        if not os.path.exists("/etc/fstab"):
            # A machine without one (a container's): an empty one to bind over.
            open("/etc/fstab", "w").close()
            self.addCleanup(os.remove, "/etc/fstab")
        shutil.copy("/etc/fstab", fstab)
        if not os.path.exists("/dev/serial"):
            os.mkdir("/dev/serial")
            self.made_dev_serial = True
        script = (f"mount -t tmpfs veltrano-srv /srv && mount -t tmpfs veltrano-serial /dev/serial"
                  f" && mkdir /dev/serial/by-id && mount --bind {fstab} /etc/fstab"
                  f" && touch {self.work}/ready && exec sleep infinity")
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                                        "sh", "-c", script])
        self.assertTrue(wait_for(lambda: os.path.exists(f"{self.work}/ready"), 10),
                        "no mount namespace here (unshare needs root)")

    def inside(self, command):
        return ["nsenter", "--target", str(self.holder.pid), "--mount", "--", *command]

    def environment(self, standins):
        env = dict(os.environ, HOME=self.home, USER="root", FIRSTDAY=self.work,
                   FIRSTDAY_STICK=self.stick, PATH=standins + ":" + os.environ["PATH"])
        # Only what the exhibit's user would have: no settings of the test's.
        env.pop("XDG_CONFIG_HOME", None)
        return env

    def run_block(self, text, env, cwd):
        # nsenter starts at the namespace's root: the block's folder first.
        done = subprocess.run(self.inside(["bash", "-euo", "pipefail", "-c",
                                           f"cd {shlex.quote(cwd)}\n{text}"]), env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0,
                         f"the block\n{text}\nended {done.returncode}:\n{done.stdout}{done.stderr}"
                         f"\njournal:\n{self.journal()}")
        return done.stdout

    def journal(self):
        path = os.path.join(self.work, "journal")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def package(self):
        """The amd64 package, built from this build as the guide's
        tools/build-arm64 builds the Pi's, under the name the page gives."""
        build = os.path.dirname(os.path.dirname(launch.Paths.binary))
        out = os.path.join(self.work, "cpack")
        os.mkdir(out)
        subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB"],
                       cwd=out, check=True, capture_output=True, timeout=300)
        built = glob.glob(os.path.join(out, "veltrano_*.deb"))[0]
        version = re.search(r"veltrano_([^_]+)_", os.path.basename(built)).group(1)
        named = os.path.join(self.laptop, "build", "arm64", "package",
                             f"veltrano_{version}_arm64.deb")
        os.makedirs(os.path.dirname(named))
        shutil.copy(built, named)
        return version

    def whale_room(self):
        """The laptop's show: the handbook's whale room, its files made of
        the demo's, each picture of its own colour."""
        demo = self.media_folder("demo")
        show = os.path.join(self.home, "exhibits", "whale-room")
        os.makedirs(show)
        section = pages.part("handbook.md", "## Your own show")
        toml = re.search(r"```toml\n(.*?)```", section, re.S).group(1)
        for name, source in [("attract.jpg", "A.jpg"), ("whale.jpg", "1.jpg"),
                             ("dolphin.jpg", "2.jpg"), ("seal.jpg", "3.jpg"),
                             ("whale.wav", "G.wav"), ("dolphin.wav", "H.wav"),
                             ("seal.wav", "I.wav"), ("open-vidureri.wav", "open-vidureri.wav")]:
            self.assertIn(name, toml + "open-vidureri.wav")
            shutil.copy(os.path.join(demo, source), os.path.join(show, name))
        with open(os.path.join(show, "show.toml"), "w") as out:
            out.write(toml)
        return demo, show

    def shows(self, path):
        """The kiosk shows the picture (a point of the picture area off its
        middle, where the demo's character is)."""
        width, height = xscreen.screen_size()
        colour = media.file_colour(path)
        return wait_for(lambda: xscreen.colour_near(xscreen.pixel(width // 4, height // 2),
                                                    colour, 20), 10)

    def test_the_guide_from_the_box_to_a_running_show(self):
        blocks = blocks_of(pages.text("first-day.md"))
        firsts = [first for first, _, _ in blocks]
        self.assertFalse(set(NOT_HERE) - set(firsts), "the page no longer has these")

        version = self.package()
        demo, show = self.whale_room()
        image = os.path.join(self.work, "stick.img")
        with open(image, "wb") as out:
            out.truncate(64 << 20)
        self.stick = subprocess.run(["losetup", "--find", "--show", image], capture_output=True,
                                    text=True, check=True).stdout.strip()
        self.namespace()
        standins = os.path.join(self.work, "bin")
        os.mkdir(standins)
        for name, text in STANDINS.items():
            with open(os.path.join(standins, name), "w") as out:
                out.write(text)
            os.chmod(os.path.join(standins, name), 0o755)
        env = self.environment(standins)
        ports = {"tcp": free_port(), "metrics": free_port(), "events": None}
        events = osc.Listener()
        self.addCleanup(events.close)
        ports["events"] = events.port
        # Open now: a Wednesday at 11:00 on the exhibit's own clock.
        clock = faketime.FakeClock(zoneinfo.ZoneInfo("Europe/Berlin"))
        self.addCleanup(clock.close)
        today = datetime.date.today()
        clock.set(datetime.datetime.combine(today + datetime.timedelta(days=(2 - today.weekday()) % 7),
                                            datetime.time(11, 0)))
        env["FIRSTDAY_SERVICE_ENV"] = json.dumps(clock.env())
        # The adapter: a pseudo-terminal under its stable name, its far end
        # the test's.
        far = os.path.join(self.work, "device")
        self.helpers = [subprocess.Popen(self.inside(
            ["socat", f"pty,link={ADAPTER},raw,echo=0", f"pty,link={far},raw,echo=0"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        self.assertTrue(wait_for(lambda: os.path.exists(far), 5))

        # At most 16 characters, as ext4 takes; the process and the moment
        # make it the test's alone.
        label = f"vt{os.getpid() % 100000}-{int(time.time()) % 100000}"
        ran = []
        for first, text, laptop in blocks:
            if first in NOT_HERE:
                continue
            for page, here in said_here(ports, label):
                text = text.replace(page, here)
            if first.startswith("lsblk"):
                self.assertIn(f"LABEL={label} ", text,
                              "the page's fstab line, with the test's label")
            self.assertNotIn("/dev/sda", text.replace("/dev/sda1", self.stick))
            text = text.replace("/dev/sda1", self.stick)
            if first.startswith("rsync -a --delete") and laptop and ran.count("rsync") == 1:
                # Before the update: the laptop's show changed, button 1
                # a picture of its own now.
                with open(os.path.join(show, "show.toml")) as f:
                    toml = f.read()
                with open(os.path.join(show, "show.toml"), "w") as out:
                    out.write(toml.replace('picture = "whale.jpg"', 'picture = "whale-2.jpg"'))
                shutil.copy(os.path.join(demo, "9.jpg"), os.path.join(show, "whale-2.jpg"))
            output = self.run_block(text, env, self.laptop if laptop else self.home)
            shown = "\n".join(output.rstrip().splitlines()[-12:])
            print(f"$ {first}\n{shown}\n", flush=True)
            ran.append("rsync" if first.startswith("rsync -a --delete") else first)
            self.after(first, output, version, events, far, show)
        self.assertIn("ln -sfn /srv/exhibit ~/veltrano", ran, "the kiosk started")
        self.assertEqual(ran.count("rsync"), 2, "the show sent, and sent again")
        # After the update: button 1 shows the changed show's picture.
        self.press(far, b"1")
        self.assertTrue(self.shows(os.path.join(show, "whale-2.jpg")), self.journal())
        self.assertTrue(wait_for(lambda: any(d == b"[hall1-dino] SHOWN whale-2.jpg\n"
                                             for _, d in events.heard), 5), events.heard)

    @staticmethod
    def press(far, key):
        with open(far, "wb", buffering=0) as device:
            device.write(key)

    def after(self, first, output, version, events, far, show):
        """What each block has done, looked at."""
        if first.startswith("sudo apt install -y ./veltrano_"):
            self.assertIn(f"veltrano_{version}_arm64.deb", first, "the version built")
            self.assertTrue(os.path.exists("/usr/bin/veltrano"))
            self.assertEqual(output.splitlines()[-1], f"veltrano {version}")
        elif first == "veltrano --list-ports":
            # A pseudo-terminal is no serial device of the kernel's: the
            # list has the console, marked, and ls the adapter's name.
            self.assertIn("this computer's console", output)
            self.assertIn(os.path.basename(ADAPTER) + " -> ", output)
        elif first.startswith("sudo usermod"):
            with open(os.path.join(self.work, "usermod-asked")) as f:
                self.assertEqual(f.read().split(), ["-aG", "dialout", "root"])
        elif first.startswith("lsblk"):
            mounted = subprocess.run(self.inside(["findmnt", "-n", "-o", "SOURCE,FSTYPE",
                                                  "/srv/exhibit"]),
                                     capture_output=True, text=True).stdout.split()
            self.assertEqual(mounted, [self.stick, "ext4"], "the stick's file system, from fstab")
        elif first.startswith("rsync -a --delete"):
            listed = os.listdir(f"/proc/{self.holder.pid}/root/srv/exhibit")
            self.assertIn("show.toml", listed)
            self.assertIn("lost+found", listed, "the file system's own folder kept")
        elif first == "veltrano --check":
            self.assertIn("All is well", output)
        elif first.startswith("ln -sfn"):
            # The kiosk is up: the attract, then button 1 as the Arduino
            # sends it, seen on the screen and told to the controller.
            self.assertTrue(self.shows(os.path.join(show, "attract.jpg")), self.journal())
            time.sleep(1)
            self.press(far, b"1")
            self.assertTrue(self.shows(os.path.join(show, "whale.jpg")), self.journal())
            self.assertTrue(wait_for(lambda: any(d == b"[hall1-dino] SHOWN whale.jpg\n"
                                                 for _, d in events.heard), 5), events.heard)
        elif first.startswith("printf 'STATUS"):
            status = json.loads(output)
            self.assertEqual(status["name"], "hall1-dino")
            self.assertTrue(status["open"], status)
            self.assertEqual(status["serial"], {"device": ADAPTER, "state": "open"})
            self.assertEqual(status["last_command"]["source"], "serial")
        elif first.startswith("curl"):
            self.assertIn('exhibit="hall1-dino"', output)
            self.assertIn("veltrano_open 1", output)
            self.assertIn("veltrano_serial_up 1", output)


if __name__ == "__main__":
    launch.run_tests()
