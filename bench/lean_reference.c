/* The same job as Veltrano's, done as leanly as C allows, to measure
 * Veltrano against: a window of the same size with the picture area, the
 * execute and loop lamps and the clock at the same places; a digit N (or a
 * letter A to D) on the serial line shows N.jpg from the working folder stretched into the picture
 * area and turns the execute lamp green (white again 100 ms later); the loop
 * lamp switches with the clock's seconds, as Veltrano's does.
 * libturbojpeg decodes, at the same fast scale Veltrano picks (1/1, 1/2, 1/4
 * or 1/8, the smallest not below the area), a bilinear stretch fills the
 * area, and plain Xlib draws; no toolkit, no threads, nothing else.
 *
 *   lean_reference --port DEVICE
 *
 * Closing the window ends it. See bench/bench_program.py. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

/* These are the twips of src/app/design.h divided by 15: 15240 x 11010 gives 1016 x 734, and the
   picture's 14295 x 8895 gives 953 x 593. A change of the layout there has to be repeated here. */
enum { WIDTH = 1016, HEIGHT = 734 };
static const XRectangle area = {40, 72, 953, 593};
static const XRectangle executeLamp = {856, 8, 65, 25};
static const XRectangle loopLamp = {856, 40, 65, 25};
static const XRectangle clockBox = {248, 672, 209, 38};

static long long nowMs(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

static int openLine(const char *device)
{
    /* O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the line from
       becoming the controlling terminal. On failure errno is left for main to print. */
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        /* Raw mode hands over each byte as it comes, without waiting for a line end. CLOCAL
           ignores the modem lines and CREAD turns the receiver on. */
        cfmakeraw(&tio);
        cfsetspeed(&tio, B9600);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

/* Reads the whole file into a buffer that the caller frees; NULL when the file cannot be opened.
   An empty file gives a buffer with size 0. */
static unsigned char *readFile(const char *path, unsigned long *size)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    unsigned char *data = NULL;
    unsigned long used = 0, room = 0;
    for (;;) {
        if (used == room) {
            /* Starts at 1 MiB and doubles, so a 3 MiB file ends up in 4 MiB. */
            room = room ? room * 2 : 1 << 20;
            unsigned char *grown = realloc(data, room);
            if (!grown)
                break;
            data = grown;
        }
        size_t got = fread(data + used, 1, room - used, f);
        used += got;
        if (got == 0)
            break;
    }
    fclose(f);
    *size = used;
    return data;
}

/* Bilinear stretch of a BGRX picture over the whole target, 16.16 fixed point. */
static void stretch(const uint32_t *src, int sw, int sh, uint32_t *dst, int dw, int dh)
{
    /* Dividing by the size minus one puts the last target pixel on the last source pixel: from
       1905 columns to 953 the step is 1904 / 952 = 2.0, and x = 952 reads column 1904. The guard
       avoids a division by zero for a target one pixel wide. Positions fit in 32 bits for sources
       up to 65536 pixels a side. */
    const uint32_t stepX = (uint32_t)(((uint64_t)(sw - 1) << 16) / (dw > 1 ? dw - 1 : 1));
    const uint32_t stepY = (uint32_t)(((uint64_t)(sh - 1) << 16) / (dh > 1 ? dh - 1 : 1));
    for (int y = 0; y < dh; ++y) {
        const uint32_t fy = y * stepY;
        /* On the last row there is none below, so it is blended with itself instead of reading
           past the picture; x1 does the same for the last column. */
        const int y0 = fy >> 16, y1 = y0 + 1 < sh ? y0 + 1 : y0;
        const uint32_t wy = (fy >> 8) & 0xff;
        const uint32_t *row0 = src + (size_t)y0 * sw, *row1 = src + (size_t)y1 * sw;
        uint32_t *out = dst + (size_t)y * dw;
        for (int x = 0; x < dw; ++x) {
            const uint32_t fx = x * stepX;
            const int x0 = fx >> 16, x1 = x0 + 1 < sw ? x0 + 1 : x0;
            const uint32_t wx = (fx >> 8) & 0xff;
            const uint32_t a = row0[x0], b = row0[x1], c = row1[x0], d = row1[x1];
            uint32_t pixel = 0;
            /* Blends blue, green and red in turn and leaves the unused top byte 0. Each pair of
               weights adds up to 256, so two blends scale by 65536, which the shift by 16 takes
               out again: 100 and 200 at wx = 128 and wy = 0 give 38400, then 150. */
            for (int shift = 0; shift < 24; shift += 8) {
                const uint32_t top =
                    ((a >> shift) & 0xff) * (256 - wx) + ((b >> shift) & 0xff) * wx;
                const uint32_t bottom =
                    ((c >> shift) & 0xff) * (256 - wx) + ((d >> shift) & 0xff) * wx;
                pixel |= (((top * (256 - wy) + bottom * wy) >> 16) & 0xff) << shift;
            }
            out[x] = pixel;
        }
    }
}

struct Screen {
    Display *display;
    Window window;
    GC gc;
    /* Holds the pixels last shown, in the size of the area, so that an Expose can repaint them
       without decoding again. */
    XImage *picture;
    unsigned long white, green, cyan, black, grey;
};

static void fill(struct Screen *s, XRectangle r, unsigned long colour)
{
    /* The one GC is shared, so each drawing in a plain colour sets its foreground first. */
    XSetForeground(s->display, s->gc, colour);
    XFillRectangle(s->display, s->window, s->gc, r.x, r.y, r.width, r.height);
}

/* Decodes and shows one picture; a file that cannot be read or decoded is
 * reported and leaves the area as it was. */
static void showPicture(struct Screen *s, tjhandle jpeg, const char *path)
{
    unsigned long size = 0;
    unsigned char *data = readFile(path, &size);
    int width, height, subsampling, colourspace;
    if (!data ||
        tjDecompressHeader3(jpeg, data, size, &width, &height, &subsampling, &colourspace) != 0) {
        fprintf(stderr, "lean_reference: %s: cannot read\n", path);
        free(data);
        return;
    }
    int eighths = 8;
    /* Halves the scale while the halved picture still covers the area both ways. 4000 x 3000 goes
       to 4/8 (2000 x 1500) and 2/8 (1000 x 750), and stops there since 1/8 would be 500 wide. A
       picture smaller than the area stays at 8/8 and is enlarged by the stretch. */
    while (eighths > 1 && (width * (eighths / 2) + 7) / 8 >= area.width &&
           (height * (eighths / 2) + 7) / 8 >= area.height)
        eighths /= 2;
    /* Rounded up, as libjpeg-turbo rounds its scaled sizes; the decoder picks its scale from these
       two numbers, and stretch() takes them as the buffer's real width and height. */
    const int dw = (width * eighths + 7) / 8, dh = (height * eighths + 7) / 8;
    uint32_t *decoded = malloc((size_t)dw * dh * 4);
    if (decoded &&
        tjDecompress2(jpeg, data, size, (unsigned char *)decoded, dw, 0, dh, TJPF_BGRX, 0) == 0) {
        /* Reached after a successful decode, so a failed one leaves the stored picture intact for
           later repaints too. */
        stretch(decoded, dw, dh, (uint32_t *)s->picture->data, area.width, area.height);
        XPutImage(s->display, s->window, s->gc, s->picture, 0, 0, area.x, area.y, area.width,
                  area.height);
    } else {
        fprintf(stderr, "lean_reference: %s: %s\n", path, tjGetErrorStr2(jpeg));
    }
    free(decoded);
    free(data);
}

static void drawClock(struct Screen *s, long long wallMs)
{
    const time_t seconds = wallMs / 1000;
    struct tm local;
    localtime_r(&seconds, &local);
    char text[16];
    const int length = (int)strftime(text, sizeof text, "%H:%M:%S", &local);
    /* The box is cleared first, since XDrawString paints just the strokes and the old digits would
       show through. */
    fill(s, clockBox, s->white);
    XSetForeground(s->display, s->gc, s->black);
    XDrawString(s->display, s->window, s->gc, clockBox.x + 8, clockBox.y + 24, text, length);
}

int main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "--port") != 0) {
        fprintf(stderr, "usage: lean_reference --port DEVICE\n");
        return 2;
    }
    const int line = openLine(argv[2]);
    if (line < 0) {
        fprintf(stderr, "lean_reference: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    struct Screen s = {0};
    s.display = XOpenDisplay(NULL);
    if (!s.display) {
        fprintf(stderr, "lean_reference: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(s.display);
    Visual *visual = DefaultVisual(s.display, screen);
    /* The colours below and the pixels from stretch() are written as plain 0xRRGGBB values, which
       is right only for a screen laid out this way. */
    if (DefaultDepth(s.display, screen) != 24 || visual->red_mask != 0xff0000) {
        fprintf(stderr, "lean_reference: needs a 24-bit screen\n");
        return 1;
    }
    s.white = 0xffffff, s.green = 0x00ff00, s.cyan = 0x00ffff, s.black = 0, s.grey = 0xd4d0c8;
    s.window = XCreateSimpleWindow(s.display, RootWindow(s.display, screen), 0, 0, WIDTH, HEIGHT, 0,
                                   s.black, s.grey);
    XStoreName(s.display, s.window, "Lean reference");
    /* Asks the window manager for a message on closing; without it the connection would be cut and
       the cleanup at the end skipped. */
    Atom deleteWindow = XInternAtom(s.display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(s.display, s.window, &deleteWindow, 1);
    /* Equal minimum and maximum sizes fix the window's size, as nothing here lays it out again. */
    XSizeHints hints = {.flags = PMinSize | PMaxSize,
                        .min_width = WIDTH,
                        .min_height = HEIGHT,
                        .max_width = WIDTH,
                        .max_height = HEIGHT};
    XSetWMNormalHints(s.display, s.window, &hints);
    /* Selected before the window is mapped, so that the first Expose, which paints everything, is
       not missed. */
    XSelectInput(s.display, s.window, ExposureMask);
    s.gc = XCreateGC(s.display, s.window, 0, NULL);
    /* Zeroed, so the area is black until the first picture. The image takes this memory over, and
       XDestroyImage frees it. */
    char *pixels = calloc((size_t)area.width * area.height, 4);
    s.picture =
        XCreateImage(s.display, visual, 24, ZPixmap, 0, pixels, area.width, area.height, 32, 0);
    XMapWindow(s.display, s.window);
    XFlush(s.display);
    tjhandle jpeg = tjInitDecompress();

    long long whiteAt = -1; /* monotonic ms when the execute lamp turns white */
    long long nextBeat = 0; /* wall ms of the next loop-lamp switch */
    int toggle = 0;
    long long shownSecond = -1;
    const int connection = ConnectionNumber(s.display);
    for (;;) {
        /* Empties Xlib's own queue before the poll below: events already read from the socket
           would not wake it. */
        while (XPending(s.display)) {
            XEvent event;
            XNextEvent(s.display, &event);
            /* A count of 0 marks the last Expose of a series, so one repaint serves them all.
               Resetting shownSecond has the clock drawn again further down. */
            if (event.type == Expose && event.xexpose.count == 0) {
                XPutImage(s.display, s.window, s.gc, s.picture, 0, 0, area.x, area.y, area.width,
                          area.height);
                fill(&s, executeLamp, whiteAt >= 0 ? s.green : s.white);
                fill(&s, loopLamp, toggle ? s.cyan : s.white);
                shownSecond = -1;
            }
            if (event.type == ClientMessage && (Atom)event.xclient.data.l[0] == deleteWindow)
                goto end;
        }
        const long long wall = nowMs(CLOCK_REALTIME);
        if (wall >= nextBeat) {
            toggle ^= 1;
            fill(&s, loopLamp, toggle ? s.cyan : s.white);
            /* The next whole second: at 12345678 ms the lamp switches again at 12346000. */
            nextBeat = (wall / 1000 + 1) * 1000;
        }
        if (wall / 1000 != shownSecond) {
            shownSecond = wall / 1000;
            drawClock(&s, wall);
        }
        const long long mono = nowMs(CLOCK_MONOTONIC);
        if (whiteAt >= 0 && mono >= whiteAt) {
            fill(&s, executeLamp, s.white);
            whiteAt = -1;
        }
        XFlush(s.display);

        /* Sleeps until whichever comes first, the next second or the end of the green lamp: with
           640 ms to the beat and 100 ms to go for the lamp, the poll waits 100 ms. A moment
           already past gives 0, since a negative timeout would wait without end. */
        long long timeout = nextBeat - nowMs(CLOCK_REALTIME);
        if (whiteAt >= 0 && whiteAt - mono < timeout)
            timeout = whiteAt - mono;
        struct pollfd fds[2] = {{connection, POLLIN, 0}, {line, POLLIN, 0}};
        /* An interrupted poll goes on with both revents still 0, so the pass ends without touching
           the line. */
        if (poll(fds, 2, timeout < 0 ? 0 : (int)timeout) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & (POLLHUP | POLLERR))
            break;
        if (fds[1].revents & POLLIN) {
            char bytes[256];
            const ssize_t got = read(line, bytes, sizeof bytes);
            /* A failed read returns -1 and skips the loop. Several commands read at once are
               carried out in order. */
            for (ssize_t i = 0; i < got; ++i) {
                /* The show's pictures: 0.jpg to 9.jpg and A.jpg to D.jpg. */
                if ((bytes[i] < '0' || bytes[i] > '9') && (bytes[i] < 'A' || bytes[i] > 'D'))
                    continue;
                char path[8] = {bytes[i], '.', 'j', 'p', 'g', 0};
                showPicture(&s, jpeg, path);
                fill(&s, executeLamp, s.green);
                /* Counted from after the drawing, and started afresh by each command. The
                   monotonic clock keeps the 100 ms right when the wall clock is set. */
                whiteAt = nowMs(CLOCK_MONOTONIC) + 100;
            }
            XFlush(s.display);
        }
    }
end:
    tjDestroy(jpeg);
    /* Frees the pixel buffer along with the image. The window and the GC go when the display is
       closed. */
    XDestroyImage(s.picture);
    XCloseDisplay(s.display);
    close(line);
    return 0;
}
