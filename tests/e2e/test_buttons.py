"""End-to-end tests of buttons and keypads: command keys typed with xdotool
under Xvfb, in the window and in kiosk mode, and GPIO lines as this machine
has them (none: its kernel has no gpio-sim, so the simulated chip's case
runs only where it has): test_buttons.py --binary B --demo-media D
--launcher L --sound-probe P [unittest arguments]. Run under
tools/with-test-session."""
import os
import re
import subprocess
import sys
import time

from veltrano_drive import audio, launch, layout, media, prometheus, wayland, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for
from veltrano_drive.network import free_port

GPIO_SIM = "/sys/kernel/config/gpio-sim"


def key(*names):
    subprocess.run(["xdotool", "key", *names], check=True)


def counted(port, source, kind):
    found = re.search(rf'^veltrano_commands_total{{source="{source}",kind="{kind}"}} (\S+)$',
                      prometheus.scrape(port)[2], re.M)
    return int(float(found.group(1))) if found else None


class KeysTest(ProgramsCase):

    def started(self, *options):
        folder = self.media_folder("show")
        self.metrics = free_port()
        program = self.ended_with_case(Program(
            folder, options=["--metrics", str(self.metrics), *options]))
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        # The window active, as after a visitor's first touch of it.
        layout.click(wid, layout.PICTURE_AREA)
        return program, wid, folder

    def shows(self, wid, folder, name, timeout):
        x, y = layout.picture_corner(wid)
        colour = media.file_colour(os.path.join(folder, name))
        return wait_for(lambda: xscreen.colour_near(xscreen.pixel(x, y), colour, 20), timeout)

    def test_command_keys_act_at_once_and_a_held_key_repeats_nothing(self):
        # No hold: a held key is kept from repeating by its auto-repeat alone.
        program, wid, folder = self.started("--keys", "--gpio-hold", "0")
        recorder = audio.Recorder().start()
        pressed = time.monotonic()
        key("7")
        self.assertTrue(self.shows(wid, folder, "7.jpg", 1.0), program.stderr())
        print(f"\n7 shown within {time.monotonic() - pressed:.2f} s of the key",
              file=sys.stderr)
        key("g")
        time.sleep(1.5)
        self.assertGreater(recorder.stop().peak_between(0, 1.4), audio.LOUD)
        key("e")
        self.assertTrue(self.shows(wid, folder, "C.jpg", 1.0), program.stderr())

        # Held for 1.5 s, with the X server's auto-repeat on: one command.
        subprocess.run(["xset", "r", "on"], check=True)
        subprocess.run(["xdotool", "keydown", "8"], check=True)
        time.sleep(1.5)
        subprocess.run(["xdotool", "keyup", "8"], check=True)
        self.assertTrue(self.shows(wid, folder, "8.jpg", 1.0), program.stderr())
        time.sleep(0.5)
        self.assertEqual(counted(self.metrics, "keys", "picture"), 3)
        self.assertEqual(counted(self.metrics, "keys", "sound"), 1)
        # A key that is no command is the window's as always: typed into the
        # entry box, it is there.
        layout.type_into(wid, layout.ENTRY_BOX, "+-")
        self.assertEqual(layout.box_text(wid, layout.ENTRY_BOX), "+-")
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())

    def test_without_keys_nothing_happens(self):
        program, wid, folder = self.started()
        date = layout.box_text(wid, layout.DATE_BOX)
        layout.click(wid, layout.DATE_BOX)
        key("7", "x")
        time.sleep(1.5)
        self.assertFalse(self.shows(wid, folder, "7.jpg", 0.5))
        self.assertEqual(counted(self.metrics, "keys", "picture"), None)
        # The clock's boxes are the program's: typing into the date changes nothing.
        self.assertEqual(layout.box_text(wid, layout.DATE_BOX), date)
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())

    def test_a_kiosks_keyboard_types_into_no_box(self):
        program, wid, folder = self.started("--fullscreen")
        size = xscreen.screen_size()

        def text_of(place):
            x, y, width, height = layout.full_screen(place, size)
            subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2),
                            "click", "1", "key", "ctrl+a"], check=True)
            time.sleep(0.1)
            return subprocess.run(["xclip", "-o", "-selection", "primary"],
                                  capture_output=True, text=True).stdout

        date, echo = text_of(layout.DATE_BOX), text_of(layout.ECHO_BOX)
        # As a visitor with a keyboard would: the window active, keys typed,
        # the boxes clicked and typed into.
        x, y, width, height = layout.full_screen(layout.PICTURE_AREA, size)
        subprocess.run(["xdotool", "mousemove", str(x + 20), str(y + 20), "click", "1"],
                       check=True)
        key("x", "y", "z")
        for place in (layout.DATE_BOX, layout.TIME_BOX, layout.ECHO_BOX):
            bx, by, bw, bh = layout.full_screen(place, size)
            subprocess.run(["xdotool", "mousemove", str(bx + bw // 2), str(by + bh // 2),
                            "click", "1"], check=True)
            key("x", "y", "z")
        self.assertEqual(text_of(layout.DATE_BOX), date)
        self.assertEqual(text_of(layout.ECHO_BOX), echo)
        self.assertNotIn("xyz", text_of(layout.TIME_BOX))
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())


class WaylandKeysTest(ProgramsCase):
    """Keys in sway (headless), typed by wtype through the compositor's
    virtual keyboard, to the kiosk's full-screen window."""

    def test_command_keys_in_a_wayland_kiosk(self):
        sway = wayland.HeadlessSway()
        self.addCleanup(sway.close)
        folder = self.media_folder("show")
        env = {"WAYLAND_DISPLAY": sway.display, "DISPLAY": None, "QT_QPA_PLATFORM": None,
               "XDG_SESSION_TYPE": None}
        if launch.sanitized():
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0"
        program = self.ended_with_case(Program(folder, env=env,
                                               options=["--fullscreen", "--keys"]))
        self.assertTrue(wait_for(lambda: sway.window(layout.CAPTION), 10), program.stderr())
        for typed, name in (("7", "7.jpg"), ("e", "C.jpg")):
            # The seat has a keyboard only while wtype's virtual one lives:
            # the key waits until the window has taken that keyboard up.
            subprocess.run(sway.as_user(["wtype", "-s", "400", typed]),
                           env=dict(sway.env, WAYLAND_DISPLAY="wayland-1"), check=True)
            expected = media.file_colour(os.path.join(folder, name))
            self.assertTrue(wait_for(lambda: xscreen.colour_near(sway.pixel(300, 130), expected),
                                     5), f"{typed}: {sway.pixel(300, 130)}\n{program.stderr()}")
        sway.swaymsg(f"[pid={program.pid()}]", "kill")
        self.assertEqual(program.wait(5), 0, program.stderr())


class GpioTest(ProgramsCase):

    def test_listed_without_a_display_and_asking_for_no_line(self):
        done = subprocess.run([launch.Paths.binary, "--list-gpio"], capture_output=True,
                              text=True, env=dict(os.environ, DISPLAY="", WAYLAND_DISPLAY=""))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        if not os.path.exists("/dev/gpiochip0"):
            self.assertEqual(done.stdout, "No GPIO chips were found (/dev/gpiochip*): this "
                             "computer has no GPIO lines the kernel offers.\n")
        else:
            self.assertRegex(done.stdout, r"(?m)^gpiochip0 \[.*\], \d+ lines:$")

    def test_a_line_that_is_not_there_is_said_and_the_show_goes_on(self):
        if os.path.exists("/dev/gpiochip0"):
            self.skipTest("this computer has GPIO chips; the case is for one without")
        folder = self.media_folder("show")
        program = self.ended_with_case(Program(folder, options=["--gpio", "GPIO17=7"]))
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        self.assertIn('there is no GPIO line "GPIO17"; this computer has no GPIO lines (no '
                      '/dev/gpiochip*). The show goes on without it, and it is asked for '
                      'again every 5 s', program.stderr())
        program.send(b"8")
        x, y = layout.picture_corner(wid)
        colour = media.file_colour(os.path.join(folder, "8.jpg"))
        self.assertTrue(wait_for(lambda: xscreen.colour_near(xscreen.pixel(x, y), colour, 20), 3))
        # Asked for again, and said only once.
        time.sleep(6)
        self.assertEqual(program.stderr().count("GPIO17"), 1, program.stderr())
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())


class GpioSimTest(ProgramsCase):
    """A simulated chip of the kernel's gpio-sim (Linux 5.17 and later, with
    configfs): its line named GPIO17 pulled down as a button to ground would,
    bouncing. To run it where the kernel has the module: `sudo modprobe
    gpio-sim`, then this test as root."""

    def setUp(self):
        super().setUp()
        if not os.path.isdir(GPIO_SIM):
            self.skipTest("this kernel has no gpio-sim (no /sys/kernel/config/gpio-sim; "
                          "modprobe gpio-sim where the kernel has the module)")
        self.chip = os.path.join(GPIO_SIM, f"veltrano-{os.getpid()}")
        os.mkdir(self.chip)
        self.addCleanup(self.remove_chip)
        bank = os.path.join(self.chip, "bank0")
        os.mkdir(bank)
        self.write(os.path.join(bank, "num_lines"), "8")
        os.mkdir(os.path.join(bank, "line3"))
        self.write(os.path.join(bank, "line3", "name"), "GPIO17")
        self.write(os.path.join(self.chip, "live"), "1")
        with open(os.path.join(self.chip, "dev_name")) as f:
            device = f.read().strip()
        with open(os.path.join(bank, "chip_name")) as f:
            chip = f.read().strip()
        self.pull = f"/sys/devices/platform/{device}/{chip}/sim_gpio3/pull"

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)

    def remove_chip(self):
        self.write(os.path.join(self.chip, "live"), "0")
        os.rmdir(os.path.join(self.chip, "bank0", "line3"))
        os.rmdir(os.path.join(self.chip, "bank0"))
        os.rmdir(self.chip)

    def test_a_bouncing_button_shows_its_picture_once(self):
        folder = self.media_folder("show")
        metrics = free_port()
        program = self.ended_with_case(Program(
            folder, options=["--gpio", "GPIO17=7", "--metrics", str(metrics)]))
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        # Pressed, bouncing for 20 ms, released.
        for pull in ["pull-down", "pull-up"] * 5 + ["pull-down"]:
            self.write(self.pull, pull)
            time.sleep(0.002)
        time.sleep(0.5)
        self.write(self.pull, "pull-up")
        x, y = layout.picture_corner(wid)
        colour = media.file_colour(os.path.join(folder, "7.jpg"))
        self.assertTrue(wait_for(lambda: xscreen.colour_near(xscreen.pixel(x, y), colour, 20), 2))
        self.assertEqual(counted(metrics, "gpio", "picture"), 1)
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())


if __name__ == "__main__":
    launch.run_tests()
