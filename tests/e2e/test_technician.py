"""End-to-end tests of what a technician meets setting up an exhibit: how the
program ends and reloads on the signals a service manager sends, the words of
its reports, and texts from the network in any language.
test_technician.py --binary B --demo-media D --launcher L [unittest arguments].
Run under tools/with-test-session."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

from veltrano_drive import audio, launch, layout, media, pages, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import open_descriptors, wait_for
from veltrano_drive.network import LineClient, free_port, send_datagram

TONE_HZ = 440
TONE_LEVEL = 0.5


def lock_files(device):
    """The serial port's lock file, where it is: named after the device."""
    name = device[len("/dev/"):].replace("/", "_") if device.startswith("/dev/") else device
    return [path for folder in ("/var/lock", "/run/lock")
            if os.path.exists(path := os.path.join(folder, f"LCK..{name}"))]


def lines(program):
    return [line for line in program.stderr().splitlines() if line.startswith("veltrano: ")]


class TechnicianCase(ProgramsCase):

    def program(self, folder, **options):
        return self.ended_with_case(Program(folder, direct=True, **options))


class StopTest(TechnicianCase):

    def test_sigterm_and_sigint_end_as_closing_the_window_does(self):
        """Exit 0, one line, the port unlocked, and a sound that plays faded
        out: no sample in its last 20 ms steps further than the tone itself
        does (2 pi f A / rate: 1,027 for 440 Hz at half scale). Cut off by
        SIGKILL, the same tone steps by 3,725."""
        folder = self.media_folder("show")
        media.write_tone(os.path.join(folder, "K.wav"), TONE_HZ, 4.0, level=TONE_LEVEL)
        for number, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                program = self.program(folder)
                wid = program.window()
                self.assertIsNotNone(wid, program.stderr())
                self.assertTrue(lock_files(program.device), "no lock file while it runs")
                time.sleep(1.5)
                recorder = audio.Recorder(latency_msec=1).start()
                program.send(b"K")
                time.sleep(1.0)
                asked = recorder.position()
                os.kill(program.proc.pid, number)
                self.assertEqual(program.wait(10), 0, program.stderr())
                time.sleep(0.5)
                recording = recorder.stop()
                self.assertEqual(lines(program),
                                 [f"veltrano: {name}: ending, as closing the window does"])
                self.assertEqual(lock_files(program.device), [])

                samples = recording.samples
                last = max(i for i in range(len(samples)) if abs(samples[i]) > 50)
                peak = max(abs(x) for x in samples[asked - 4410:asked])
                natural = 2 * 3.14159 * TONE_HZ / audio.RATE * peak
                tail = samples[last - audio.RATE // 50:last + 2]
                step = max(abs(tail[i] - tail[i - 1]) for i in range(1, len(tail)))
                print(f"\n{name}: the sound ended {(last - asked) / audio.RATE * 1000:.0f} ms "
                      f"after the signal; largest step in its last 20 ms {step}, the tone's own "
                      f"{natural:.0f}", file=sys.stderr)
                self.assertGreater(peak, 15000)
                self.assertLessEqual(step, natural * 1.05)
                self.assertLess(last - asked, audio.RATE * 0.5)

    def test_sighup_starts_anew_with_the_settings_file(self):
        first = self.media_folder("first", seven_like="8.jpg")
        second = self.media_folder("second", seven_like="9.jpg")
        config = os.path.join(self.folder, "config")
        os.makedirs(os.path.join(config, "veltrano"))
        settings = os.path.join(config, "veltrano", "veltrano.conf")
        with open(settings, "w") as f:
            f.write(f"media={first}\n")
        program = self.program(self.folder, env={"XDG_CONFIG_HOME": config})
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        pid = program.proc.pid
        x, y = layout.picture_corner(wid)

        def shows(folder, name="7.jpg", where=None):
            colour = media.file_colour(os.path.join(folder, name))
            px, py = where or (x, y)
            return wait_for(lambda: xscreen.colour_near(xscreen.pixel(px, py), colour, 20), 3)

        program.send(b"7")
        self.assertTrue(shows(first))
        descriptors = open_descriptors(pid)

        # A file it cannot use: said, and the show goes on as it was.
        with open(settings, "w") as f:
            f.write(f"media={second}\nfullscreen=maybe\n")
        os.kill(pid, signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "SIGHUP: the settings file cannot be used" in
                                 program.stderr(), 3), program.stderr())
        self.assertIn("fullscreen must be true or false", program.stderr())
        self.assertEqual(xscreen.find_windows("^" + layout.CAPTION + "$"), [wid])
        program.send(b"8")
        self.assertTrue(shows(first, "8.jpg"))
        # A show it cannot use, named without a folder: found in the new
        # media folder (the working folder has none), said, and the show
        # goes on as it was.
        with open(os.path.join(second, "show.toml"), "w") as f:
            f.write("idle = -1\n")
        with open(settings, "w") as f:
            f.write(f"media={second}\nshow=show.toml\n")
        os.kill(pid, signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "SIGHUP: the show file cannot be used" in
                                 program.stderr(), 3), program.stderr())
        self.assertIn(os.path.join(second, "show.toml") + ":1:", program.stderr())
        os.remove(os.path.join(second, "show.toml"))
        program.send(b"7")
        self.assertTrue(shows(first))

        # One it can use: the program starts anew, the same process.
        with open(settings, "w") as f:
            f.write(f"media={second}\n")
        os.kill(pid, signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "SIGHUP: Veltrano starts anew" in program.stderr(), 3))
        # Its window goes, and the new run's comes (it may have the same id).
        time.sleep(1)
        new = wait_for(lambda: xscreen.find_windows("^" + layout.CAPTION + "$"), 10)
        self.assertTrue(new, program.stderr())
        self.assertIsNone(program.proc.poll())
        self.assertEqual(program.proc.pid, pid)
        time.sleep(1)
        program.send(b"7")
        self.assertTrue(shows(second, where=layout.picture_corner(new[0])))
        # Nothing of the run before is left open.
        self.assertLessEqual(open_descriptors(pid), descriptors)
        xscreen.close_window(new[0])
        self.assertEqual(program.wait(10), 0, program.stderr())


class ReloadTest(TechnicianCase):
    """What a service manager sends, however it comes: a signal in the first
    moments of a start, signals close together, and many reloads of a show
    with clips leave one program, by its name, with no more open than
    before."""

    def window_of(self, program):
        return wait_for(lambda: xscreen.find_windows("^" + layout.CAPTION + "$"), 10)

    def test_a_sigterm_while_it_starts_ends_it_as_closing_the_window_does(self):
        folder = self.media_folder("show")
        for after in (0.05, 0.2, 0.4):
            with self.subTest(after=after):
                program = self.program(folder)
                time.sleep(after)
                os.kill(program.proc.pid, signal.SIGTERM)
                self.assertEqual(program.wait(15), 0, program.stderr())
                self.assertIn("veltrano: SIGTERM: ending, as closing the window does",
                              program.stderr())

    def test_reloads_close_together_and_many_leave_one_program(self):
        folder = self.media_folder("show")
        media.BlockClip(fps=30, seconds=1, size=(320, 180), sound=True).write(
            os.path.join(folder, "film.mp4"))
        with open(os.path.join(folder, "show.toml"), "w") as f:
            f.write('built-in-cues = true\n\n[cue.film]\nclip = "film.mp4"\n')
        # Its clip loads GStreamer, whose GLib keeps a block of its
        # constructor's to the end: the sanitizer's leak check knows it by
        # its whole stack (tests/lsan.supp).
        program = self.program(folder, options=["--show", "show.toml"], env={
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0"})
        self.assertTrue(self.window_of(program), program.stderr())
        pid = program.proc.pid
        time.sleep(2)
        descriptors = open_descriptors(pid)

        def reloaded(times, spacing):
            said = program.stderr().count("SIGHUP: Veltrano starts anew")
            for _ in range(times):
                os.kill(pid, signal.SIGHUP)
                time.sleep(spacing)
            self.assertTrue(wait_for(lambda: program.stderr().count(
                "SIGHUP: Veltrano starts anew") > said, 5), program.stderr())
            time.sleep(1.5)
            self.assertIsNone(program.proc.poll(), program.stderr())
            self.assertTrue(self.window_of(program), program.stderr())
            return program.stderr().count("SIGHUP: Veltrano starts anew") - said

        # Ten after one another, each once the show is up again.
        for _ in range(10):
            reloaded(1, 0)
        time.sleep(1)
        after_ten = open_descriptors(pid)
        # Two 80 ms apart, ten and a hundred within a second: the program
        # goes on.
        starts = [reloaded(2, 0.08), reloaded(10, 0.1), reloaded(100, 0.01)]
        time.sleep(2)
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        print(f"\ndescriptors {descriptors} at first, {after_ten} after ten reloads, "
              f"{open_descriptors(pid)} at the end; starts anew for 2, 10, 100 signals: "
              f"{starts}", file=sys.stderr)
        self.assertEqual(name, "veltrano")
        self.assertLessEqual(after_ten, descriptors + 2)
        self.assertLessEqual(open_descriptors(pid), descriptors + 2)
        # Those that come while it starts anew wait, as one, for the new run:
        # at most one start anew follows one under way.
        self.assertLessEqual(starts[0], 2)
        self.assertLessEqual(starts[1], 10)
        self.assertLess(starts[2], 25)
        program.send(b"film")
        xscreen.close_window(self.window_of(program)[0])
        self.assertEqual(program.wait(10), 0, program.stderr())


class WordsTest(TechnicianCase):

    def test_reports_say_what_to_do(self):
        folder = self.media_folder("show")
        port = free_port()
        holder = self.program(folder, options=["--listen", f"tcp:{port}"])
        self.assertIsNotNone(holder.window(), holder.stderr())
        config = os.path.join(self.folder, "config")
        os.makedirs(os.path.join(config, "veltrano"))
        conf = os.path.join(config, "veltrano", "veltrano.conf")
        cases = [
            # what, options, settings file, status, what stderr says
            ("a port another Veltrano has", ["--listen", f"tcp:{port}"], "", 1,
             f"veltrano: cannot listen on tcp:127.0.0.1:{port}: the port is taken by veltrano "
             f"(pid {holder.proc.pid}); end that program, or choose another port (--listen "
             f"tcp:{port + 1}"),
            ("a device another Veltrano holds", ["--port", holder.device], "", 1,
             f"veltrano (pid {holder.proc.pid}) is using the device; end it"),
            ("an option it does not know", ["--kiosk"], "", 2,
             "[--keep-sound-awake]"),
            ("a key under a section of its own", [], "[Display]\nfullscreen=true\n", 2,
             "veltrano.conf:2: \"fullscreen\" stands under the section [Display]"),
        ]
        for what, options, settings, status, says in cases:
            with self.subTest(what=what):
                with open(conf, "w") as f:
                    f.write(settings)
                done = subprocess.run([launch.Paths.binary, *options], cwd=folder,
                                      env=dict(os.environ, XDG_CONFIG_HOME=config),
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(says, done.stderr)
        # What has no effect is said, and the show starts (a key in any case).
        xscreen.close_window(holder.window())
        self.assertEqual(holder.wait(10), 0, holder.stderr())
        with open(conf, "w") as f:
            f.write("Fullscreen=false\nallow=10.0.0.0/8\n")
        program = self.program(folder, env={"XDG_CONFIG_HOME": config})
        self.assertIsNotNone(program.window(), program.stderr())
        time.sleep(1)
        self.assertIsNone(program.proc.poll())
        self.assertEqual(lines(program), ["veltrano: --allow (allow= in the settings file) has "
                                          "no effect without --listen or --metrics: no texts are "
                                          "taken from the network"])


class NetworkTextTest(TechnicianCase):

    def test_texts_are_utf8_and_controls_never_reach_a_terminal(self):
        folder = self.media_folder("show")
        udp, tcp = free_port(kind=socket.SOCK_DGRAM), free_port()
        program = self.program(folder, options=["--listen", f"udp:{udp}", "--listen",
                                                f"tcp:{tcp}"])
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        cases = [
            # sent, the text as carried out, the answer
            ("\u00e9".encode(), "\u00e9", "ERR not a command: \u00e9"),
            (b"a\xe9", "a\ufffd", "ERR not a command: a\ufffd"),
            (b"\x1b[31mX", "\x1b[31mX", "ERR not a command: \\x1b[31mX"),
        ]
        for sent, text, answer in cases:
            for way in ("udp", "tcp"):
                with self.subTest(sent=sent, way=way):
                    if way == "udp":
                        send_datagram(udp, sent)
                    else:
                        client = LineClient(tcp)
                        self.assertEqual(client.ask(sent), answer)
                        client.close()
                    self.assertTrue(wait_for(lambda: layout.box_text(wid, layout.ECHO_BOX)
                                             == text, 3),
                                    repr(layout.box_text(wid, layout.ECHO_BOX)))
        # No text that is no command is reported; no control character got out.
        self.assertEqual(lines(program), [])
        self.assertNotIn("\x1b", program.stderr())

    def test_this_computer_may_always_ask(self):
        folder = self.media_folder("show")
        tcp = free_port()
        program = self.program(folder, options=["--listen", f"tcp:0.0.0.0:{tcp}", "--allow",
                                                "10.99.0.0/16"])
        self.assertIsNotNone(program.window(), program.stderr())
        self.assertTrue(wait_for(lambda: self.connects(tcp), 5))
        client = LineClient(tcp)
        status = json.loads(client.ask(b"STATUS"))
        client.close()
        self.assertEqual(status["serial"]["state"], "open")
        # Another address of this computer is no longer this computer itself.
        stranger = LineClient(tcp, source="127.0.0.2")
        self.assertIsNone(stranger.ask(b"STATUS", timeout=2))
        self.assertTrue(wait_for(lambda: "from 127.0.0.2" in program.stderr(), 3))

    @staticmethod
    def connects(port):
        try:
            LineClient(port, timeout=1).close()
            return True
        except OSError:
            return False



class MediaUpdateTest(ProgramsCase):
    """The first day's loop that updates many exhibits' media, against local
    folders standing for the exhibits (rsync's own copy in place of its
    ssh, a file's touch in place of the reload)."""

    def test_the_guides_update_loop(self):
        block = pages.indented_blocks(pages.part("first-day.md", "For many exhibits at\nonce:"))[0]
        script = (block.replace("cd ~/exhibits/whale-room", 'cd "$SOURCE"')
                  .replace('"exhibit@$exhibit:/srv/exhibit/"', '"$EXHIBITS/$exhibit/"')
                  .replace('ssh "exhibit@$exhibit" systemctl --user reload veltrano',
                           'touch "$EXHIBITS/$exhibit.reloaded"'))
        self.assertNotIn("ssh", script, "the loop as the guide has it, but for its transport")
        source = self.media_folder("source")
        exhibits = os.path.join(self.folder, "exhibits")
        os.mkdir(exhibits)
        # hall1-dino has an old show: a file since removed, one since changed.
        dino = os.path.join(exhibits, "hall1-dino")
        shutil.copytree(source, dino)
        with open(os.path.join(dino, "old-whale.jpg"), "w") as out:
            out.write("removed since")
        with open(os.path.join(source, "show.toml"), "w") as out:
            out.write('[cue.1]\npicture = "7.jpg"\n')
        # hall1-moon cannot be reached: where its folder would be is a file.
        with open(os.path.join(exhibits, "hall1-moon"), "w") as out:
            out.write("not a folder")
        done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, SOURCE=source, EXHIBITS=exhibits))
        print(done.stderr)
        self.assertIn("hall1-moon: not updated", done.stderr)
        self.assertNotIn("hall1-dino: not updated", done.stderr)
        self.assertEqual(sorted(os.listdir(dino)), sorted(os.listdir(source)))
        with open(os.path.join(dino, "show.toml")) as shown:
            self.assertIn('picture = "7.jpg"', shown.read())
        self.assertTrue(os.path.exists(os.path.join(exhibits, "hall1-dino.reloaded")))
        self.assertFalse(os.path.exists(os.path.join(exhibits, "hall1-moon.reloaded")))


if __name__ == "__main__":
    launch.run_tests()
