"""End-to-end tests of the metrics endpoint: promtool's check, two programs
scraped by a real Prometheus (Debian's, on loopback, every second) with the
shipped alert rules, and hostile HTTP: test_metrics.py --binary B
--demo-media D --launcher L [unittest arguments]. Run under
tools/with-test-session."""
import os
import random
import re
import shutil
import socket
import subprocess
import threading
import time

from veltrano_drive import launch, layout, machine, media, pages, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for
from veltrano_drive.network import free_port, send_datagram
from veltrano_drive.prometheus import Prometheus, scrape, wait_until
from veltrano_drive.watch import ClockWatch

RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                     "prometheus", "veltrano-rules.yml")


class MetricsCase(ProgramsCase):

    def started(self, folder, *options, device=None):
        port = free_port()
        udp = free_port(kind=socket.SOCK_DGRAM)
        program = self.ended_with_case(Program(
            folder, device=device, direct=device is not None,
            options=["--metrics", str(port), "--listen", f"udp:{udp}", *options]))
        self.assertTrue(wait_for(lambda: self.answers(port), 10), program.stderr())
        return program, port, udp

    @staticmethod
    def answers(port):
        try:
            return scrape(port)[0] == 200
        except OSError:
            return False

    def shows(self, wid, folder, key, timeout=3):
        x, y = layout.picture_corner(wid)
        colour = media.file_colour(os.path.join(folder, f"{key}.jpg"))
        return wait_for(lambda: xscreen.colour_near(xscreen.pixel(x, y), colour, 20), timeout)


def series(text, name, **labels):
    """A sample's value in the exposition text, or None."""
    for line in text.splitlines():
        m = re.match(r"^(\w+)(?:\{(.*)\})? (\S+)$", line)
        if not m or m.group(1) != name:
            continue
        found = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        if all(found.get(k) == v for k, v in labels.items()):
            return float(m.group(3))
    return None


class EndpointTest(MetricsCase):

    def test_the_endpoint_passes_promtool_and_counts_what_happened(self):
        folder = self.media_folder("show")
        os.remove(os.path.join(folder, "5.jpg"))
        program, port, udp = self.started(folder)
        wid = program.window()
        for key in (b"7", b"8", b"hello", b"5"):
            send_datagram(udp, key)
            time.sleep(0.3)
        program.send(b"9")
        self.assertTrue(self.shows(wid, folder, "9"), program.stderr())
        time.sleep(0.3)
        status, headers, text = scrape(port)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr + text)
        self.assertEqual(series(text, "veltrano_commands_total", source="udp", kind="picture"), 3)
        self.assertEqual(series(text, "veltrano_commands_total", source="udp", kind="none"), 1)
        self.assertEqual(series(text, "veltrano_commands_total", source="serial", kind="picture"), 1)
        self.assertEqual(series(text, "veltrano_command_failures_total", kind="picture"), 1)
        # 7, 8 and 9 painted; the failed 5 never was.
        self.assertEqual(series(text, "veltrano_picture_seconds_count"), 3)
        self.assertGreater(series(text, "veltrano_picture_seconds_sum"), 0)
        self.assertLess(series(text, "veltrano_picture_seconds_sum"), 3)
        self.assertEqual(series(text, "veltrano_serial_up"), 1)
        self.assertEqual(series(text, "veltrano_sound_server_up"), 1)
        self.assertGreater(series(text, "veltrano_picture_memory_bytes"), 0)
        self.assertAlmostEqual(series(text, "veltrano_last_command_timestamp_seconds"),
                               time.time(), delta=5)
        pid = program.pid()
        self.assertAlmostEqual(series(text, "process_resident_memory_bytes"),
                               machine.status_kib(pid, "VmRSS") * 1024, delta=20 * 2**20)
        # At the scrape, its own connection and the folder of descriptors
        # being read were open too.
        self.assertAlmostEqual(series(text, "process_open_fds"), machine.open_descriptors(pid),
                               delta=2)
        self.assertAlmostEqual(series(text, "process_start_time_seconds"), time.time(), delta=60)
        for path, method, code in (("/", "GET", 404), ("/metrics", "POST", 405)):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as peer:
                peer.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                self.assertRegex(peer.recv(4096).decode(), rf"^HTTP/1.1 {code} ")
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())


class PrometheusTest(MetricsCase):

    def test_the_guides_scrape_config_passes_promtool_with_the_rules_where_it_says(self):
        """The monitoring computer's config as the first day's guide gives
        it, with the rules file copied where it says: promtool checks both."""
        config = pages.indented_blocks(pages.part("first-day.md", "## 9. Monitoring"))[0]
        wanted = re.search(r"- (/etc/prometheus/veltrano-rules\.yml)", config).group(1)
        copied = os.path.join(self.folder, "veltrano-rules.yml")
        shutil.copy(RULES, copied)
        path = os.path.join(self.folder, "prometheus.yml")
        with open(path, "w") as out:
            out.write(config.replace(wanted, copied))
        done = subprocess.run(["promtool", "check", "config", path], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + config)
        self.assertIn("SUCCESS: 4 rules found", done.stdout)

    def test_a_real_prometheus_sees_commands_and_alerts_on_a_lost_device(self):
        # The rules as shipped, but waiting 2 s where they wait a minute.
        rules = os.path.join(self.folder, "rules.yml")
        with open(RULES) as shipped, open(rules, "w") as copy:
            copy.write(shipped.read().replace("for: 1m", "for: 2s"))
        folder = self.media_folder("show")
        os.remove(os.path.join(folder, "5.jpg"))
        link = os.path.join(self.folder, "adapter")
        adapter = self.adapter(link)
        busy, busy_port, busy_udp = self.started(folder)
        quiet, quiet_port, _ = self.started(folder, "--reconnect", device=link)
        server = Prometheus([f"127.0.0.1:{busy_port}", f"127.0.0.1:{quiet_port}"], rules)
        try:
            busy_target = f"127.0.0.1:{busy_port}"
            quiet_target = f"127.0.0.1:{quiet_port}"
            total = 'sum by (instance) (veltrano_commands_total{kind!="none"})'
            self.assertTrue(wait_until(lambda: server.value(total, instance=quiet_target)
                                       is not None and server.value(total, instance=busy_target)
                                       is not None, 20), server.output())
            before = {t: server.value(total, instance=t) for t in (busy_target, quiet_target)}
            for key in b"78785":
                send_datagram(busy_udp, bytes([key]))
                time.sleep(0.2)
            self.assertTrue(wait_until(lambda: server.value(total, instance=busy_target)
                                       == before[busy_target] + 5, 10), server.output())
            self.assertEqual(server.value(total, instance=quiet_target), before[quiet_target])
            self.assertTrue(wait_until(lambda: server.value(
                "veltrano_command_failures_total", instance=busy_target, kind="picture") == 1, 10))
            self.assertTrue(wait_until(lambda: server.value(
                'ALERTS{alertname="VeltranoCommandsFailing"}', instance=busy_target) == 1, 10))

            alert = 'ALERTS{alertname="VeltranoSerialDeviceWaitedFor", alertstate="firing"}'
            self.assertIsNone(server.value(alert, instance=quiet_target))
            self.pull(adapter, link)
            self.assertTrue(wait_until(lambda: server.value(alert, instance=quiet_target) == 1,
                                       15), server.output())
            self.assertIsNone(server.value(alert, instance=busy_target))
            adapter = self.adapter(link)
            self.assertTrue(wait_until(lambda: server.value(alert, instance=quiet_target)
                                       is None, 15), quiet.stderr())
        finally:
            server.close()

    def adapter(self, link):
        """A USB adapter's stable name: socat's pseudo-terminal behind a link."""
        proc = subprocess.Popen(["socat", f"pty,link={link},raw,echo=0",
                                 f"pty,link={link}-far,raw,echo=0"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertTrue(wait_for(lambda: os.path.exists(link), 5))
        return proc

    @staticmethod
    def pull(proc, link):
        proc.terminate()
        proc.wait(5)
        wait_for(lambda: not os.path.lexists(link), 5)


class HostileTest(MetricsCase):

    def test_hostile_http_leaves_the_show_going_and_flat(self):
        folder = self.media_folder("show")
        program, port, udp = self.started(folder)
        wid = program.window()
        pid = program.pid()
        time.sleep(1)
        self.attack(port, connections=20, seed=1)
        time.sleep(1)
        rss_before = machine.status_kib(pid, "VmRSS")
        fds_before = machine.open_descriptors(pid)
        clock = ClockWatch(wid)
        clock.start()
        # The slow client first, from an address of its own, so that it holds
        # one of the 16 places while the rest comes.
        slow = threading.Thread(target=self.slowloris, args=(port, 15))
        slow.start()
        time.sleep(0.5)
        try:
            self.attack(port, connections=200, seed=2)
            send_datagram(udp, b"8")
            self.assertTrue(self.shows(wid, folder, "8"), program.stderr())
        finally:
            slow.join()
            clock.stop()
        # Let go 10 s after it connected, however often it sent a byte.
        self.assertIsNotNone(self.slow_closed, "the slow client was not let go")
        self.assertGreater(self.slow_closed, 9)
        self.assertLess(self.slow_closed, 13)
        status, _, text = scrape(port)
        self.assertEqual(status, 200)
        self.assertIsNotNone(series(text, "veltrano_serial_up"))
        time.sleep(1)
        rss_after = machine.status_kib(pid, "VmRSS")
        fds_after = machine.open_descriptors(pid)
        print(f"resident {rss_before} -> {rss_after} KiB, descriptors {fds_before} -> "
              f"{fds_after}, the clock still for {clock.longest_still():.2f} s at most")
        self.assertLess(clock.longest_still(), 1.9, "the clock stood still")
        self.assertLessEqual(fds_after, fds_before)
        if not launch.sanitized():
            self.assertLess(rss_after - rss_before, 8 * 1024)
        said = program.stderr()
        # One line a minute per sender, whatever it sent first.
        refusals = re.findall(r"veltrano: refused (.*) from (127\.0\.0\.\d);", said)
        self.assertGreaterEqual(len(refusals), 1, said)
        self.assertEqual(len(refusals), len({sender for _, sender in refusals}), said)
        for what, _ in refusals:
            self.assertRegex(what, r"^(a request head of more than 8192 bytes|a connection while "
                                   r"16 were open|a request that is no HTTP/1\.x request)")
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, said)

    def slowloris(self, port, seconds):
        """A byte every half second of a request that never ends, from
        127.0.0.2; slow_closed: how many seconds after it connected the
        program let it go."""
        self.slow_closed = None
        with socket.create_connection(("127.0.0.1", port), timeout=5,
                                      source_address=("127.0.0.2", 0)) as peer:
            began = time.monotonic()
            ends = began + seconds
            data = b"GET /metrics HTTP/1.1\r\n" + b"X-a: b\r\n" * 100
            for byte in data:
                if time.monotonic() > ends:
                    return
                try:
                    peer.sendall(bytes([byte]))
                    peer.settimeout(0.5)
                    if peer.recv(1) == b"":
                        self.slow_closed = time.monotonic() - began
                        return
                except socket.timeout:
                    continue
                except OSError:
                    self.slow_closed = time.monotonic() - began
                    return

    @staticmethod
    def attack(port, connections, seed):
        """Heads with no end, 100 KiB of header, binary junk, connections
        opened and dropped at once."""
        rng = random.Random(seed)
        for i in range(connections):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as peer:
                    kind = i % 4
                    if kind == 0:
                        peer.sendall(b"GET /metrics HTTP/1.1\r\nHost: x")
                    elif kind == 1:
                        peer.sendall(b"GET /metrics HTTP/1.1\r\n" + b"X: " + b"y" * 100 * 1024)
                    elif kind == 2:
                        peer.sendall(rng.randbytes(rng.randint(1, 4000)))
            except OSError:
                pass


if __name__ == "__main__":
    launch.run_tests()
