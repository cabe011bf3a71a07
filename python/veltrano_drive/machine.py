"""Waiting for something to happen, other load on the machine, and what a
process uses (processor, memory, wake-ups, descriptors), read from /proc."""
import os
import subprocess
import sys
import time


def wait_for(predicate, timeout, interval=0.05):
    """The predicate's first true value within the timeout, else None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)


def environment_with(changes):
    """This process's environment with some variables set, and those whose
    value is None removed."""
    environment = dict(os.environ)
    for name, value in (changes or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return environment


class BusyMachine:
    """Two processes that keep both cores busy while the block runs, as other
    programs on a shared or slow machine do."""

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in range(2)]
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
            proc.wait()


def cpu_seconds(pid):
    """Processor time of a process so far, user and system, in seconds (in
    clock ticks: coarse, for long stretches)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pid, seconds):
    """The share of one core a process uses over the next `seconds` (its
    threads' time as the scheduler counts it)."""
    before, started = cpu_ns(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_ns(pid) - before) / 1e9 / (time.monotonic() - started)


def cpu_ns(pid):
    """Time all threads of a process have run so far, in nanoseconds (the
    scheduler's own count: fine enough for a process that mostly sleeps)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def status_kib(pid, field):
    """A memory figure of /proc/PID/status (VmRSS, VmHWM, ...), in KiB."""
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def voluntary_switches(pid):
    """How often all threads of a process have gone to sleep so far: each
    wake-up of an idle process ends in one."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as status:
            total += next(int(line.split()[1]) for line in status
                          if line.startswith("voluntary_ctxt_switches:"))
    return total


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def holds_open(pid, paths):
    """Whether the process has one of the paths open (its descriptors may
    come and go while they are looked at)."""
    if not pid:
        return False
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in descriptors:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in paths:
                return True
        except OSError:
            continue
    return False


def resident_by_kind(pid):
    """Where a process's resident memory lives, in KiB, from its smaps:
    libraries and other files mapped, the main heap, anonymous mappings of a
    MiB or more (blocks with a mapping of their own: pictures, and the heaps
    of other threads), smaller anonymous ones (stacks, small blocks), shared
    memory (the X server's images), the main stack, the rest."""
    kinds = {}
    kind = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" not in fields[0]:
                start, end = (int(x, 16) for x in fields[0].split("-"))
                name = fields[5] if len(fields) > 5 else ""
                if name == "[heap]":
                    kind = "main heap"
                elif name.startswith("/memfd:") or name.startswith("/dev/shm") or \
                        name.startswith("/SYSV"):
                    kind = "shared memory"
                elif name.startswith("/"):
                    kind = "files (libraries)"
                elif name == "":
                    kind = ("anonymous, 1 MiB or more" if end - start >= 1 << 20
                            else "anonymous, smaller")
                elif name == "[stack]":
                    kind = "main stack"
                else:
                    kind = "the rest"
            elif fields[0] == "Rss:" and kind is not None:
                kinds[kind] = kinds.get(kind, 0) + int(fields[1])
    return kinds


def verdict(name, failures):
    """Says each failure and the run's outcome; the exit status to end with."""
    for failure in failures:
        print("FAILED:", failure)
    print(f"{name}: " + ("1 failed" if failures else "passed"))
    return 1 if failures else 0


def udp_drops(port):
    """Datagrams the system dropped for the UDP socket on this port of
    127.0.0.1 because its owner had not read them yet (/proc/net/udp)."""
    with open("/proc/net/udp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == f"0100007F:{port:04X}":
                return int(fields[-1])
    return None
