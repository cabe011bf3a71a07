// make_fuzz_seeds FOLDER: writes each fuzz target's first inputs into
// FOLDER/TARGET/, each laid out as its target reads an input (a byte of
// choices first where the target takes one): the kinds of files, packets,
// requests, specs and options the tests use, small, so that the fuzzers
// start from everything the program knows how to read.

#include "network/oscpacket.h"
#include "support/jpegbytes.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <jpeglib.h>
#include <numbers>
#include <vector>

using namespace veltrano;

namespace
{

// Where the seeds go, and whether every one could be made.
class SeedFolder
{
public:
    explicit SeedFolder(QString root) : m_root(std::move(root)) {}

    void put(const char *target, const char *name, const QByteArray &bytes)
    {
        const QString folder = m_root + QLatin1Char('/') + QLatin1String(target);
        QDir().mkpath(folder);
        QFile file(folder + QLatin1Char('/') + QLatin1String(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(bytes) != bytes.size())
            fail(QStringLiteral("cannot write %1/%2")
                     .arg(QLatin1String(target), QLatin1String(name)));
    }
    void fail(const QString &what)
    {
        std::fprintf(stderr, "make_fuzz_seeds: %s\n", qPrintable(what));
        m_ok = false;
    }
    QString scratchPath() const { return m_root + QStringLiteral("/seed.tmp"); }
    bool ok() const { return m_ok; }

private:
    QString m_root;
    bool m_ok = true;
};

QByteArray withChoices(char choices, const QByteArray &bytes)
{
    return QByteArray(1, choices) + bytes;
}

// Like a photograph: colour that changes everywhere, so every block has detail.
QImage photoLike(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y,
                           qRgb((x * 7 + y * 3) % 256, int(128 + 127 * std::sin(x * 0.3)),
                                (x * y + 17 * (x ^ y)) % 256));
    return image;
}

QByteArray encoded(SeedFolder &out, const QImage &image, const char *format, int quality = 80,
                   bool progressive = false)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    if (!writer.write(image))
        out.fail(QStringLiteral("cannot encode %1").arg(QLatin1String(format)));
    return buffer.data();
}

// A CMYK JPEG, as print workflows leave them (Qt writes none).
QByteArray cmykJpeg(int width, int height)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char *out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&info, &out, &outSize);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 80, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(std::size_t(width) * 4);
    while (info.next_scanline < info.image_height) {
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c)
                row[std::size_t(x) * 4 + std::size_t(c)] = static_cast<unsigned char>(
                    (x * (c + 1) * 9 + int(info.next_scanline) * 5) % 256);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    QByteArray bytes(reinterpret_cast<const char *>(out), qsizetype(outSize));
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

void pictureSeeds(SeedFolder &out)
{
    const QImage photo = photoLike({96, 64});
    const QByteArray baseline = encoded(out, photo, "JPEG");
    out.put("picture", "baseline", withChoices(0, baseline));
    out.put("picture", "baseline-ahead", withChoices(2, baseline));
    out.put("picture", "baseline-helper", withChoices(4, baseline));
    // Shown at 40x30 and at 300x200: shrunk, and grown after the decode.
    out.put("picture", "baseline-small",
            withChoices(1, QByteArray("\x28\x00\x1e\x00", 4) + baseline));
    out.put("picture", "baseline-large",
            withChoices(1, QByteArray("\x2c\x01\xc8\x00", 4) + baseline));
    out.put("picture", "grey",
            withChoices(0, encoded(out, photo.convertToFormat(QImage::Format_Grayscale8), "JPEG")));
    out.put("picture", "progressive", withChoices(0, encoded(out, photo, "JPEG", 80, true)));
    out.put("picture", "cmyk", withChoices(0, cmykJpeg(48, 32)));
    out.put("picture", "upright-6", withChoices(0, test::withExifOrientation(baseline, 6)));
    out.put("picture", "upright-3", withChoices(4, test::withExifOrientation(baseline, 3)));
    out.put("picture", "cut-short", withChoices(0, baseline.left(baseline.size() / 2)));
    // Over a megapixel, where a command's decode takes a helper; few bytes.
    out.put("picture", "megapixel",
            withChoices(4, encoded(out, photoLike({1280, 820}).scaled(1280, 820), "JPEG", 5)));
    out.put("picture", "png", withChoices(0, encoded(out, photoLike({32, 24}), "PNG")));
    out.put("picture", "bmp", withChoices(0, encoded(out, photoLike({16, 12}), "BMP")));
    out.put("picture", "gif",
            withChoices(0, QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                                      "!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00"
                                      "\x01\x00\x00\x02\x02"
                                      "D\x01\x00;",
                                      42)));
}

QByteArray soundOf(SeedFolder &out, int format, int channels, int rate)
{
    const QString path = out.scratchPath();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file) {
        out.fail(QStringLiteral("cannot write a sound of format %1: %2")
                     .arg(format, 0, 16)
                     .arg(QString::fromLocal8Bit(sf_strerror(nullptr))));
        return {};
    }
    const int frames = rate / 50;
    std::vector<float> samples(std::size_t(frames * channels));
    for (int i = 0; i < frames * channels; ++i)
        samples[std::size_t(i)] = 0.5F * float(std::sin(2 * std::numbers::pi * 440 * i / rate));
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    QFile written(path);
    written.open(QIODevice::ReadOnly);
    QByteArray bytes = written.readAll();
    written.remove();
    return bytes;
}

void soundSeeds(SeedFolder &out)
{
    out.put("sound", "wav-16",
            withChoices(0, soundOf(out, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000)));
    out.put("sound", "wav-u8",
            withChoices(1, soundOf(out, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 8000)));
    out.put("sound", "wav-float-stereo",
            withChoices(2, soundOf(out, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 11025)));
    out.put("sound", "wav-ima-adpcm",
            withChoices(3, soundOf(out, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 8000)));
    out.put("sound", "wav-ulaw",
            withChoices(4, soundOf(out, SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, 8000)));
    out.put("sound", "aiff-24",
            withChoices(5, soundOf(out, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, 8000)));
    out.put("sound", "au", withChoices(6, soundOf(out, SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 8000)));
    out.put("sound", "flac",
            withChoices(7, soundOf(out, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 8000)));
    out.put("sound", "ogg-vorbis",
            withChoices(8, soundOf(out, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 8000)));
}

void textSeeds(SeedFolder &out)
{
    out.put("text_cues", "datagram", withChoices(0, "7"));
    out.put("text_cues", "datagram-crlf", withChoices(0, "G\r\n"));
    out.put("text_cues", "datagram-utf8", withChoices(0, "\xc3\xa9\xe2\x82\xac"));
    out.put("text_cues", "lines", withChoices(1, "7\r\n8\nSTATUS\r\n\r\nG\r"));
    out.put("text_cues", "lines-in-pieces", withChoices(7, "9\r\nSTATUS\r\n\x1b[31m\r\nA"));
    out.put("text_cues", "overlong", withChoices(3, QByteArray(1100, 'x') + "\r\n7\r\n"));
}

QByteArray padded(QByteArray bytes)
{
    bytes.append(char(0));
    while (bytes.size() % 4)
        bytes.append(char(0));
    return bytes;
}

QByteArray bigEndian(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(value >> (24 - 8 * i));
    return bytes;
}

QByteArray slip(const QByteArray &packet)
{
    QByteArray out(1, char(0xc0));
    for (const char c : packet) {
        if (uchar(c) == 0xc0)
            out += QByteArray("\xdb\xdc", 2);
        else if (uchar(c) == 0xdb)
            out += QByteArray("\xdb\xdd", 2);
        else
            out += c;
    }
    return out + char(0xc0);
}

void oscSeeds(SeedFolder &out)
{
    const QByteArray cue = oscMessage("/veltrano/cue", {QStringLiteral("7")});
    const QByteArray inAddress = oscMessage("/veltrano/cue/8", {});
    const QByteArray status = oscMessage("/veltrano/status", {});
    const QByteArray number = padded("/veltrano/cue") + padded(",i") + bigEndian(9);
    const QByteArray real = padded("/veltrano/cue") + padded(",f") + bigEndian(0x40e00000); // 7.0
    const QByteArray unknown = oscMessage("/other", {QStringLiteral("x")});
    const QByteArray bundle = padded("#bundle") + bigEndian(0) + bigEndian(1) +
                              bigEndian(quint32(cue.size())) + cue +
                              bigEndian(quint32(status.size())) + status;
    const QByteArray nested = padded("#bundle") + bigEndian(0) + bigEndian(1) +
                              bigEndian(quint32(bundle.size())) + bundle;
    out.put("osc_cues", "cue", withChoices(0, cue));
    out.put("osc_cues", "cue-in-address", withChoices(0, inAddress));
    out.put("osc_cues", "status", withChoices(0, status));
    out.put("osc_cues", "int", withChoices(0, number));
    out.put("osc_cues", "float", withChoices(0, real));
    out.put("osc_cues", "unknown", withChoices(0, unknown));
    out.put("osc_cues", "bundle", withChoices(0, bundle));
    out.put("osc_cues", "nested-bundle", withChoices(0, nested));
    out.put("osc_cues", "slip", withChoices(1, slip(cue) + slip(bundle) + slip(real)));
    out.put("osc_cues", "slip-in-pieces", withChoices(5, slip(inAddress) + slip(status)));
    out.put("osc_cues", "size-prefix",
            withChoices(3, bigEndian(quint32(cue.size())) + cue +
                               bigEndian(quint32(nested.size())) + nested));
}

void metricsSeeds(SeedFolder &out)
{
    out.put("metrics_requests", "scrape",
            withChoices(1, "GET /metrics HTTP/1.1\r\nHost: exhibit-1:9100\r\n"
                           "Accept: text/plain\r\n\r\n"));
    out.put("metrics_requests", "two-kept",
            withChoices(3, "GET /metrics HTTP/1.1\r\n\r\nGET /metrics?x=1 HTTP/1.1\r\n"
                           "Connection: close\r\n\r\n"));
    out.put("metrics_requests", "http-1.0", withChoices(1, "GET /metrics HTTP/1.0\n\n"));
    out.put("metrics_requests", "others",
            withChoices(5, "POST /metrics HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"
                           "hello\r\n\r\n"));
}

void webSeeds(SeedFolder &out)
{
    out.put("web_requests", "page-and-state",
            withChoices(0, "GET / HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"
                           "GET /state?after=0 HTTP/1.1\r\nHost: localhost:8080\r\n"
                           "Cookie: veltrano-session=abc; theme=dark\r\n\r\n"));
    out.put("web_requests", "cue",
            withChoices(2, "POST /cue HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n"
                           "X-Veltrano-Token: 00\r\nOrigin: http://localhost\r\n\r\ntext=3"));
    out.put("web_requests", "login",
            withChoices(1, "POST /login HTTP/1.1\r\nHost: exhibit-3\r\nContent-Length: 17\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                           "password=a+b%26c%3D"));
    out.put("web_requests", "others",
            withChoices(4, "GET /page.js HTTP/1.0\n\nDELETE / HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /nowhere%zz HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
}

void hoursSeeds(SeedFolder &out)
{
    const QByteArray noon = QByteArray("\x00\x00\x00\x00", 4);
    out.put("hours", "week", withChoices(1, noon + "Mon-Fri 09:00-18:00, Sat 10:00-16:00"));
    out.put("hours", "daily", withChoices(2, noon + "daily 09:00-18:00"));
    out.put("hours", "night",
            withChoices(3, QByteArray("\x40\x1f\x00\x00", 4) + "Fri-Sat 22:00-02:00"));
    out.put("hours", "names",
            withChoices(5, noon + "monday-FRIDAY 08:30-12:00, 13:00-24:00, sun 11:00-15:00"));
    out.put("hours", "weekend-round", withChoices(7, noon + "Fri-Mon 10:00-12:00"));
    out.put("hours", "bare-range", withChoices(0, noon + "22:00-02:00"));
    out.put("hours", "wrong", withChoices(0, noon + "Mon-Fry 09:00-18:00"));
}

void showSeeds(SeedFolder &out)
{
    out.put("show", "whale-room",
            withChoices(40, "idle = 60\n[attract]\npicture = \"A.jpg\"\n[cue.1]\n"
                            "picture = \"3.jpg\"\nsound = \"H.wav\"\nthen = \"attract\"\n"
                            "[cue.tour]\nthen = \"1\"\nsteps = [ { picture = \"5.jpg\", "
                            "seconds = 0.4 }, { sound = \"G.wav\" } ]\n"));
    out.put("show", "aliases",
            withChoices(63, "[cue.a]\nthen = \"b\"\n[cue.b]\nthen = \"a\"\n[cue.c]\n"
                            "picture = \"1.jpg\"\nidle = 0\n"));
    out.put("show", "wrong", withChoices(0, "[cue.1]\npictur = \"a.jpg\"\n"));
    out.put("show", "fades",
            withChoices(21, "fade = 0.8\n[cue.1]\npicture = \"3.jpg\"\nfade = 2\n"
                            "fade-through = \"#202020\"\n[cue.2]\nsteps = [ { picture = "
                            "\"5.jpg\", seconds = 1, fade = 0 }, { clip = \"a.mp4\", "
                            "fade-through = \"black\", fade = 1 } ]\n"));
    // What the check says: a then to no cue, one never reached, a loop.
    out.put("show", "mistakes",
            withChoices(9, "[cue.x]\nthen = \"y\"\n[cue.y]\nthen = \"z\"\n[cue.z]\nthen = \"y\"\n"
                           "[cue.w]\npicture = \"1.jpg\"\nthen = \"v\"\n[cue.u]\nsound = "
                           "\"G.wav\"\nthen = \"nowhere\"\n"));
}

QByteArray arguments(std::initializer_list<const char *> items)
{
    QByteArray bytes;
    for (const char *item : items)
        bytes += QByteArray(item) + '\0';
    return bytes;
}

void optionSeeds(SeedFolder &out)
{
    out.put("command_line", "network",
            arguments({"--listen", "udp:7000,tcp:7001", "--listen", "osc-tcp:[::1]:8000", "--allow",
                       "192.168.1.0/24,2001:db8::/32", "--metrics", "0.0.0.0:9100", "--notify",
                       "osc-udp:127.0.0.1:9000"}));
    out.put("command_line", "gpio",
            arguments({"--gpio", "GPIO17=7,gpiochip0:3=8", "--gpio", "GPIO27=G", "--gpio-bias",
                       "pull-down", "--gpio-active", "high", "--gpio-hold", "150", "--keys"}));
    out.put("command_line", "exhibit",
            arguments({"--port", "/dev/ttyUSB0", "--media", "/srv/show", "--fullscreen", "--screen",
                       "HDMI-1", "--reconnect", "--picture-memory", "40", "--keep-sound-awake"}));
    out.put("command_line", "day",
            arguments({"--hours", "Mon-Fri 09:00-18:00, Sat 10:00-16:00", "--sound-output",
                       "second", "--volume", "80"}));
    out.put("command_line", "ends", arguments({"--help"}));
    out.put("command_line", "wrong",
            arguments({"--volume", "151", "--no-fullscreen", "--fullscreen", "x"}));

    out.put("settings_file", "all",
            withChoices(0, "[General]\nport=/dev/ttyUSB0\nmedia=/srv/show\nfullscreen=true\n"
                           "reconnect=yes\npicture-memory=40\n"
                           "listen=udp:7000, tcp:7001\nallow=192.168.1.0/24\n"
                           "metrics=9100\nnotify=osc-udp:127.0.0.1:9000\n"
                           "hours=Mon-Fri 09:00-18:00, Sat 10:00-16:00\n"
                           "volume=80\nkeys=true\ngpio=GPIO17=7,GPIO27=G\n"
                           "gpio-hold=300\n"));
    out.put("settings_file", "overridden",
            withChoices(1, "Fullscreen=on\nVOLUME=120\nhours=\"daily 09:00-18:00\"\n"));
    out.put("settings_file", "sections",
            withChoices(0, "; a comment\n[Show]\nmedia=/srv/show\n[General]\n"
                           "listen=\"osc-tcp:8000\"\n"));
    out.put("settings_file", "wrong", withChoices(0, "picture-memory=lots\nlisten=udp:99999\n"));
}

void serialSeeds(SeedFolder &out)
{
    out.put("serial", "picture", "7");
    out.put("serial", "sound", "g");
    out.put("serial", "two", "78");
    out.put("serial", "bytes", QByteArray("\x00\xff\r\nE", 5));
}

} // namespace

// Small clips of the containers and codecs a show is given, made by ffmpeg.
QByteArray clipOf(SeedFolder &out, const QString &ending, const QStringList &codec)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("seed." + ending);
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", QStringList{"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=s=64x36:r=10:d=0.5", "-f", "lavfi", "-i",
                                       "sine=duration=0.5:sample_rate=8000"} +
                               codec + QStringList{path});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
        out.fail(QStringLiteral("ffmpeg cannot make a clip seed: %1")
                     .arg(QString::fromLocal8Bit(ffmpeg.readAllStandardError())));
        return {};
    }
    QFile written(path);
    written.open(QIODevice::ReadOnly);
    return written.readAll();
}

void clipSeeds(SeedFolder &out)
{
    out.put("clip", "mp4-h264",
            withChoices(0, clipOf(out, "mp4",
                                  {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a",
                                   "16k"})));
    out.put("clip", "mkv-hevc-loop",
            withChoices(3, clipOf(out, "mkv",
                                  {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                   "log-level=error", "-an"})));
    out.put(
        "clip", "webm-vp9",
        withChoices(2, clipOf(out, "webm",
                              {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"})));
    out.put("clip", "mov-h264-silent",
            withChoices(4, clipOf(out, "mov", {"-c:v", "libx264", "-preset", "ultrafast", "-an"})));
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds FOLDER\n");
        return 2;
    }
    SeedFolder out(QString::fromLocal8Bit(argv[1]));
    for (const auto seeds : {pictureSeeds, soundSeeds, clipSeeds, textSeeds, oscSeeds, metricsSeeds,
                             hoursSeeds, webSeeds, showSeeds, optionSeeds, serialSeeds})
        seeds(out);
    return out.ok() ? 0 : 1;
}
