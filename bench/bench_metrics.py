"""What the metrics endpoint costs a waiting exhibit: three programs side by
side in one run, one with --metrics scraped every second and two without
(the second shows the noise between two alike), their CPU over the same
minute; then the time to answer one scrape, from the request sent to the
whole answer read. Scraped as Prometheus scrapes, over one connection kept
between scrapes, and (--new-connections) with a new connection each time.
Run under tools/with-test-session:

  tools/with-test-session python3 bench/bench_metrics.py \\
      --binary build/dev/src/veltrano --demo-media build/dev/tools/veltrano-demo-media [--seconds 60]
"""
import argparse
import os
import pty
import re
import socket
import statistics
import subprocess
import tempfile
import time
import tty

from veltrano_drive import machine
from veltrano_drive.network import free_port


class Scraper:
    """GET /metrics, over one kept connection or a new one each time."""

    def __init__(self, port, new_connections):
        self.port, self.new = port, new_connections
        self.peer = None

    def scrape(self):
        """Milliseconds from the request sent to the answer's end, and its size."""
        if self.peer is None:
            self.peer = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        start = time.perf_counter()
        close = b"Connection: close\r\n" if self.new else b""
        self.peer.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\n" + close + b"\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += self.peer.recv(65536)
        head, body = answer.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        while len(body) < length:
            body += self.peer.recv(65536)
        took = (time.perf_counter() - start) * 1000
        if not head.startswith(b"HTTP/1.1 200 "):
            raise RuntimeError(head[:80])
        if self.new:
            self.peer.close()
            self.peer = None
        return took, len(head) + 4 + len(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--new-connections", action="store_true",
                        help="a new connection for each scrape, closed after it")
    args = parser.parse_args()
    port = free_port()
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([args.demo_media, folder], check=True, capture_output=True)
        programs, lines = {}, []
        for name, options in (("scraped", ["--metrics", str(port)]), ("without", []),
                              ("without-2", [])):
            master, slave = pty.openpty()
            tty.setraw(slave)
            lines += [master, slave]
            programs[name] = subprocess.Popen([os.path.abspath(args.binary), "--port", os.ttyname(slave), *options],
                                              cwd=folder, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL)
        try:
            time.sleep(8)  # started, the opening sound over, the pictures decoded ahead
            scraper = Scraper(port, args.new_connections)
            before = {n: machine.cpu_ns(p.pid) for n, p in programs.items()}
            began = time.monotonic()
            for i in range(args.seconds):
                scraper.scrape()
                time.sleep(max(0.0, began + i + 1 - time.monotonic()))
            elapsed = time.monotonic() - began
            shares = {n: (machine.cpu_ns(p.pid) - before[n]) / 1e9 / elapsed * 100
                      for n, p in programs.items()}
            times = [scraper.scrape() for _ in range(100)]
        finally:
            for proc in programs.values():
                proc.terminate()
                proc.wait(10)
            for fd in lines:
                os.close(fd)
    way = "a new connection each" if args.new_connections else "one connection kept"
    print(f"CPU over {elapsed:.0f} s, % of one core: scraped every second ({way}) "
          f"{shares['scraped']:.3f}, without an endpoint {shares['without']:.3f} and "
          f"{shares['without-2']:.3f}; scraped less the mean of the two without "
          f"{shares['scraped'] - (shares['without'] + shares['without-2']) / 2:+.3f}")
    millis = [t for t, _ in times]
    print(f"one scrape ({times[0][1]} bytes): median {statistics.median(millis):.2f} ms, "
          f"p90 {statistics.quantiles(millis, n=10)[-1]:.2f} ms")


if __name__ == "__main__":
    main()
