/* Preloaded into the program under `talven-board run`, after umockdev's
 * library. glibc's tcsetattr, tcgetattr, tcdrain, tcsendbreak and tcflush
 * make the ioctl system call inline, so umockdev never forwards them and
 * the runner's handler of /dev/ttyUSB0 never sees a rate, a frame, a drain
 * or a break set that way. Here they are made through ioctl() itself, which
 * umockdev's library forwards for its devices and passes to the kernel for
 * any other descriptor: on those they behave as glibc's do. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

/* Answered by the runner's handler of /dev/ttyUSB0 (line_ioctls.cpp). */
#define TALVEN_LINE_PING 0x54F7
#define TALVEN_LINE_PONG 0x5441

/* The testbed's line: a link to a pseudo-terminal's slave. 0: none. */
static dev_t LineDevice(void)
{
    static dev_t device;
    if (device == 0) {
        const char* dir = getenv("UMOCKDEV_DIR");
        char path[PATH_MAX];
        struct stat st;
        if (dir != NULL && snprintf(path, sizeof path, "%s/dev/ttyUSB0", dir) < (int)sizeof path
            && stat(path, &st) == 0 && S_ISCHR(st.st_mode))
            device = st.st_rdev;
    }
    return device;
}

/* The descriptor to make a request of `fd` on. umockdev forwards only the
 * descriptors it opened itself; a copy (stty works on its standard input
 * after dup2) reaches the kernel directly. For such a copy of the line the
 * request goes through a descriptor of our own on the same line: the
 * settings, the drain and the breaks belong to the line, not to one
 * descriptor. */
static int LineFd(int fd)
{
    static int own = -1;
    struct stat st;
    const dev_t line = LineDevice();
    if (line == 0 || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != line)
        return fd;
    if (ioctl(fd, TALVEN_LINE_PING, 0) == TALVEN_LINE_PONG)
        return fd;
    if (own < 0 || fstat(own, &st) != 0 || st.st_rdev != line) {
        const int opened = open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (opened < 0)
            return fd;
        own = opened;
    }
    return own;
}

/* The kernel's struct termios (asm/termbits.h, which clashes with glibc's). */
#define KERNEL_NCCS 19
struct kernel_termios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[KERNEL_NCCS];
};

#ifndef IBAUD0
#define IBAUD0 020000000000
#endif

int tcgetattr(int fd, struct termios* t)
{
    fd = LineFd(fd);
    struct kernel_termios k;
    const int r = ioctl(fd, TCGETS, &k);
    if (r != 0)
        return r;
    t->c_iflag = k.c_iflag;
    t->c_oflag = k.c_oflag;
    t->c_cflag = k.c_cflag;
    t->c_lflag = k.c_lflag;
    t->c_line = k.c_line;
    t->c_ispeed = k.c_cflag & (CBAUD | CBAUDEX);
    t->c_ospeed = k.c_cflag & (CBAUD | CBAUDEX);
    memset(t->c_cc, 0, sizeof t->c_cc);
    memcpy(t->c_cc, k.c_cc, KERNEL_NCCS);
    return 0;
}

int tcsetattr(int fd, int actions, const struct termios* t)
{
    fd = LineFd(fd);
    unsigned long request;
    switch (actions) {
    case TCSANOW: request = TCSETS; break;
    case TCSADRAIN: request = TCSETSW; break;
    case TCSAFLUSH: request = TCSETSF; break;
    default: errno = EINVAL; return -1;
    }
    struct kernel_termios k;
    memset(&k, 0, sizeof k);
    k.c_iflag = t->c_iflag & ~IBAUD0;
    k.c_oflag = t->c_oflag;
    k.c_cflag = t->c_cflag;
    k.c_lflag = t->c_lflag;
    k.c_line = t->c_line;
    memcpy(k.c_cc, t->c_cc, KERNEL_NCCS);
    int r = ioctl(fd, request, &k);
    if (r == 0 && request == TCSETS) {
        /* As glibc: a frame the device did not take (a pseudo-terminal
         * drops parity and character size) is an error. */
        const int saved = errno;
        if (ioctl(fd, TCGETS, &k) != 0) {
            errno = saved;
        } else if ((t->c_cflag & (PARENB | CREAD)) != (k.c_cflag & (PARENB | CREAD))
                   || ((t->c_cflag & CSIZE) != 0 && (t->c_cflag & CSIZE) != (k.c_cflag & CSIZE))) {
            errno = EINVAL;
            r = -1;
        }
    }
    return r;
}

int tcdrain(int fd) { return ioctl(LineFd(fd), TCSBRK, 1); }

int tcsendbreak(int fd, int duration)
{
    fd = LineFd(fd);
    /* As glibc on Linux: 0 is the driver's own break (a quarter second),
     * else tenths of a second, rounded up. */
    if (duration <= 0)
        return ioctl(fd, TCSBRK, 0);
    return ioctl(fd, TCSBRKP, (duration + 99) / 100);
}

int tcflush(int fd, int queue) { return ioctl(LineFd(fd), TCFLSH, queue); }
