"""Fades read from the screen: pictures rich in detail to fade between, the
screen's points read faster than it changes, and what each reading is made
of (how far from one picture to the next, how dark)."""
import statistics
import subprocess
import time


def write_detailed_pictures(folder, names, size=(1920, 1080), seed=5):
    """Baseline JPEGs of photo-like detail, each different, at `size`."""
    for number, name in enumerate(names):
        subprocess.run(["convert", "-size", f"{size[0]}x{size[1]}", "-seed", str(seed + number),
                        "plasma:fractal", "-attenuate", "0.3", "+noise", "Gaussian",
                        "-quality", "88", f"{folder}/{name}"], check=True)


def read_for(read, seconds, pause=0.0005):
    """(time, reading) for `seconds`, a reading every `pause` seconds and
    the reading's own time: some 1000 a second, many more than the screen
    changes, without taking a whole processor (and the X server's) from
    what is read."""
    samples = []
    end = time.perf_counter() + seconds
    while (now := time.perf_counter()) < end:
        samples.append((now, read()))
        time.sleep(pause)
    return samples


def changes(samples):
    """The samples whose reading differs from the one before: each a step
    on the screen, at the time it was first seen."""
    return [s for before, s in zip(samples, samples[1:]) if s[1] != before[1]]


def share_of(reading, old, new, least=64):
    """How far the reading is from `old` to `new` (0 to 1), by the channels
    where the two differ by at least `least`; the median, so that a point
    of neither (a torn reading) does not decide."""
    parts = [(v - a) / (b - a)
             for point, was, will in zip(reading, old, new)
             for v, a, b in zip(point, was, will) if abs(b - a) >= least]
    return statistics.median(parts) if parts else None


def shares_of(reading, first, second, third):
    """The reading as a mix of three pictures: the shares of the second and
    the third (the first's is the rest), fitted by least squares over every
    channel of every point."""
    sbb = sbc = scc = sbv = scv = 0.0
    for point, p1, p2, p3 in zip(reading, first, second, third):
        for v, a, b, c in zip(point, p1, p2, p3):
            x, y, z = b - a, c - a, v - a
            sbb += x * x
            sbc += x * y
            scc += y * y
            sbv += x * z
            scv += y * z
    determinant = sbb * scc - sbc * sbc
    return ((sbv * scc - scv * sbc) / determinant, (scv * sbb - sbv * sbc) / determinant)


def reading_kept_up(samples, start, end, most=0.005):
    """Whether the readings from start to end came no more than `most`
    seconds apart: a step missed in between was the screen's, not the
    reader's."""
    times = [t for t, _ in samples if start <= t <= end]
    return all(b - a <= most for a, b in zip(times, times[1:]))


def brightness(reading):
    return statistics.mean(sum(point) / 3 for point in reading)


def spacing(times):
    """Median and worst gap between successive times, in ms."""
    gaps = [1000 * (b - a) for a, b in zip(times, times[1:])]
    return (statistics.median(gaps), max(gaps)) if gaps else (None, None)
