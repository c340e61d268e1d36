// The serial port: speed lookup, exclusive raw open, bounded read, all-or-nothing write, and
// putting the device's own settings back at exit.
#include "usefull_macros.h"

#include <array>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct speed_row {
    uint32_t baud;
    uint32_t code;
};

// Searched in this order; the end row {0, 0} is no rate, it only ends the search.
constexpr std::array<speed_row, 31> speed_table{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}, {0, 0},
}};

// What the exit path reads, possibly from a signal handler.
volatile sig_atomic_t tty_fd = -1;
volatile sig_atomic_t tty_saved_valid = 0;  // tty_saved was read from the device
volatile sig_atomic_t tty_made_exclusive = 0;  // TIOCEXCL set by us on a port that had it off
struct termio tty_saved;    // the device's settings as found at the open
struct termio tty_applied;  // what tty_init put on the port
// The legacy termio record carries only the low 16 bits of each flag word; the kernel keeps
// the bits above them as the device has them, and among those of c_cflag are hardware flow
// control (CRTSCTS), mark/space parity (CMSPAR) and a separate input speed (CIBAUD). The run
// clears them through the full termios record; those found set at the open are put back at
// the end.
constexpr tcflag_t cflag_high_bits = ~tcflag_t{0xffff};
volatile sig_atomic_t tty_saved_high = 0;  // c_cflag & cflag_high_bits at the open, as int
bool line_lost = false;     // the last read_tty found end of file or a read error

// Closes the port after a refused open: no setting has been changed.
[[noreturn]] void refuse_port() {
    int d = tty_fd;
    tty_fd = -1;
    close(d);
    signals(2);
}

}  // namespace

uint32_t conv_spd(int baud) {
    for (const speed_row &row : speed_table) {
        if (row.baud == 0) break;
        if (static_cast<int64_t>(row.baud) == baud) return row.code;
    }
    ERRX(9, "Wrong speed value: %d!", baud);
}

void tty_init(const char *comdev, uint32_t speed_code) {
    bool opening = tty_fd == -1;
    if (opening) {
        if (!comdev) ERRX(11, "comdev == NULL");
        TRACE("Open port...");
        // Non-blocking, so that neither a read after select nor a write can hang; no
        // controlling terminal, so that a hang-up of the line cannot signal the logger.
        int d;
        do {
            d = open(comdev, O_RDWR | O_NOCTTY | O_NONBLOCK);
        } while (d < 0 && errno == EINTR);
        if (d < 0) ERR(2, "Can't open port %s", comdev);
        tty_saved_valid = 0;
        tty_made_exclusive = 0;
        tty_fd = d;
        TRACE("OK\nGet current settings...");
        if (ioctl(tty_fd, TCGETA, &tty_saved) < 0) {
            WARN("Can't get settings");
            refuse_port();
        }
        struct termios full;
        tty_saved_high = ioctl(tty_fd, TCGETS, &full) == 0
                             ? static_cast<sig_atomic_t>(full.c_cflag & cflag_high_bits)
                             : 0;
        // Only settings actually read are ever put back: a signal before this point closes
        // the port without touching it.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        tty_saved_valid = 1;
        TRACE("Make exclusive");
        // TIOCEXCL stops later opens; serial tools that opened first and take an advisory lock
        // instead (terminal programs, serial libraries) are seen only through flock. The lock
        // comes first, so that a refused start never sets the exclusive mode.
        int was_exclusive = 0;
        if (ioctl(tty_fd, TIOCGEXCL, &was_exclusive) != 0) was_exclusive = 0;
        bool locked = flock(tty_fd, LOCK_EX | LOCK_NB) == 0;
        if (locked) tty_made_exclusive = !was_exclusive;  // before: a signal may come any time
        if (!locked || ioctl(tty_fd, TIOCEXCL) != 0) {
            WARN("Can't do exclusive open");
            refuse_port();
        }
    }
    tty_applied = tty_saved;  // c_iflag, c_line and the other control characters are kept
    tty_applied.c_oflag = 0;  // no output processing: "\n" goes out as one byte
    // Speed, 8 data bits, receiver on, modem lines ignored; nothing of the saved low word
    // survives, so parity, two stop bits and hang-up on close are off. The high bits follow
    // below.
    tty_applied.c_cflag = static_cast<unsigned short>(speed_code | CS8 | CREAD | CLOCAL);
    tty_applied.c_lflag = 0;      // raw: no line editing, no echo, no signal characters
    tty_applied.c_cc[VTIME] = 5;  // 0.5 s inter-byte timeout; unused, reads never block
    tty_applied.c_cc[VMIN] = 0;
    if (ioctl(tty_fd, TCSETA, &tty_applied) < 0) {
        // The port is still open: signals puts the saved settings back. Status 2 as for every
        // other port failure (this is a failure, not a success).
        ERR(2, "Can't set settings");
    }
    // Hardware flow control left on by an earlier program would hold every byte back on an
    // adapter whose CTS is not wired; mark/space parity and a separate input speed do not
    // belong to a raw 8-bit line either. Only when one of them is set: the port is left alone
    // otherwise.
    if (tty_saved_high != 0) {
        struct termios full;
        if (ioctl(tty_fd, TCGETS, &full) < 0) ERR(2, "Can't set settings");
        full.c_cflag &= ~cflag_high_bits;
        if (ioctl(tty_fd, TCSETS, &full) < 0) ERR(2, "Can't set settings");
    }
    if (opening) {
        // A reply still waiting in the port's input from before (an earlier run cut short)
        // would be read as the answer to the handshake: what came before the open is dropped.
        tcflush(tty_fd, TCIFLUSH);
    }
    TRACE("OK");
}

size_t read_tty(char *buffer, size_t size) {
    line_lost = false;
    if (tty_fd < 0) return 0;
    double deadline = mono_time() + read_wait_s;
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(tty_fd, &rfds);
    struct timeval tv = {0, 50000};
    int ready = select(tty_fd + 1, &rfds, nullptr, nullptr, &tv);
    if (ready == 0) return 0;
    // A failed wait leaves the set as it was, so the read is tried all the same; the port is
    // non-blocking and the read returns at once.
    if (FD_ISSET(tty_fd, &rfds)) {
        ssize_t n = read(tty_fd, buffer, size);
        if (n > 0) return static_cast<size_t>(n);
        // A full buffer (size 0) reads nothing without the line being at fault.
        if (size > 0 && (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)))
            line_lost = true;
    }
    // Readable but nothing read: a hang-up, end of file, an error or no room in the caller's
    // buffer. Wait out the 50 ms so that the caller's loop does not spin.
    sleep_until(deadline);
    return 0;
}

bool tty_lost() { return line_lost; }

int write_tty(const char *data, size_t length) {
    if (tty_fd < 0) return 1;
    ssize_t n = write(tty_fd, data, length);
    if (n >= 0 && static_cast<size_t>(n) == length) return 0;
    WARN("Write error!");
    return 1;
}

void restore_tty() {
    int d = tty_fd;
    if (d == -1) return;
    tty_fd = -1;
    if (tty_saved_valid) {
        ioctl(d, TCSETA, &tty_saved);
        // The high flag bits that the legacy record cannot carry (see tty_saved_high).
        struct termios full;
        if (tty_saved_high != 0 && ioctl(d, TCGETS, &full) == 0) {
            full.c_cflag = (full.c_cflag & ~cflag_high_bits) |
                           (static_cast<tcflag_t>(tty_saved_high) & cflag_high_bits);
            ioctl(d, TCSETS, &full);
        }
    }
    // The exclusive mode belongs to the line, not to the descriptor: it outlives the close
    // while anything else holds the line (a simulator's pseudo-terminal, another program).
    if (tty_made_exclusive) ioctl(d, TIOCNXCL);
    tty_made_exclusive = 0;
    close(d);
}
