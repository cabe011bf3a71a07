"""What the program shows and plays: the demo media, tones, photo-like
pictures, and the colour of a picture file."""
import math
import os
import struct
import subprocess

from . import launch


def make_demo_media(folder):
    """The demo pictures and sounds, written by the built demo media tool."""
    subprocess.run([launch.Paths.demo_media, folder], check=True, capture_output=True)


def file_colour(path, x=10, y=10):
    """A pixel of a picture file, as (r, g, b)."""
    out = subprocess.run(["convert", path, "-depth", "8", "-crop", f"1x1+{x}+{y}", "rgb:-"],
                         capture_output=True, check=True).stdout
    return tuple(out[:3])


def write_tone(path, hz, seconds, rate=44100, float_samples=False, level=0.5):
    """A mono WAV tone with 10 ms fades, 16-bit or 32-bit float."""
    frames = int(seconds * rate)
    fade = rate // 100
    values = [level * min(1, i / fade, (frames - 1 - i) / fade) * math.sin(2 * math.pi * hz * i / rate)
              for i in range(frames)]
    if float_samples:
        data, tag, bits = struct.pack(f"<{frames}f", *values), 3, 32
    else:
        data, tag, bits = struct.pack(f"<{frames}h", *(int(32767 * v) for v in values)), 1, 16
    block = bits // 8
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, tag, 1, rate, rate * block, block, bits) + b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as out:
        out.write(header + data)


def write_photo_like_pictures(folder):
    """Pictures rich in detail, as photographs are (flat colours decode twice
    as fast): 0.jpg to 3.jpg at 4000x3000 (a few MB each, all different),
    4.jpg a progressive 1920x1080 JPEG, 5.jpg a 1920x1080 PNG (named .jpg:
    pictures are recognised by content)."""
    big = [os.path.join(folder, f"{n}.jpg") for n in range(4)]
    subprocess.run(["convert", "-size", "4000x3000", "-seed", "3", "plasma:fractal",
                    "-attenuate", "0.3", "+noise", "Gaussian", "-quality", "88",
                    "-write", big[0], "-roll", "+1000+500", "-write", big[1],
                    "-flop", "-write", big[2], "-flip", big[3]], check=True)
    subprocess.run(["convert", "-size", "1920x1080", "-seed", "4", "plasma:fractal",
                    "-attenuate", "0.3", "+noise", "Gaussian", "-quality", "90",
                    "-interlace", "Plane", "-write", os.path.join(folder, "4.jpg"),
                    "-flop", "png:" + os.path.join(folder, "5.jpg")], check=True)


class CountClip:
    """A test clip whose frame k is grey of luma base + step * k (640x360,
    30 a second, one second: 30 frames), its number read back from any
    pixel of the screen, whatever the decoder's and the scaler's small
    errors."""
    frames = 30

    def __init__(self, base=40, step=6):
        self.base, self.step = base, step

    def write(self, path, size=(640, 360)):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"nullsrc=s={size[0]}x{size[1]}:r=30:d=1,"
                        f"geq=lum='{self.base}+{self.step}*N':cb=128:cr=128",
                        "-c:v", "libx264", "-crf", "4", "-pix_fmt", "yuv420p", path], check=True)

    def number(self, rgb):
        """The frame a pixel's colour is of; None where it is no grey."""
        red, green, blue = rgb
        if max(abs(red - green), abs(green - blue)) > 12:
            return None
        return round((red / 1.164 + 16 - self.base) / self.step)


class BlockClip:
    """A test clip whose frames carry their number in large blocks across
    its top quarter, under which moves a picture rich in detail (testsrc2
    under noise), as a real clip is: ten blocks, the first two a mark that
    tells this clip from another (light then dark, or dark then light) and
    from anything else on the screen, then the frame's number in binary,
    lowest bit first. Read back from one row of the screen across the
    picture area, whatever the encoder's and the scaler's small errors."""
    BLOCKS = 10

    def __init__(self, fps=30, seconds=1, size=(1920, 1080), mark=0, sound=False):
        self.fps, self.seconds, self.size, self.mark, self.sound = fps, seconds, size, mark, sound
        self.frames = int(fps * seconds)

    def write(self, path, codec=("-c:v", "libx264", "-preset", "fast", "-b:v", "12M",
                                 "-pix_fmt", "yuv420p")):
        width, height = self.size
        light, dark = (0, 1) if self.mark == 0 else (1, 0)
        block = f"floor(X*{self.BLOCKS}/W)"
        # Blocks 0 and 1: the mark; block k from 2 on: bit k-2 of the number.
        lum = (f"if(eq({block},{light}),235,if(eq({block},{dark}),16,"
               f"if(mod(floor(N/pow(2,{block}-2)),2),235,16)))")
        inputs = ["-f", "lavfi", "-i",
                  f"testsrc2=s={width}x{height}:r={self.fps}:d={self.seconds},"
                  f"noise=alls=8:allf=t,format=yuv420p[detail];"
                  # geq over nullsrc's frames is not overlaid: they carry
                  # no format of their own.
                  f"color=c=black:s={width}x{height // 4}:r={self.fps}:d={self.seconds},"
                  f"format=yuv420p,geq=lum='{lum}':cb=128:cr=128[blocks];"
                  f"[detail][blocks]overlay=0:0:shortest=1"]
        if self.sound:
            inputs += ["-f", "lavfi", "-i", f"sine=frequency=330:duration={self.seconds}",
                       "-c:a", "aac"]
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *inputs, *codec, path],
                       check=True)

    @classmethod
    def reading_row(cls, area):
        """Where to read: the row's y and each block's x, in the picture
        area (left, top, width, height) the clip fills."""
        left, top, width, height = area
        return top + height // 8, [left + int((k + 0.5) * width / cls.BLOCKS)
                                   for k in range(cls.BLOCKS)]

    @staticmethod
    def read(pixels):
        """(mark, number) of the blocks' pixels, or None where they are no
        clip's blocks (another picture, a black or half-drawn screen)."""
        bits = []
        for red, green, blue in pixels:
            luma = (red + green + blue) / 3
            if max(red, green, blue) - min(red, green, blue) > 40 or 60 < luma < 190:
                return None
            bits.append(luma >= 128)
        if bits[0] == bits[1]:
            return None
        return (0 if bits[0] else 1), sum(1 << k for k, bit in enumerate(bits[2:]) if bit)
