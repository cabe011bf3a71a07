"""End-to-end tests of Open Sound Control: cues from Debian's liblo tools
(oscsend) over UDP and TCP, answers and events read by oscdump, on loopback
only: test_osc.py --binary B --demo-media D --launcher L [unittest
arguments]. Run under tools/with-test-session."""
import json
import os
import random
import re
import socket
import struct
import time
import wave

from veltrano_drive import audio, launch, layout, machine, media, osc, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for
from veltrano_drive.network import free_port, send_datagram
from veltrano_drive.watch import ClockWatch


class OscCase(ProgramsCase):

    def started(self, folder, *more_options):
        """The program on its serial line and on an OSC UDP and an OSC TCP
        port (and a plain-text UDP port) of 127.0.0.1; the window is up."""
        self.udp = free_port(kind=socket.SOCK_DGRAM)
        self.tcp = free_port()
        self.text_udp = free_port(kind=socket.SOCK_DGRAM)
        program = self.ended_with_case(Program(folder, options=[
            "--listen", f"osc-udp:{self.udp}", "--listen", f"osc-tcp:{self.tcp}",
            "--listen", f"udp:{self.text_udp}", *more_options]))
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        self.assertTrue(wait_for(self.connects, 5), program.stderr())
        return program, wid

    def connects(self):
        try:
            socket.create_connection(("127.0.0.1", self.tcp), timeout=1).close()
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


class SlipClient:
    """A TCP connection that frames its packets with SLIP, as QLab and
    Companion do; the answers, unframed."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.pending = b""

    def send(self, packet):
        self.sock.sendall(osc.slip(packet))

    def answer(self, timeout=5):
        ends = time.monotonic() + timeout
        while True:
            packets = [p for p in self.pending.split(b"\xc0")[:-1] if p]
            if packets:
                first = packets[0]
                at = self.pending.index(first) + len(first) + 1
                self.pending = self.pending[at:]
                return osc.strings_of(first.replace(b"\xdb\xdc", b"\xc0")
                                      .replace(b"\xdb\xdd", b"\xdb"))
            left = ends - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                got = self.sock.recv(4096)
            except (socket.timeout, ConnectionError):
                return None
            if not got:
                return None
            self.pending += got

    def close(self):
        self.sock.close()


class CueTest(OscCase):

    def test_oscsend_cues_are_carried_out_and_answered_to_the_sender(self):
        folder = self.media_folder("show")
        os.remove(os.path.join(folder, "5.jpg"))
        program, wid = self.started(folder)
        dump = osc.Dump(free_port(kind=socket.SOCK_DGRAM))
        relay = osc.Relay(self.udp, dump.port)
        try:
            steps = [
                # (what oscsend sends, the picture then shown, the answer oscdump prints)
                (("/veltrano/cue", ("s", "7")), "7", ("/veltrano/ok", "s", '"7"')),
                (("/veltrano/cue/8",), "8", ("/veltrano/ok", "s", '"8"')),
                (("/veltrano/cue", ("i", 9)), "9", ("/veltrano/ok", "s", '"9"')),
                (("/veltrano/cue", ("f", 7.0)), "7", ("/veltrano/ok", "s", '"7"')),
            ]
            for sent, key, answer in steps:
                with self.subTest(sent=sent):
                    osc.oscsend(relay.port, *sent)
                    self.assertTrue(self.shows(wid, folder, key), program.stderr())
                    self.assertEqual(layout.box_text(wid, layout.ECHO_BOX), key)
                    self.assertTrue(dump.wait_for(steps.index((sent, key, answer)) + 1),
                                    dump.lines)
                    self.assertEqual(dump.messages()[-1], answer)

            osc.oscsend(relay.port, "/veltrano/cue", ("s", "5"))
            self.assertTrue(dump.wait_for(5), dump.lines)
            address, types, arguments = dump.messages()[-1]
            self.assertEqual((address, types), ("/veltrano/error", "ss"))
            self.assertRegex(arguments, r'^"5" "showing picture \\?"5\.jpg\\?" from .*show: '
                                        r'file not found in ')
            self.assertEqual(layout.box_text(wid, layout.ECHO_BOX), "5")

            osc.oscsend(relay.port, "/veltrano/go", ("s", "7"))
            self.assertTrue(dump.wait_for(6), dump.lines)
            self.assertEqual(dump.messages()[-1],
                             ("/veltrano/error", "ss", '"/veltrano/go" "unknown address"'))

            osc.oscsend(relay.port, "/veltrano/status")
            self.assertTrue(dump.wait_for(7), dump.lines)
            address, types, arguments = dump.messages()[-1]
            self.assertEqual((address, types), ("/veltrano/status", "s"))
            status = json.loads(arguments[1:-1])
            self.assertEqual(status["last_command"]["text"], "5")
            self.assertEqual(status["media_folder"], folder)

            # A bundle of three, from a socket through the same relay: carried
            # out in order, each answered.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                sender.sendto(osc.bundle(osc.message("/veltrano/cue", ("s", "9")),
                                         osc.message("/veltrano/cue/8"),
                                         osc.message("/veltrano/cue", ("i", 7))),
                              ("127.0.0.1", relay.port))
            self.assertTrue(dump.wait_for(10), dump.lines)
            self.assertEqual(dump.messages()[-3:], [("/veltrano/ok", "s", '"9"'),
                                                    ("/veltrano/ok", "s", '"8"'),
                                                    ("/veltrano/ok", "s", '"7"')])
            self.assertTrue(self.shows(wid, folder, "7"))
        finally:
            relay.close()
            dump.close()
        self.close_with_0(program, wid)

    def test_tcp_with_slip_and_with_oscsends_framing(self):
        folder = self.media_folder("show")
        program, wid = self.started(folder)
        # oscsend's own TCP framing (liblo's default).
        osc.oscsend(self.tcp, "/veltrano/cue", ("s", "8"), transport="tcp")
        self.assertTrue(self.shows(wid, folder, "8"), program.stderr())
        client = SlipClient(self.tcp)
        client.send(osc.message("/veltrano/cue", ("s", "9")))
        self.assertEqual(client.answer(), ("/veltrano/ok", ["9"]))
        self.assertTrue(self.shows(wid, folder, "9"))
        client.send(osc.bundle(osc.message("/veltrano/cue/7"), osc.message("/veltrano/status")))
        self.assertEqual(client.answer(), ("/veltrano/ok", ["7"]))
        address, (status,) = client.answer()
        self.assertEqual(address, "/veltrano/status")
        self.assertEqual(json.loads(status)["last_command"]["text"], "7")
        client.send(osc.message("/veltrano/nothing"))
        self.assertEqual(client.answer(), ("/veltrano/error", ["/veltrano/nothing",
                                                               "unknown address"]))
        client.close()
        self.close_with_0(program, wid)

    def test_serial_text_and_osc_in_the_order_they_arrive_on_a_busy_machine(self):
        # Every picture missing: each command's report names its file on
        # stderr, in the order the commands were carried out.
        folder = self.media_folder("show")
        for name in os.listdir(folder):
            if name.endswith(".jpg"):
                os.remove(os.path.join(folder, name))
        program, wid = self.started(folder)
        time.sleep(1)
        client = SlipClient(self.tcp)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # s: serial, u: plain-text UDP, o: OSC over UDP, t: OSC over TCP.
        sequence = "s1 u2 o3 t4 o5 s6 t7 u8 o9 t0 u1 o2 s3 o4 t5 u6".split()
        with machine.BusyMachine():
            last_serial = None
            for index, step in enumerate(sequence):
                source, text = step[0], step[1:]
                if source == "s":
                    # Bytes that wait on the line together are read as one
                    # text, and the cycle takes one text a tick: the next
                    # byte goes once the last one has been carried out.
                    if last_serial is not None:
                        wait_for(lambda: len(self.reported(program)) > last_serial, 10)
                    last_serial = index
                    program.send(text.encode())
                elif source == "u":
                    send_datagram(self.text_udp, text.encode())
                elif source == "o":
                    udp.sendto(osc.message("/veltrano/cue", ("s", text)), ("127.0.0.1", self.udp))
                else:
                    client.send(osc.message(f"/veltrano/cue/{text}"))
                time.sleep(0.04)
            expected = [step[1:] for step in sequence]
            self.assertTrue(wait_for(lambda: len(self.reported(program)) >= len(expected), 20),
                            program.stderr())
        time.sleep(0.3)
        self.assertEqual(self.reported(program), expected)
        for step in sequence:
            if step[0] == "t":
                address, arguments = client.answer()
                self.assertEqual((address, arguments[0]), ("/veltrano/error", step[1:]))
        client.close()
        udp.close()
        self.close_with_0(program, wid)

    @staticmethod
    def reported(program):
        return re.findall(r'veltrano: showing picture "(\w)\.jpg"', program.stderr())


def write_tone(path, seconds, hz=440, rate=44100):
    """A sine tone at half of full scale, 16-bit mono."""
    import math
    frames = b"".join(struct.pack("<h", int(16000 * math.sin(2 * math.pi * hz * i / rate)))
                      for i in range(int(seconds * rate)))
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(frames)


class EventTest(OscCase):

    def test_a_controller_hears_what_happened_when_it_happened(self):
        folder = self.media_folder("show")
        os.remove(os.path.join(folder, "5.jpg"))
        write_tone(os.path.join(folder, "S.wav"), 2.0)
        dump = osc.Dump(free_port(kind=socket.SOCK_DGRAM))
        timing = osc.Listener()
        plain = osc.Listener()
        program = wid = None
        try:
            # The screen at the moment each "shown" arrives, looked at from
            # the listener's own thread.
            x = y = None
            seen_at_event = []

            def look(data):
                if data.startswith(b"/veltrano/shown"):
                    seen_at_event.append((osc.strings_of(data)[1][0], xscreen.pixel(x, y)))
            timing.on_datagram = look
            program, wid = self.started(folder, "--notify", f"osc-udp:127.0.0.1:{dump.port}",
                                        "--notify", f"osc-udp:{timing.port}",
                                        "--notify", f"udp:127.0.0.1:{plain.port}")
            x, y = layout.picture_corner(wid)
            # The opening sound's events first.
            self.assertTrue(wait_for(lambda: len(timing.heard) >= 2, 10), program.stderr())
            self.assertEqual([osc.strings_of(d) for _, d in timing.heard[:2]],
                             [("/veltrano/sound/started", ["open-vidureri.wav"]),
                              ("/veltrano/sound/ended", ["open-vidureri.wav"])])

            for key in "78":
                send_datagram(self.text_udp, key.encode())
                self.assertTrue(wait_for(lambda: len(seen_at_event) >= "78".index(key) + 1, 5))
            colours = {key: media.file_colour(os.path.join(folder, f"{key}.jpg")) for key in "78"}
            for file, colour in seen_at_event:
                # On the screen already when its event arrived.
                self.assertTrue(xscreen.colour_near(colour, colours[file[0]], 20),
                                (file, colour, colours[file[0]]))

            # A recorder asking no latency of its own leaves the output at the
            # program's, as on an exhibit: each sample is heard the output's
            # latency after the recorder has it.
            recorder = audio.Recorder(latency_msec=None).start()
            heard_before = len(timing.heard)
            send_datagram(self.text_udp, b"G")
            self.assertTrue(wait_for(lambda: any(d.startswith(b"/veltrano/sound/ended")
                                                 for _, d in timing.heard[heard_before:]), 5))
            lead = audio.output_latency()
            time.sleep(0.2)
            recording = recorder.stop()
            sounds = recording.sounds()
            self.assertEqual(len(sounds), 1, sounds)
            start, length, _ = sounds[0]
            last_sample_at = recorder.arrival_of(int((start + length) * audio.RATE) - 1) + lead
            ended_at = next(t for t, d in timing.heard[heard_before:]
                            if d.startswith(b"/veltrano/sound/ended"))
            print(f"ended told {1000 * (ended_at - last_sample_at):+.1f} ms after the last "
                  f"sample was heard")
            self.assertLess(abs(ended_at - last_sample_at), 0.05)

            # A sound cut off by the next one; a command that fails.
            send_datagram(self.text_udp, b"S")
            time.sleep(0.5)
            send_datagram(self.text_udp, b"H")
            send_datagram(self.text_udp, b"5")
            expected = [
                ("/veltrano/sound/started", "s", '"G.wav"'),
                ("/veltrano/sound/ended", "s", '"G.wav"'),
                ("/veltrano/sound/started", "s", '"S.wav"'),
                ("/veltrano/sound/stopped", "s", '"S.wav"'),
                ("/veltrano/sound/started", "s", '"H.wav"'),
            ]
            self.assertTrue(dump.wait_for(4 + len(expected) + 2, 10), dump.lines)
            messages = dump.messages()
            self.assertEqual(messages[:4], [
                ("/veltrano/sound/started", "s", '"open-vidureri.wav"'),
                ("/veltrano/sound/ended", "s", '"open-vidureri.wav"'),
                ("/veltrano/shown", "s", '"7.jpg"'), ("/veltrano/shown", "s", '"8.jpg"')])
            self.assertEqual(messages[4:4 + len(expected)], expected)
            failed = [m for m in messages if m[0] == "/veltrano/failed"]
            self.assertEqual(len(failed), 1, messages)
            self.assertRegex(failed[0][2], r'^"5" "showing picture \\?"5\.jpg\\?" from ')
            # H plays to its end.
            self.assertTrue(wait_for(lambda: dump.messages()[-1] == (
                "/veltrano/sound/ended", "s", '"H.wav"'), 3), dump.messages())

            # The same events, as text lines.
            lines = [d.decode() for _, d in plain.heard]
            self.assertEqual(lines[:6], ["STARTED open-vidureri.wav\n", "ENDED open-vidureri.wav\n",
                                         "SHOWN 7.jpg\n", "SHOWN 8.jpg\n", "STARTED G.wav\n",
                                         "ENDED G.wav\n"])
            self.assertTrue(any(line.startswith('FAILED 5 showing picture "5.jpg"')
                                for line in lines), lines)
        finally:
            timing.close()
            plain.close()
            dump.close()
        self.close_with_0(program, wid)

    def test_a_target_that_cannot_be_reached_costs_nothing(self):
        folder = self.media_folder("show")
        # Nothing listens there: each event is lost, and the show goes on.
        program, wid = self.started(folder, "--notify", f"osc-udp:127.0.0.1:{free_port(socket.SOCK_DGRAM)}")
        for key in "7898":
            send_datagram(self.text_udp, key.encode())
            self.assertTrue(self.shows(wid, folder, key), program.stderr())
        self.close_with_0(program, wid)


class HostileTest(OscCase):

    def test_hostile_osc_leaves_the_program_responsive_and_flat(self):
        folder = self.media_folder("show")
        program, wid = self.started(folder)
        pid = program.pid()
        time.sleep(2)
        # Once, so that what the program makes on first use is there before
        # the figures are taken.
        self.flood(packets=2000, connections=20, seed=1)
        time.sleep(1)
        rss_before = machine.status_kib(pid, "VmRSS")
        fds_before = machine.open_descriptors(pid)
        clock = ClockWatch(wid)
        clock.start()
        dropped_before = machine.udp_drops(self.udp)
        try:
            self.flood(packets=100000, connections=200, seed=2)
            # Read by the program, not dropped by the system for want of
            # reading: a tenth at least, also under the sanitizers, which
            # read several times slower (a plain build reads about 80 %).
            dropped = machine.udp_drops(self.udp) - dropped_before
            print(f"100000 datagrams sent, {dropped} dropped unread by the system")
            self.assertLess(dropped, 90000)
            program.send(b"8")
            self.assertTrue(self.shows(wid, folder, "8", timeout=6), program.stderr())
        finally:
            clock.stop()
        # A cue afterwards works, over either transport.
        client = SlipClient(self.tcp)
        client.send(osc.message("/veltrano/cue", ("s", "9")))
        self.assertEqual(client.answer(), ("/veltrano/ok", ["9"]))
        client.close()
        osc.oscsend(self.udp, "/veltrano/cue", ("s", "7"))
        self.assertTrue(self.shows(wid, folder, "7"))
        time.sleep(1)
        fds_after = machine.open_descriptors(pid)
        rss_after = machine.status_kib(pid, "VmRSS")
        print(f"resident {rss_before} -> {rss_after} KiB, descriptors {fds_before} -> "
              f"{fds_after}, the clock still for {clock.longest_still():.2f} s at most")
        # The clock turns over every second: still for less than two, no
        # second was missed.
        self.assertLess(clock.longest_still(), 1.9, "the clock stood still")
        self.assertLessEqual(fds_after, fds_before, "open descriptors grew")
        if not launch.sanitized():
            self.assertLess(rss_after - rss_before, 8 * 1024,
                            f"resident memory grew from {rss_before} to {rss_after} KiB")
        said = program.stderr()
        print("\n".join(re.findall(r"veltrano: refused .*", said)))
        # One line a minute per sender: 127.0.0.1 sent everything.
        self.assertLessEqual(len(re.findall(r"refused .* from 127\.0\.0\.1;", said)), 4, said)
        self.close_with_0(program, wid)

    def flood(self, packets, connections, seed):
        """Random bytes, mutated cues, and the known bad cases, as datagrams;
        connections with SLIP, size-prefixed or random streams, some left
        half-way."""
        rng = random.Random(seed)
        valid = [osc.message("/veltrano/cue", ("s", "7")), osc.message("/veltrano/status"),
                 osc.message("/veltrano/cue/8"), osc.bundle(osc.message("/veltrano/cue/9"))]
        deep = osc.message("/veltrano/cue", ("s", "7"))
        for _ in range(1000):
            deep = osc.bundle(deep)
        known = [
            struct.pack(">i", 9999) + b"/veltrano/cue",           # a size that lies
            b"/veltrano/cue\0\0,s\0\0" + b"7\0\0\0",               # padding that is wrong
            b"/veltrano/cue\0\0\0\0s\0\0\0" + b"7\0\0\0",          # no comma
            deep,                                                  # 1000 bundles deep
            b"/x\0\0,b\0\0" + struct.pack(">i", 2**31 - 1) + b"abcd",  # a blob of 2 GiB
            b"#bundle\0" + b"\0" * 8 + struct.pack(">i", 2**31 - 1) + b"/x\0\0",
        ]
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        big = rng.randbytes(65000)
        every = packets // max(1, connections)
        for i in range(packets):
            kind = i % 10
            if kind < 4:
                data = rng.randbytes(rng.randint(0, 200))
            elif kind < 8:
                data = bytearray(rng.choice(valid))
                for _ in range(rng.randint(1, 4)):
                    data[rng.randrange(len(data))] = rng.randrange(256)
                if rng.random() < 0.3:
                    data = data[:rng.randrange(len(data))]
                data = bytes(data)
            elif kind < 9:
                data = rng.choice(known)
            else:
                data = big if i % 1000 == 9 else rng.choice(known)
            try:
                sender.sendto(data, ("127.0.0.1", self.udp))
            except OSError:
                pass  # a datagram too large for this system: nothing sent
            if i % 200 == 0:
                time.sleep(0.002)  # as a fast controller, not a blast that fills the buffer
            if i % every == 0 and connections:
                connections -= 1
                try:
                    peer = socket.create_connection(("127.0.0.1", self.tcp), timeout=2)
                    peer.send(rng.choice((b"", b"\xc0/veltrano/cu", osc.slip(rng.choice(known)),
                                          struct.pack(">i", 2**31 - 1) + b"/x",
                                          rng.randbytes(300))))
                    peer.close()
                except OSError:
                    pass
        sender.close()


if __name__ == "__main__":
    launch.run_tests()
