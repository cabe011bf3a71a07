"""End-to-end tests of the texts taken from the network beside the serial
line, on loopback only: test_network.py --binary B --demo-media D --launcher L
[unittest arguments]. Run under tools/with-test-session."""
import json
import os
import random
import re
import shutil
import socket
import tempfile
import threading
import time
from contextlib import nullcontext

from veltrano_drive import launch, layout, machine, media, prometheus, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for
from veltrano_drive.network import LineClient, free_port, send_datagram
from veltrano_drive.watch import ClockWatch


class NetworkCase(ProgramsCase):

    def listening(self, folder, *more_options, env=None):
        """The program on its serial line (port 1, through the launcher) and
        on a UDP and a TCP port of 127.0.0.1; the window is up."""
        self.udp = free_port(kind=socket.SOCK_DGRAM)
        self.tcp = free_port()
        program = self.ended_with_case(Program(folder, env=env, options=[
            "--listen", f"udp:{self.udp}", "--listen", f"tcp:127.0.0.1:{self.tcp}",
            *more_options]))
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        self.assertTrue(wait_for(lambda: self.connects(), 5), program.stderr())
        return program, wid

    def connects(self):
        try:
            LineClient(self.tcp, timeout=1).close()
            return True
        except OSError:
            return False

    def shows(self, wid, folder, key, timeout=3):
        x, y = layout.picture_corner(wid)
        colour = media.file_colour(os.path.join(folder, f"{key}.jpg"))
        return wait_for(lambda: xscreen.colour_near(xscreen.pixel(x, y), colour, 20), timeout)

    def close_with_0(self, program, wid):
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())


class CueTest(NetworkCase):

    def test_a_datagram_and_tcp_lines_are_carried_out_and_answered(self):
        folder = self.media_folder("show")
        os.remove(os.path.join(folder, "5.jpg"))
        program, wid = self.listening(folder)

        send_datagram(self.udp, b"7")
        self.assertTrue(self.shows(wid, folder, "7"), program.stderr())
        self.assertEqual(layout.box_text(wid, layout.ECHO_BOX), "7")

        # As printf '8\r\n' | nc -q1 127.0.0.1 PORT sends it.
        once = LineClient(self.tcp)
        once.send(b"8\r\n")
        once.done_sending()
        self.assertEqual(once.answer(), "OK 8")
        self.assertTrue(once.closed_by_peer())
        once.close()
        self.assertTrue(self.shows(wid, folder, "8"))
        self.assertEqual(layout.box_text(wid, layout.ECHO_BOX), "8")

        client = LineClient(self.tcp)
        answer = client.ask(b"5")
        self.assertRegex(answer, r'^ERR showing picture "5\.jpg" from .*show: file not found in ')
        # The same cause as the report on stderr (written as the answer goes).
        self.assertTrue(wait_for(lambda: answer[len("ERR "):] in program.stderr(), 2),
                        program.stderr())
        self.assertEqual(client.ask(b"hello"), "ERR not a command: hello")

        status = json.loads(client.ask(b"STATUS"))
        self.assertEqual(status["last_command"]["text"], "5")
        self.assertRegex(status["last_command"]["at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertIn('"5.jpg"', status["last_failure"]["message"])
        self.assertEqual(status["serial"], {"device": "/dev/ttyS0", "state": "open"})
        self.assertEqual(status["media_folder"], folder)
        self.assertIs(status["sound_server_reachable"], True)
        self.assertGreaterEqual(status["uptime_seconds"], 0)
        self.assertRegex(status["version"], r"^\d+\.\d+\.\d+$")
        # A line with a bare LF, and one with a bare CR, work too.
        client.send(b"9\n7\r")
        self.assertEqual((client.answer(), client.answer()), ("OK 9", "OK 7"))
        client.close()
        self.close_with_0(program, wid)

    def test_serial_and_network_texts_in_the_order_they_arrive(self):
        # Every picture missing: each command's report names its file on
        # stderr, in the order the commands were carried out.
        folder = self.media_folder("show")
        for name in os.listdir(folder):
            if name.endswith(".jpg"):
                os.remove(os.path.join(folder, name))
        program, wid = self.listening(folder)
        time.sleep(1)
        client = LineClient(self.tcp)
        # (source, text) in the order sent; s: serial, u: UDP, t: TCP. A
        # burst comes faster than the commands are carried out (one a tick of
        # 100 ms), so they wait, in the order they came. Two serial characters
        # never follow each other unread: the line gives what waits as one
        # text.
        cases = [
            ("one at a time", 0.3, "s1 u2 t3 s4 u5 t6 u7 s8 t9"),
            ("a burst while commands are carried out", 0.04, "u1 t2 u3 s4 t5 u6 u7 t8 u9 u0"),
            ("a burst on a busy machine", 0.04, "t1 u2 s3 u4 t5 u6 t7 u8 u9"),
        ]
        for name, gap, sequence in cases:
            with self.subTest(name), machine.BusyMachine() if "busy" in name else nullcontext():
                before = len(self.reported(program))
                steps = sequence.split()
                for step in steps:
                    source, text = step[0], step[1:].encode()
                    if source == "s":
                        program.send(text)
                    elif source == "u":
                        send_datagram(self.udp, text)
                    else:
                        client.send(text + b"\r\n")
                    time.sleep(gap)
                expected = [step[1:] for step in steps]
                self.assertTrue(wait_for(lambda: len(self.reported(program)) - before
                                         >= len(expected), 10), program.stderr())
                time.sleep(0.3)
                self.assertEqual(self.reported(program)[before:], expected)
                tcp = [step[1:] for step in steps if step[0] == "t"]
                for text in tcp:
                    self.assertRegex(client.answer(), rf'^ERR showing picture "{text}\.jpg"')
        client.close()
        self.close_with_0(program, wid)

    @staticmethod
    def reported(program):
        return re.findall(r'veltrano: showing picture "(\w)\.jpg"', program.stderr())


class SafetyTest(NetworkCase):

    def test_a_sender_not_allowed_has_no_effect(self):
        folder = self.media_folder("show")
        program, wid = self.listening(folder, "--allow", "127.0.0.1/32")
        send_datagram(self.udp, b"7", source="127.0.0.2")
        client = LineClient(self.tcp, source="127.0.0.2")
        self.assertTrue(client.closed_by_peer())
        client.close()
        time.sleep(0.5)
        self.assertFalse(self.shows(wid, folder, "7", timeout=0.5))
        # One line for the sender in a minute, whatever it sent first.
        refusals = re.findall(r"veltrano: refused .* from 127\.0\.0\.2;", program.stderr())
        self.assertEqual(len(refusals), 1, program.stderr())
        self.assertRegex(refusals[0], r"^veltrano: refused a (datagram|connection) from a sender "
                                      r"not allowed \(--allow\) from 127\.0\.0\.2;$")
        # From the address allowed, the same works.
        send_datagram(self.udp, b"7")
        self.assertTrue(self.shows(wid, folder, "7"))
        self.close_with_0(program, wid)

    def test_every_address_without_allow_does_not_start(self):
        folder = self.media_folder("show")
        program = self.ended_with_case(Program(folder, options=["--listen", "tcp:0.0.0.0:7000"]))
        self.assertEqual(program.wait(10), 2)
        self.assertIn("veltrano: --listen tcp:0.0.0.0:7000 takes texts from other computers: "
                      "add --allow with the addresses that may send them", program.stderr())

    def test_a_port_taken_ends_the_start_with_its_cause(self):
        folder = self.media_folder("show")
        port = free_port()
        with LineServer(port):
            program = self.ended_with_case(Program(folder, options=["--listen", f"tcp:{port}"]))
            self.assertEqual(program.wait(10), 1)
        self.assertIn(f"veltrano: cannot listen on tcp:127.0.0.1:{port}: ", program.stderr())

    def test_bad_input_leaves_the_program_responsive_and_flat(self):
        folder = self.media_folder("show")
        program, wid = self.listening(folder)
        pid = program.pid()
        time.sleep(2)
        # Once, so that what the program makes on first use is there before
        # the figures are taken.
        self.flood(datagrams=2000, connections=20, seed=1)
        time.sleep(1)
        rss_before = machine.status_kib(pid, "VmRSS")
        fds_before = machine.open_descriptors(pid)

        clock = ClockWatch(wid)
        endless, slow = LineClient(self.tcp), LineClient(self.tcp)
        results = {}

        def endless_line():
            # A line that never ends: the program closes the connection.
            try:
                for _ in range(64):
                    endless.send(b"x" * 1024)
            except OSError:
                pass
            results["endless closed"] = endless.closed_by_peer(5)

        def byte_a_second():
            for byte in b"hello\n":
                slow.send(bytes([byte]))
                time.sleep(1)
            results["slow answer"] = slow.answer(10)

        helpers = [threading.Thread(target=endless_line), threading.Thread(target=byte_a_second)]
        for helper in helpers:
            helper.start()
        clock.start()
        try:
            self.flood(datagrams=100000, connections=200, seed=2)
            # The serial line is still served, right after the flood, once
            # the texts taken before it (at most a full inbox) are done.
            program.send(b"8")
            self.assertTrue(self.shows(wid, folder, "8", timeout=6), program.stderr())
        finally:
            for helper in helpers:
                helper.join()
            clock.stop()
        self.assertTrue(results.get("endless closed"), results)
        self.assertEqual(results.get("slow answer"), "ERR not a command: hello")
        self.assertLess(clock.longest_still(), 2.5, "the clock stood still")
        # And the network too.
        client = LineClient(self.tcp)
        self.assertEqual(client.ask(b"9"), "OK 9")
        client.close()
        slow.close()
        endless.close()

        time.sleep(1)
        fds_after = machine.open_descriptors(pid)
        rss_after = machine.status_kib(pid, "VmRSS")
        self.assertLessEqual(fds_after, fds_before, "open descriptors grew")
        if not launch.sanitized():
            self.assertLess(rss_after - rss_before, 8 * 1024,
                            f"resident memory grew from {rss_before} to {rss_after} KiB")
        print(f"resident {rss_before} -> {rss_after} KiB, descriptors {fds_before} -> "
              f"{fds_after}, the clock still for {clock.longest_still():.2f} s at most")
        self.assertRegex(program.stderr(), r"refused a text of more than 1024 bytes from 127\.0\.0\.1")
        self.close_with_0(program, wid)

    def flood(self, datagrams, connections, seed):
        """Random datagrams of 0 to 1100 bytes (none of them a command: one
        character would be one), and connections opened and dropped, some
        with half a line, some with a line they do not wait to hear
        answered."""
        rng = random.Random(seed)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for i in range(datagrams):
            size = rng.choice((0, rng.randint(2, 1100)))
            sender.sendto(rng.randbytes(size), ("127.0.0.1", self.udp))
            if i % (datagrams // max(1, connections)) == 0 and connections:
                connections -= 1
                try:
                    peer = socket.create_connection(("127.0.0.1", self.tcp), timeout=2)
                    peer.send(rng.choice((b"", b"half a li", b"xy\r\n")))
                    peer.close()
                except OSError:
                    pass
        sender.close()


class SoundServerTest(NetworkCase):
    """A sound server that takes the connection and never answers (hung, or
    something else listening where it should be) holds nothing: the sound is
    said to be lost, and the picture sent right after it is on the screen as
    fast as where there is no sound server at all."""

    def pictures_after_sounds(self, sound_server, name):
        """Three rounds of a sound command and, 50 ms later, a picture's:
        the time from the picture's datagram to its paint on the screen, each
        round; the window thread's longest stall; the program's stderr."""
        folder = self.media_folder(name)
        metrics = free_port()
        program, wid = self.listening(folder, "--metrics", f"127.0.0.1:{metrics}",
                                      env={"PULSE_SERVER": f"unix:{sound_server}"})
        x, y = layout.picture_corner(wid)
        reader = xscreen.ScreenPixel()
        took = []
        for key in "789":
            colour = media.file_colour(os.path.join(folder, f"{key}.jpg"))
            send_datagram(self.udp, b"G")
            time.sleep(0.05)
            sent = time.monotonic()
            send_datagram(self.udp, key.encode())
            while not xscreen.colour_near(reader.at(x, y), colour, 20):
                self.assertLess(time.monotonic() - sent, 5, program.stderr())
            took.append(time.monotonic() - sent)
            # The sound's time to be taken runs out before the next round.
            time.sleep(2.5)
        status, _, text = prometheus.scrape(metrics)
        self.assertEqual(status, 200)
        stall = float(re.search(r"^veltrano_window_stall_max_seconds (\S+)$", text, re.M).group(1))
        stderr = program.stderr()
        self.close_with_0(program, wid)
        return took, stall, stderr

    def test_a_silent_sound_server_delays_no_picture(self):
        folder = tempfile.mkdtemp(prefix="veltrano-silent-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(silent.close)
        silent.bind(os.path.join(folder, "native"))
        silent.listen(64)
        none_took, none_stall, none_said = self.pictures_after_sounds(
            os.path.join(folder, "nothing-here"), "without")
        silent_took, silent_stall, silent_said = self.pictures_after_sounds(
            os.path.join(folder, "native"), "silent")
        print(f"picture after a sound, no server: {[round(t * 1000, 1) for t in none_took]} ms, "
              f"longest stall {none_stall * 1000:.1f} ms; silent server: "
              f"{[round(t * 1000, 1) for t in silent_took]} ms, longest stall "
              f"{silent_stall * 1000:.1f} ms", flush=True)
        # Each sound said once, with its cause, either way.
        self.assertEqual(none_said.count('sound "G.wav" from ' + os.path.join(
            self.folder, "without") + ": no sound server (Connection refused)"), 3, none_said)
        self.assertEqual(silent_said.count('sound "G.wav" from ' + os.path.join(
            self.folder, "silent") + ": no sound server (it does not answer)"), 3, silent_said)
        # The fault this guards against held each picture two seconds.
        for took in silent_took:
            self.assertLess(took, max(none_took) + 0.1, (silent_took, none_took))
        self.assertLess(silent_stall, 0.5)


class LineServer:
    """Something else listening on a TCP port of 127.0.0.1."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


if __name__ == "__main__":
    launch.run_tests()
