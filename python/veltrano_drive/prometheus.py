"""Debian's Prometheus server, run by a test on loopback with a data folder of
its own, and its HTTP API."""
import json
import os
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

from .machine import wait_for
from .network import free_port


class Prometheus:
    """Scrapes the given targets every second and evaluates the rules file
    (if any) every second; stopped with close()."""

    def __init__(self, targets, rules=None):
        self.folder = tempfile.TemporaryDirectory()
        self.port = free_port()
        config = os.path.join(self.folder.name, "prometheus.yml")
        rule_files = f"rule_files: ['{rules}']\n" if rules else ""
        listed = ", ".join(f"'{t}'" for t in targets)
        with open(config, "w") as out:
            out.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                      + rule_files +
                      "scrape_configs:\n  - job_name: veltrano\n"
                      f"    static_configs:\n      - targets: [{listed}]\n")
        self.log = open(os.path.join(self.folder.name, "log"), "w+")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(self.folder.name, 'data')}",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for(self._ready, 30, 0.2):
            raise RuntimeError("prometheus did not start: " + self.output())

    def _ready(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=1) as r:
                return r.status == 200
        except OSError:
            return False

    def query(self, expression):
        """The instant vector of a PromQL expression: [(labels, value)]."""
        url = (f"http://127.0.0.1:{self.port}/api/v1/query?"
               + urllib.parse.urlencode({"query": expression}))
        with urllib.request.urlopen(url, timeout=5) as answer:
            data = json.load(answer)
        return [(r["metric"], float(r["value"][1])) for r in data["data"]["result"]]

    def value(self, expression, **labels):
        """The one value whose labels include these, or None."""
        for metric, value in self.query(expression):
            if all(metric.get(k) == v for k, v in labels.items()):
                return value
        return None

    def output(self):
        self.log.seek(0)
        return self.log.read()[-3000:]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        self.folder.cleanup()


def scrape(port, path="/metrics"):
    """GET of the program's endpoint: (status, headers, body)."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}")
    try:
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.status, dict(answer.headers), answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read().decode()


def series(port, name):
    """One series' value from the program's endpoint, by its whole name
    (labels included); None where it has no sample."""
    _, _, text = scrape(port)
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    return None


def window_stall_ms(port):
    """The longest the program's window thread was held at once, in ms."""
    return series(port, "veltrano_window_stall_max_seconds") * 1000


def wait_until(predicate, timeout):
    """As wait_for, for queries that may fail while Prometheus has no data."""
    def safe():
        try:
            return predicate()
        except (OSError, KeyError, ValueError):
            return False
    ends = time.monotonic() + timeout
    while time.monotonic() < ends:
        if safe():
            return True
        time.sleep(0.5)
    return False
