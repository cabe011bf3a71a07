"""End-to-end tests of what an exhibit's installation uses beyond the default
start: the command line and settings file, kiosk mode, the service manager's
readiness and watchdog, and the reports of a serial device that cannot be
opened. test_exhibit.py --binary B --demo-media D --launcher L [unittest
arguments]. Run under tools/with-test-session."""
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import tty

from veltrano_drive import audio, launch, layout, machine, media, wayland, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for


class ExhibitCase(ProgramsCase):

    def program(self, folder, **options):
        return self.ended_with_case(Program(folder, direct=True, **options))

    def run_plain(self, options, env=None):
        """The program run to its end with only these options, no line."""
        return subprocess.run([launch.Paths.binary, *options], cwd=self.folder,
                              env=machine.environment_with(env),
                              capture_output=True, text=True, timeout=20)

    def picture_colour(self, wid):
        x, y = layout.picture_corner(wid)
        return xscreen.pixel(x, y)

    def expect_picture(self, program, wid, folder, name="7.jpg"):
        expected = media.file_colour(os.path.join(folder, name))
        self.assertTrue(wait_for(lambda: xscreen.colour_near(self.picture_colour(wid), expected), 3),
                        "shows %s, not %s of %s\n%s" % (self.picture_colour(wid), expected, name,
                                                        program.stderr()))

    def close(self, program, wid):
        xscreen.close_window(wid)
        self.assertEqual(program.wait(5), 0, program.stderr())


class CommandLineTest(ExhibitCase):

    def test_port_and_media_options_without_a_namespace(self):
        shown = self.media_folder("shown", seven_like="8.jpg")
        empty = os.path.join(self.folder, "empty")
        os.mkdir(empty)
        # As under sudo or su, without XDG_RUNTIME_DIR: Qt's notice about it is
        # none of the operator's business; stderr stays the program's own.
        program = self.program(empty, options=["--media", shown], env={"XDG_RUNTIME_DIR": None})
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        # The program itself, not a launcher or a namespace helper.
        self.assertEqual(os.path.realpath(f"/proc/{program.proc.pid}/exe"),
                         os.path.realpath(launch.Paths.binary))
        program.send(b"7")
        self.expect_picture(program, wid, shown)
        self.assertTrue(wait_for(lambda: layout.box_text(wid, layout.ECHO_BOX) == "7", 2))
        self.close(program, wid)
        self.assertNotIn("QStandardPaths", program.stderr())
        self.assertEqual(program.stderr(), "")

    def test_the_demo_media_tool_gives_its_usage(self):
        for args, status, stream in ((["--help"], 0, "stdout"), (["-h"], 0, "stdout"),
                                     (["--bogus"], 2, "stderr"), ([], 2, "stderr")):
            with self.subTest(args=args):
                done = subprocess.run([launch.Paths.demo_media, *args], cwd=self.folder,
                                      capture_output=True, text=True, timeout=20)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn("usage: veltrano-demo-media FOLDER", getattr(done, stream))
                self.assertEqual(os.listdir(self.folder), [])

    def test_help_version_and_usage_errors(self):
        no_display = {"DISPLAY": None, "WAYLAND_DISPLAY": None}
        cases = [
            # options, environment, status, stdout has, stderr has
            (["--help"], no_display, 0, ["--port <DEVICE>", "--media <FOLDER>", "--fullscreen",
                                         "--screen <NAME>", "--reconnect", "--list-ports",
                                         "veltrano/veltrano.conf"], []),
            (["--version"], no_display, 0, [re.escape("veltrano 0.1.0")], []),
            (["--bogus"], no_display, 2, [], ["Unknown option 'bogus'", "Usage: veltrano"]),
            (["stray"], no_display, 2, [], ["takes no arguments", "Usage: veltrano"]),
            ([], no_display, 1, [], ["^veltrano: no display .*DISPLAY.*\n$"]),
            ([], {"DISPLAY": ":97", "WAYLAND_DISPLAY": None}, 1, [],
             ["^veltrano: cannot open the display \\(DISPLAY=:97\\).*\n$"]),
            (["--media", "/nonexistent/show"], {}, 1, [],
             ["^veltrano: the media folder /nonexistent/show does not exist.*\n$"]),
        ]
        for options, env, status, stdout_has, stderr_has in cases:
            with self.subTest(options=options, env=env):
                started = time.monotonic()
                done = self.run_plain(options, env)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertLess(time.monotonic() - started, 5)
                for pattern in stdout_has:
                    self.assertRegex(done.stdout, pattern)
                for pattern in stderr_has:
                    self.assertRegex(done.stderr, pattern)
                if status == 1:
                    self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                    self.assertNotIn("Reinstalling", done.stderr)

    def test_the_settings_file_is_read_and_the_command_line_wins(self):
        from_file = self.media_folder("from-file", seven_like="8.jpg")
        from_option = self.media_folder("from-option", seven_like="9.jpg")
        config = os.path.join(self.folder, "config")
        os.makedirs(os.path.join(config, "veltrano"))
        master, slave = pty.openpty()
        tty.setraw(slave)
        with open(os.path.join(config, "veltrano", "veltrano.conf"), "w") as conf:
            conf.write(f"port={os.ttyname(slave)}\nmedia={from_file}\n")
        try:
            for options, expected in (([], from_file), (["--media", from_option], from_option)):
                with self.subTest(options=options):
                    program = self.program(self.folder, device=os.ttyname(slave), pass_port=False,
                                           options=options, env={"XDG_CONFIG_HOME": config})
                    wid = program.window()
                    self.assertIsNotNone(wid, program.stderr())
                    os.write(master, b"7")
                    self.expect_picture(program, wid, expected)
                    self.close(program, wid)
        finally:
            os.close(master)
            os.close(slave)


class PortFailureTest(ExhibitCase):
    """The report of a device that cannot be opened names it, the cause and
    the remedy; the program runs as nobody where permissions matter."""

    def failure_line(self, program):
        found = wait_for(lambda: re.search(r"veltrano: opening serial device .*\n", program.stderr()), 5)
        self.assertIsNotNone(found, program.stderr())
        self.assertTrue(wait_for(lambda: xscreen.find_windows("^Veltrano stops$"), 3),
                        "no report window")
        return found.group(0)

    def test_missing_and_forbidden_devices(self):
        folder = self.media_folder("show")
        cases = [
            # device (None: a pseudo-terminal of the test's), its owner, group, mode; says
            ("/dev/veltrano-no-such-tty", None, None, None,
             ["device /dev/veltrano-no-such-tty: the device does not exist", "--port DEVICE",
              "/dev/serial/by-id/",
              # What this machine has: devices, or only its console (never
              # offered), or none.
              "(the serial devices here are|there is no serial device here but the console|"
              "there are no serial devices here at all)"]),
            ("/dev/null", None, None, None,
             ["device /dev/null: /dev/null is not a serial device", "--port DEVICE"]),
            (None, "root", "root", 0o600, ["only its owner, root, may use the device \\(mode 600",
                                           "Run the program as root", "usermod -aG dialout nobody"]),
            (None, "root", "dialout", 0o660, ["belongs to the group \"dialout\" \\(mode 660\\)",
                                              "this user, nobody, is not in it",
                                              "\"sudo usermod -aG dialout nobody\", then log out"]),
        ]
        for device, owner, group, mode, says in cases:
            with self.subTest(device=device, owner=owner, group=group, mode=mode):
                if device:
                    program = self.program(folder, device=device)
                else:
                    master, slave = pty.openpty()
                    self.addCleanup(os.close, master)
                    self.addCleanup(os.close, slave)
                    device = os.ttyname(slave)
                    shutil.chown(device, owner, group)
                    os.chmod(device, mode)
                    program = self.program(folder, device=device, user="nobody")
                line = self.failure_line(program)
                self.assertIn(f"veltrano: opening serial device {device}: ", line)
                for pattern in says:
                    self.assertRegex(line, pattern)
                program.kill()


class ReconnectTest(ExhibitCase):
    """--reconnect with a USB adapter's stable name that goes and comes back:
    socat's pseudo-terminal behind a link, the far end the test's."""

    AWAITED = "^Veltrano: waiting for the serial device$"

    def adapter(self, link):
        """Plugs the adapter in: the link appears; returns socat and the
        descriptor the test writes the device's bytes into."""
        far = link + "-far"
        proc = subprocess.Popen(["socat", f"pty,link={link},raw,echo=0",
                                 f"pty,link={far},raw,echo=0"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertTrue(wait_for(lambda: os.path.exists(link) and os.path.exists(far), 5))
        fd = os.open(far, os.O_WRONLY | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        return proc, fd

    @staticmethod
    def pull(proc, link):
        """Pulls the adapter out: socat ends, its pseudo-terminals and links go."""
        proc.terminate()
        proc.wait(5)
        wait_for(lambda: not os.path.lexists(link), 5)

    @staticmethod
    def lines(program):
        return [line for line in program.stderr().splitlines() if line.startswith("veltrano: ")]

    def test_a_device_that_goes_and_comes_back_is_waited_for(self):
        folder = self.media_folder("show")
        link = os.path.join(self.folder, "adapter")
        program = self.program(folder, device=link, options=["--reconnect"])
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        self.assertTrue(wait_for(lambda: xscreen.find_windows(self.AWAITED), 3), program.stderr())
        self.assertEqual(len(self.lines(program)), 1, program.stderr())
        self.assertIn(f"veltrano: opening serial device {link}: the device does not exist",
                      program.stderr())
        self.assertIn("Veltrano waits for it", program.stderr())

        # Waiting costs next to nothing, and the show goes on: the clock, the
        # manual entry.
        time.sleep(5)
        waiting_cpu = machine.cpu_share(program.pid(), 10)
        print(f"CPU while waiting for the device: {waiting_cpu * 100:.3f} %", file=sys.stderr)
        # A retry loop that polled would take a whole processor.
        self.assertLess(waiting_cpu, 0.02)
        layout.enter_command(wid, "9")
        self.expect_picture(program, wid, folder, "9.jpg")
        # Still running, 15 s and more after the start.
        self.assertIsNone(program.proc.poll())
        self.assertEqual(len(self.lines(program)), 1, program.stderr())

        # Missing at start, the device was never open: it is "there now"; lost
        # and back, it is "open again".
        for sent, shown, back in ((b"7", "7.jpg", "is there now; opened"),
                                  (b"8", "8.jpg", "is open again")):
            with self.subTest(sent=sent):
                # Plugged in: taken up within a second (two looks a second).
                proc, fd = self.adapter(link)
                plugged = time.monotonic()
                self.assertTrue(wait_for(lambda: not xscreen.find_windows(self.AWAITED), 3),
                                program.stderr())
                print(f"report gone {time.monotonic() - plugged:.2f} s after the link",
                      file=sys.stderr)
                self.assertTrue(wait_for(lambda: f"serial device {link} {back}" in program.stderr(),
                                         1), program.stderr())
                os.write(fd, sent)
                self.expect_picture(program, wid, folder, shown)
                self.assertTrue(wait_for(lambda: layout.box_text(wid, layout.ECHO_BOX)
                                         == sent.decode(), 2))
                lines_before = len(self.lines(program))
                # Pulled: the report is back, with one line, and the program stays.
                self.pull(proc, link)
                self.assertTrue(wait_for(lambda: xscreen.find_windows(self.AWAITED), 3),
                                program.stderr())
                time.sleep(1.5)
                self.assertEqual(len(self.lines(program)), lines_before + 1, program.stderr())
                self.assertRegex(self.lines(program)[-1],
                                 rf"^veltrano: reading serial device {re.escape(link)}: "
                                 "port lost: the device went away: ")
                self.assertIsNone(program.proc.poll())
        self.close(program, wid)

    def test_without_reconnect_a_lost_device_ends_it(self):
        folder = self.media_folder("show")
        link = os.path.join(self.folder, "adapter")
        proc, fd = self.adapter(link)
        program = self.program(folder, device=link)
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        os.write(fd, b"7")
        self.expect_picture(program, wid, folder)
        self.pull(proc, link)
        # The fatal report closes itself after 10 s.
        self.assertEqual(program.wait(20), 1, program.stderr())
        self.assertIn(f"veltrano: reading serial device {link}: port lost", program.stderr())

    def test_list_ports_needs_no_display(self):
        done = self.run_plain(["--list-ports"], {"DISPLAY": None, "WAYLAND_DISPLAY": None})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertRegex(done.stdout, "^(Serial devices, for --port DEVICE|No serial devices were found)")


class WaylandKioskTest(ExhibitCase):
    """Kiosk mode in a Wayland compositor (sway, headless): native, full
    screen, the compositor's idle timer held off, the reports inside the
    window, all through an output that goes and comes back."""

    def on(self, sway):
        # A native Wayland client, as on a Wayland desktop with no X at all.
        env = {"WAYLAND_DISPLAY": sway.display, "DISPLAY": None, "QT_QPA_PLATFORM": None,
               "XDG_SESSION_TYPE": None}
        if launch.sanitized():
            # Mesa's software driver, which Qt's Wayland plugin loads through
            # EGL, keeps a block to the end and is unloaded before the leak
            # check: only a full stack of each allocation names the libEGL
            # that the suppression (tests/lsan.supp) knows it by.
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0"
        return env

    def shown(self, sway, program, folder, name):
        # Inside the picture area of the design scaled to 1920 x 1080.
        expected = media.file_colour(os.path.join(folder, name))
        self.assertTrue(wait_for(lambda: xscreen.colour_near(sway.pixel(300, 130), expected), 5),
                        f"{name}: {sway.pixel(300, 130)} is not {expected}\n{program.stderr()}")

    def close_on(self, sway, program):
        sway.swaymsg(f"[pid={program.pid()}]", "kill")
        self.assertEqual(program.wait(5), 0, program.stderr())

    def test_the_kiosk_keeps_the_screen_on_and_shows_its_reports(self):
        sway = wayland.HeadlessSway()
        self.addCleanup(sway.close)
        folder = self.media_folder("show")
        os.remove(os.path.join(folder, "5.jpg"))
        program = self.program(folder, env=self.on(sway), options=["--fullscreen"])
        self.assertTrue(wait_for(lambda: sway.window(layout.CAPTION), 10), program.stderr())
        window = sway.window(layout.CAPTION)
        self.assertEqual((window["shell"], window["fullscreen_mode"], window["inhibit_idle"]),
                         ("xdg_shell", 1, True))
        self.assertEqual((window["rect"]["width"], window["rect"]["height"]), (1920, 1080))
        program.send(b"7")
        self.shown(sway, program, folder, "7.jpg")

        # The output goes for 5 s and comes back: full screen on it again,
        # still keeping it on, and showing the next picture.
        sway.output(False)
        time.sleep(5)
        sway.output(True)
        self.assertTrue(wait_for(lambda: (sway.window(layout.CAPTION) or {}).get("fullscreen_mode")
                                 == 1, 5))
        self.assertTrue(sway.window(layout.CAPTION)["inhibit_idle"])
        program.send(b"8")
        self.shown(sway, program, folder, "8.jpg")

        # A failing command's report is seen on the screen itself, and goes
        # once a later command works.
        program.send(b"5")
        self.assertTrue(wait_for(lambda: "could not be carried out" in sway.text(), 10),
                        sway.text())
        # The file's name as read off the screen: the OCR takes its dot for
        # a comma now and then, so either is the name.
        self.assertRegex(sway.text(), r'5[.,]jpg')
        program.send(b"9")
        self.shown(sway, program, folder, "9.jpg")
        self.assertTrue(wait_for(lambda: "could not be carried out" not in sway.text(), 5))
        self.close_on(sway, program)

    def test_a_clip_fills_the_kiosk_and_plays(self):
        """A show's looping clip in the Wayland kiosk: across the picture
        area at once, its frames going on in turn (grim reads the screen
        a few times a frame interval at best: each read a frame later or
        the same, never back, but at a loop point)."""
        sway = wayland.HeadlessSway()
        self.addCleanup(sway.close)
        folder = self.media_folder("clip")
        clip = media.BlockClip(fps=30, seconds=2, size=(640, 360))
        clip.write(os.path.join(folder, "film.mp4"))
        with open(os.path.join(folder, "show.toml"), "w") as file:
            file.write('[cue.f]\nclip = "film.mp4"\nloop = true\n')
        program = self.program(folder, env=self.on(sway),
                               options=["--fullscreen", "--show", "show.toml"])
        self.assertTrue(wait_for(lambda: sway.window(layout.CAPTION), 10), program.stderr())
        time.sleep(1)  # made ready again at the kiosk's picture area's size
        y, xs = media.BlockClip.reading_row(layout.full_screen(layout.PICTURE_AREA, (1920, 1080)))

        def number():
            row = sway.row(xs[0], y, xs[-1] - xs[0] + 1)
            reading = media.BlockClip.read([row[x - xs[0]] for x in xs])
            return None if reading is None else reading[1]

        program.send(b"f")
        self.assertTrue(wait_for(lambda: number() is not None, 5), program.stderr())
        numbers = []
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            numbers.append(number())
        print(f"the clip's frames as grim read them: {numbers}")
        self.assertNotIn(None, numbers)
        backs = [(a, b) for a, b in zip(numbers, numbers[1:]) if b < a]
        # A 2 s clip read for 3 s: one loop point, or two.
        self.assertIn(len(backs), (1, 2), numbers)
        self.assertTrue(all(a > clip.frames - 10 and b < 10 for a, b in backs), numbers)
        self.assertGreater(len(set(numbers)), 10, numbers)
        self.close_on(sway, program)

    def test_a_window_that_is_no_kiosk_lets_the_screen_blank(self):
        sway = wayland.HeadlessSway()
        self.addCleanup(sway.close)
        program = self.program(self.media_folder("show"), env=self.on(sway))
        self.assertTrue(wait_for(lambda: sway.window(layout.CAPTION), 10), program.stderr())
        window = sway.window(layout.CAPTION)
        self.assertEqual((window["shell"], window["fullscreen_mode"], window["inhibit_idle"]),
                         ("xdg_shell", 0, False))
        self.close_on(sway, program)


class SoundAwakeTest(ExhibitCase):
    """--keep-sound-awake against a sound server that puts its output to
    sleep after a second of silence."""

    def test_the_output_stays_awake_and_comes_back_after_a_restart(self):
        server = audio.PrivateSoundServer(suspend_after=1)
        server.start()
        self.addCleanup(server.close)
        env = {"PULSE_SERVER": server.address}
        folder = self.media_folder("show")

        # Without the option, the output sleeps once the opening sound is over.
        program = self.program(folder, env=env)
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        self.assertTrue(wait_for(lambda: server.sink_state() == "SUSPENDED", 8), server.sink_state())
        self.close(program, wid)

        program = self.program(folder, env=env, options=["--keep-sound-awake"])
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        time.sleep(3)
        # Awake all along, long after the opening sound.
        for _ in range(6):
            self.assertEqual(server.sink_state(), "RUNNING")
            time.sleep(0.5)
        cpu = machine.cpu_share(program.pid(), 10)
        print(f"CPU with the output kept awake: {cpu * 100:.3f} %", file=sys.stderr)
        self.assertLess(cpu, 0.02)

        # The server restarts: awake again within 2 s, without a sound.
        server.kill()
        server.start()
        restarted = time.monotonic()
        self.assertTrue(wait_for(lambda: server.sink_state() == "RUNNING", 2.5),
                        server.sink_state())
        print(f"awake again {time.monotonic() - restarted:.2f} s after the restart",
              file=sys.stderr)
        self.assertEqual(program.stderr(), "")
        self.close(program, wid)


def xset(*args):
    return subprocess.run(["xset", *args], capture_output=True, text=True, check=True).stdout


def saver_settings():
    """xset's screen saver lines, as the operator sees them."""
    lines = xset("q").splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("Screen Saver"))
    return " ".join(line.strip() for line in lines[start:start + 3])


class KioskTest(ExhibitCase):

    def test_full_screen_scaled_design_hidden_cursor_and_awake_screen(self):
        folder = self.media_folder("show")
        screen = xscreen.CursorAndSaver()
        self.addCleanup(screen.close)
        saved = re.search(r"timeout:\s+(\d+)\s+cycle:\s+(\d+)", xset("q")).groups()
        self.addCleanup(xset, "s", *saved)
        self.addCleanup(xset, "s", "reset")
        # A screen saver that starts after 2 s of no input: here it does.
        xset("s", "2", "2")
        xset("s", "reset")
        self.assertTrue(wait_for(lambda: screen.saver_state() == xscreen.SCREEN_SAVER_ON, 5),
                        "the screen saver never starts on this screen")
        print(f"\nbefore: saver state {screen.saver_state()}; {saver_settings()}", file=sys.stderr)
        subprocess.run(["xdotool", "mousemove", "5", "5"], check=True)
        xset("s", "reset")
        self.assertGreater(screen.cursor_opaque_pixels(), 0, "the screen's own cursor is blank")

        program = self.program(folder, options=["--fullscreen"])
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        x, y, width, height = xscreen.window_geometry(wid)
        screen_width, screen_height = xscreen.screen_size()
        self.assertEqual((x, y, width, height), (0, 0, screen_width, screen_height))

        # The design scaled as a whole, centred; the picture area where the
        # scale puts it, its colour right up to its edges and not beyond.
        program.send(b"7")
        left, top, width, height = layout.full_screen(layout.PICTURE_AREA,
                                                      (screen_width, screen_height))
        area = (left, top, left + width, top + height)
        expected = media.file_colour(os.path.join(folder, "7.jpg"))
        middle_x, middle_y = (area[0] + area[2]) // 2, area[1] + 20
        self.assertTrue(wait_for(lambda: xscreen.colour_near(
            xscreen.pixel(area[0] + 3, middle_y), expected), 3), program.stderr())
        inside = [(area[0] + 3, middle_y), (area[2] - 4, middle_y),
                  (middle_x, area[1] + 3), (area[2] - 4, area[3] - 4)]
        outside = [(area[0] - 4, middle_y), (area[2] + 3, middle_y), (middle_x, area[3] + 3)]
        for px, py in inside:
            self.assertTrue(xscreen.colour_near(xscreen.pixel(px, py), expected),
                            f"({px}, {py}) is not the picture")
        for px, py in outside:
            self.assertFalse(xscreen.colour_near(xscreen.pixel(px, py), expected),
                             f"({px}, {py}) is still the picture")
        self.assertGreater(area[2], screen_width * 0.95)
        xscreen.screenshot(os.path.join(os.environ.get("VELTRANO_SCREENSHOTS", self.folder),
                                        "kiosk.png"))

        # The cursor over the window is blank.
        subprocess.run(["xdotool", "mousemove", str(screen_width // 2), str(screen_height // 2)],
                       check=True)
        self.assertTrue(wait_for(lambda: screen.cursor_opaque_pixels() == 0, 2),
                        "the cursor is visible over the window")

        # No input for well over the saver's time, and the screen stays on.
        xset("s", "reset")
        time.sleep(4)
        during = screen.saver_state()
        print(f"during: saver state {during}; {saver_settings()}", file=sys.stderr)
        self.assertNotEqual(during, xscreen.SCREEN_SAVER_ON, "the screen saver started during the show")

        self.close(program, wid)
        xset("s", "reset")
        self.assertTrue(wait_for(lambda: screen.saver_state() == xscreen.SCREEN_SAVER_ON, 5),
                        "the screen saver stays suspended after the end")
        print(f"after: saver state {screen.saver_state()}; {saver_settings()}", file=sys.stderr)

    def test_a_report_covers_no_control(self):
        """A failing command's report shows inside the kiosk's window, over
        the picture: every control the operator reads looks as before."""
        folder = self.media_folder("show")
        os.remove(os.path.join(folder, "5.jpg"))
        # A short opening sound, soon over however busy the machine: then the
        # sound strip stands still.
        media.write_tone(os.path.join(folder, "open-vidureri.wav"), 440, 0.2)
        program = self.program(folder, options=["--fullscreen"])
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        size = xscreen.screen_size()
        strip = layout.full_screen(layout.SOUND_STRIP, size)

        def strip_still():
            # Two seconds: under the sanitizers on a loaded machine the
            # opening sound's end has come more than a second after its start.
            look = xscreen.grab(*strip)
            time.sleep(2)
            return xscreen.grab(*strip) == look

        self.assertTrue(wait_for(strip_still, 20), "the sound strip never stood still")

        def looks():
            return {name: xscreen.grab(*layout.full_screen(place, size))
                    for name, place in layout.STILL_CONTROLS.items()}

        def changed(one, other):
            return sum(a != b for row_a, row_b in zip(one, other) for a, b in zip(row_a, row_b))

        def picture_corner():
            x, y, width, height = layout.full_screen(layout.PICTURE_AREA, size)
            return xscreen.grab(x + width - 300, y + height - 100, 280, 80)

        before, corner = looks(), picture_corner()
        program.send(b"5")
        self.assertTrue(wait_for(lambda: picture_corner() != corner, 3),
                        "no report over the picture")
        xscreen.screenshot(os.path.join(os.environ.get("VELTRANO_SCREENSHOTS", self.folder),
                                        "kiosk-report.png"))
        after = looks()
        for name in before:
            # The box that has the keyboard may blink its text cursor, or
            # start to when the window becomes active: one column of pixels
            # at most. Any corner of the report is more.
            height = len(before[name])
            self.assertLessEqual(changed(after[name], before[name]), height,
                                 f"the report covers the {name}")
        self.close(program, wid)

    def test_the_sessions_screen_saver_is_asked_to_stay_awake_and_released(self):
        folder = self.media_folder("show")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True)
        self.addCleanup(bus.stdout.close)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.kill)
        address = bus.stdout.readline().strip()
        env = {"DBUS_SESSION_BUS_ADDRESS": address}
        # Debian's own Python, which has the D-Bus binding of the packages.
        service = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__),
                                                                 "fake_screensaver.py")],
                                   env=dict(os.environ, **env), stdout=subprocess.PIPE, text=True)
        self.addCleanup(service.stdout.close)
        self.addCleanup(service.wait)
        self.addCleanup(service.kill)
        self.assertTrue(service.stdout.readline().startswith("ready"))
        calls = []
        reader = threading.Thread(target=lambda: [calls.append(line.strip())
                                                  for line in service.stdout], daemon=True)
        reader.start()

        # A session without the service: asked all the same, nothing said.
        bare = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(bare.stdout.close)
        self.addCleanup(bare.wait)
        self.addCleanup(bare.kill)
        without = {"DBUS_SESSION_BUS_ADDRESS": bare.stdout.readline().strip()}
        program = self.program(folder, options=["--fullscreen"], env=without)
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        time.sleep(1)
        self.close(program, wid)
        self.assertEqual(program.stderr(), "")

        for options, inhibits in (([], False), (["--fullscreen"], True)):
            with self.subTest(options=options):
                calls.clear()
                program = self.program(folder, options=options, env=env)
                wid = program.window()
                self.assertIsNotNone(wid, program.stderr())
                if not inhibits:
                    time.sleep(1)
                    self.assertEqual(calls, [])
                    self.close(program, wid)
                    continue
                self.assertTrue(wait_for(lambda: calls, 3), "no Inhibit call")
                self.assertRegex(calls[0], r"^Inhibit veltrano (\d+) ")
                cookie = calls[0].split()[2]
                self.close(program, wid)
                # Said before the program ended; read here a moment later.
                wait_for(lambda: len(calls) > 1, 3)
                self.assertEqual(calls[1:], [f"UnInhibit {cookie}"])


    def test_a_session_bus_that_does_not_answer_holds_nothing_back(self):
        """A bus that takes connections and never answers (a hung
        dbus-daemon) held the window back for 47 s: Qt's accessibility and
        the screen saver service each waited 25 s for it."""
        folder = self.media_folder("show")
        path = os.path.join(self.folder, "hung-bus")
        bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        bus.bind(path)
        bus.listen(16)
        self.addCleanup(bus.close)
        started = time.monotonic()
        program = self.program(folder, options=["--fullscreen"],
                               env={"DBUS_SESSION_BUS_ADDRESS": f"unix:path={path}"})
        wid = program.window(timeout=20)
        self.assertIsNotNone(wid, program.stderr())
        shown = time.monotonic() - started
        print(f"\nwindow {shown:.1f} s after the start with a bus that does not answer",
              file=sys.stderr)
        self.assertLess(shown, 8, program.stderr())
        program.send(b"7")
        left, top, width, height = layout.full_screen(layout.PICTURE_AREA, xscreen.screen_size())
        expected = media.file_colour(os.path.join(folder, "7.jpg"))
        self.assertTrue(wait_for(lambda: xscreen.colour_near(
            xscreen.pixel(left + 3, top + 20), expected), 3), program.stderr())
        self.close(program, wid)
        said = program.stderr().splitlines()
        self.assertEqual(len(said), 1, said)
        self.assertIn(f"the session's D-Bus (unix:path={path}) takes connections but does not "
                      "answer; Veltrano goes on without it", said[0])


class WatchdogTest(ExhibitCase):

    def test_ready_after_the_window_and_pings_only_while_the_loop_runs(self):
        folder = self.media_folder("show")
        path = os.path.join(self.folder, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        self.addCleanup(sock.close)
        messages = []

        def listen():
            while True:
                try:
                    data = sock.recv(4096)
                except OSError:
                    return
                windows = xscreen.find_windows("^" + re.escape(layout.CAPTION) + "$") \
                    if b"READY=1" in data else None
                messages.append((time.monotonic(), data.decode(), windows))

        threading.Thread(target=listen, daemon=True).start()
        # Half a second between pings: twice in every watchdog period.
        program = self.program(folder, env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "1000000"})
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        self.assertTrue(wait_for(lambda: any("READY=1" in m for _, m, _ in messages), 3))
        ready = next((t, w) for t, m, w in messages if "READY=1" in m)
        self.assertEqual(ready[1], [wid], "READY=1 came before the window was on the screen")

        def pings(since, until):
            return [t for t, m, _ in messages if "WATCHDOG=1" in m and since <= t < until]

        time.sleep(3)
        running = pings(time.monotonic() - 3, time.monotonic())
        self.assertGreaterEqual(len(running), 4, messages)

        os.kill(program.proc.pid, signal.SIGSTOP)
        stopped = time.monotonic()
        time.sleep(3)
        os.kill(program.proc.pid, signal.SIGCONT)
        resumed = time.monotonic()
        # A ping on its way when the stop came may still arrive.
        self.assertEqual(pings(stopped + 0.2, resumed), [], messages)
        self.assertTrue(wait_for(lambda: pings(resumed, time.monotonic() + 1), 2),
                        "no pings after the program went on")
        self.close(program, wid)
        self.assertTrue(wait_for(lambda: any("STOPPING=1" in m for _, m, _ in messages), 1))


if __name__ == "__main__":
    launch.run_tests()
