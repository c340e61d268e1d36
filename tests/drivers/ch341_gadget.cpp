// ch341-gadget: a CH340/CH341 USB-serial chip for the driver guest. Through FunctionFS it is
// the chip's USB side, on one of the guest's dummy USB device controllers, so that the guest's
// own host side binds Linux's ch341 driver to it (/dev/ttyUSBn); its UART side is a
// pseudo-terminal, on which templog-sim --device answers as the controller would on the wire.
//
//     ch341-gadget FFS-DIR UART-LINK
//
// FFS-DIR is the mounted FunctionFS instance of the gadget's function; UART-LINK becomes a
// symbolic link to the pseudo-terminal's slave once the descriptors are written, so that the
// controller can be bound after it exists. The program runs until it is killed; an unbound
// controller (the cable pulled) leaves it waiting for the next bind.
//
// It keeps the chip's register table, which the driver writes and reads with vendor requests,
// and prints a line "chip baud=0xDDPP lcr=0xLL dtr=N rts=N" whenever the line settings change
// (divisor and prescaler registers, line control register, modem control): what the driver
// made of the termios it was given. SIGUSR1 drops the modem input lines (CTS, DSR, DCD) and
// SIGUSR2 raises them again, each change sent on the interrupt endpoint as the chip does.
//
// FunctionFS endpoint files cannot be polled: each direction of the data has its own thread,
// blocked in its read, and so has the interrupt endpoint; control requests are answered on the
// main thread.
#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The vendor requests of the chip (all to the device, bmRequestType 0x40 out and 0xC0 in).
constexpr uint8_t req_read_version = 0x5f;
constexpr uint8_t req_read_reg = 0x95;
constexpr uint8_t req_write_reg = 0x9a;
constexpr uint8_t req_serial_init = 0xa1;
constexpr uint8_t req_modem_ctrl = 0xa4;

// From 0x30 on, the driver writes the line control register; older chips had separate ones.
constexpr uint8_t chip_version = 0x31;

// Registers: the baud rate is prescaler and divisor, written as one 16-bit value.
constexpr uint8_t reg_prescaler = 0x12;
constexpr uint8_t reg_divisor = 0x13;
constexpr uint8_t reg_lcr = 0x18;
constexpr uint8_t reg_modem_in = 0x06;  // the input lines, active low

// Modem control (wValue of req_modem_ctrl is its complement) and the input lines.
constexpr uint16_t mcr_dtr = 1 << 5;
constexpr uint16_t mcr_rts = 1 << 6;
constexpr uint8_t line_cts = 0x01, line_dsr = 0x02, line_dcd = 0x08;
constexpr uint8_t lines_connected = line_cts | line_dsr | line_dcd;

constexpr size_t bulk_fs = 32, bulk_hs = 512, interrupt_size = 8;

struct interface_descs {
    usb_interface_descriptor intf;
    usb_endpoint_descriptor_no_audio bulk_in, bulk_out, interrupt_in;
} __attribute__((packed));

struct descriptors {
    usb_functionfs_descs_head_v2 head;
    uint32_t fs_count, hs_count;
    interface_descs fs, hs;
} __attribute__((packed));

std::mutex chip_mutex;  // the register table, the modem control bits and the printed state
std::array<uint8_t, 256> reg{};
uint16_t mcr = 0;
std::string shown;  // the settings line printed last

int ep0 = -1, ep_in = -1, ep_out = -1, ep_int = -1, uart = -1;

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "ch341-gadget: %s: %s\n", what, strerror(errno));
    exit(1);
}

usb_endpoint_descriptor_no_audio endpoint(uint8_t address, uint8_t type, uint16_t size,
                                          uint8_t interval) {
    return {.bLength = USB_DT_ENDPOINT_SIZE,
            .bDescriptorType = USB_DT_ENDPOINT,
            .bEndpointAddress = address,
            .bmAttributes = type,
            .wMaxPacketSize = htole16(size),
            .bInterval = interval};
}

// One interface of the vendor class with the chip's three endpoints, at one speed.
interface_descs interface_at(uint16_t bulk_size, uint8_t interval) {
    return {
        .intf = {.bLength = USB_DT_INTERFACE_SIZE,
                 .bDescriptorType = USB_DT_INTERFACE,
                 .bInterfaceNumber = 0,
                 .bAlternateSetting = 0,
                 .bNumEndpoints = 3,
                 .bInterfaceClass = USB_CLASS_VENDOR_SPEC,
                 .bInterfaceSubClass = 1,
                 .bInterfaceProtocol = 2,
                 .iInterface = 0},
        .bulk_in = endpoint(2 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, bulk_size, 0),
        .bulk_out = endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, bulk_size, 0),
        .interrupt_in = endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, interrupt_size, interval)};
}

// Writes the descriptors and (no) strings to ep0. All control requests to the device come to
// us (FUNCTIONFS_ALL_CTRL_RECIP): the driver's are all vendor requests to the device, which
// FunctionFS otherwise stalls, and probe fails.
void write_descriptors() {
    descriptors d{};
    d.head.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    d.head.length = htole32(sizeof d);
    d.head.flags =
        htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    d.fs_count = d.hs_count = htole32(4);  // the interface and its three endpoints
    d.fs = interface_at(bulk_fs, 1);       // 1 ms
    d.hs = interface_at(bulk_hs, 4);       // 2^(4-1) microframes: 1 ms
    if (write(ep0, &d, sizeof d) != static_cast<ssize_t>(sizeof d)) fail("descriptors");
    usb_functionfs_strings_head s{};
    s.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    s.length = htole32(sizeof s);
    if (write(ep0, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) fail("strings");
}

// Prints the line settings when they differ from those printed last. Called with chip_mutex.
void show_settings() {
    char line[96];
    snprintf(line, sizeof line, "chip baud=0x%02x%02x lcr=0x%02x dtr=%d rts=%d", reg[reg_divisor],
             reg[reg_prescaler], reg[reg_lcr], (mcr & mcr_dtr) != 0, (mcr & mcr_rts) != 0);
    if (shown != line) note("%s", line);
    shown = line;
}

// Carries out one request of the driver on the chip's state, with chip_mutex held: false for
// what the chip does not know. An IN request's two bytes go into `reply`.
bool serve(const usb_ctrlrequest &setup, std::array<uint8_t, 2> &reply) {
    uint16_t value = le16toh(setup.wValue), index = le16toh(setup.wIndex);
    bool in = setup.bRequestType & USB_DIR_IN;
    if ((setup.bRequestType & USB_TYPE_MASK) != USB_TYPE_VENDOR) return false;
    switch (setup.bRequest) {
        case req_read_version:
            reply = {chip_version, 0};
            return in;
        case req_read_reg:  // two registers at once, one in each byte of wValue
            reply = {reg[value & 0xff], reg[value >> 8]};
            return in;
        case req_write_reg:
            if (in) return false;
            reg[value & 0xff] = index & 0xff;
            reg[value >> 8] = index >> 8;
            return true;
        case req_modem_ctrl:
            if (in) return false;
            mcr = static_cast<uint16_t>(~value);
            return true;
        case req_serial_init:
            return !in;
        default:
            return false;
    }
}

// Answers one control request: the data stage of an IN request, the status stage of an OUT
// request (a read of ep0), or a stall for what the chip does not know (a read on an IN
// request, a write on an OUT one).
void answer(const usb_ctrlrequest &setup) {
    bool in = setup.bRequestType & USB_DIR_IN;
    std::array<uint8_t, 2> reply{};
    bool known;
    {
        std::lock_guard lock(chip_mutex);
        known = serve(setup, reply);
        if (known && !in) show_settings();
    }
    if (!known) {
        note("stall: request 0x%02x type 0x%02x value 0x%04x index 0x%04x", setup.bRequest,
             setup.bRequestType, le16toh(setup.wValue), le16toh(setup.wIndex));
        ssize_t r = in ? read(ep0, nullptr, 0) : write(ep0, nullptr, 0);
        (void)r;  // the stall is the answer; FunctionFS reports it as an error
        return;
    }
    // The driver asks for exactly two bytes and takes fewer as an error.
    uint16_t length = le16toh(setup.wLength);
    std::array<uint8_t, 64> data{};
    ssize_t r = in ? write(ep0, reply.data(), std::min<size_t>(length, reply.size()))
                   : read(ep0, data.data(), std::min<size_t>(length, data.size()));
    if (r < 0) note("control request 0x%02x: %s", setup.bRequest, strerror(errno));
}

void write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Waits 20 ms, so that an endpoint that fails at once cannot make its thread spin.
void pause_after_error() { usleep(20000); }

// Bytes from the host (bulk OUT) go out on the UART. While the controller is unbound, the read
// fails once and then waits inside FunctionFS for the endpoint to be enabled again.
void usb_to_uart() {
    std::array<char, bulk_hs> buf;
    for (;;) {
        ssize_t n = read(ep_out, buf.data(), buf.size());
        if (n < 0 && errno != EINTR) pause_after_error();
        if (n > 0) write_all(uart, buf.data(), static_cast<size_t>(n));
    }
}

// Bytes from the UART go to the host (bulk IN), as soon as the host reads them; what the host
// does not take when the cable is pulled is lost, as in the chip.
void uart_to_usb() {
    std::array<char, bulk_hs> buf;
    for (;;) {
        ssize_t n = read(uart, buf.data(), buf.size());
        if (n <= 0) {
            if (errno != EINTR) pause_after_error();
            continue;
        }
        if (write(ep_in, buf.data(), static_cast<size_t>(n)) < 0)
            note("bulk in: %s (%zd bytes dropped)", strerror(errno), n);
    }
}

// The modem input lines, changed on SIGUSR1 (dropped) and SIGUSR2 (raised): kept in the
// register the driver reads at open, and sent as an interrupt packet (byte 2: the lines, active
// low), which the host takes while the port is open.
void modem_lines() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        uint8_t lines = sig == SIGUSR1 ? 0 : lines_connected;
        std::array<uint8_t, 4> packet{};
        {
            std::lock_guard lock(chip_mutex);
            reg[reg_modem_in] = static_cast<uint8_t>(~lines);
            packet[2] = reg[reg_modem_in];
        }
        ssize_t n = write(ep_int, packet.data(), packet.size());
        if (n < 0)
            note("interrupt: %s", strerror(errno));
        else
            note("lines cts=%d dsr=%d dcd=%d sent", (lines & line_cts) != 0,
                 (lines & line_dsr) != 0, (lines & line_dcd) != 0);
    }
}

int open_endpoint(const std::string &dir, const char *name) {
    int fd = open((dir + "/" + name).c_str(), O_RDWR);
    if (fd < 0) fail(name);
    return fd;
}

// The UART side: a raw pseudo-terminal, whose slave stays open here too, so that reads of the
// master never meet a hang-up while no controller is on the line. Returns the slave's path.
std::string open_uart() {
    uart = posix_openpt(O_RDWR | O_NOCTTY);
    if (uart < 0 || grantpt(uart) < 0 || unlockpt(uart) < 0) fail("pseudo-terminal");
    std::string path = ptsname(uart);
    int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t;
    if (slave < 0 || tcgetattr(slave, &t) < 0) fail(path.c_str());
    cfmakeraw(&t);  // no echo, no translation of any byte
    if (tcsetattr(slave, TCSANOW, &t) < 0) fail(path.c_str());
    return path;
}

const char *event_name(int type) {
    switch (type) {
        case FUNCTIONFS_BIND:
            return "bind";
        case FUNCTIONFS_UNBIND:
            return "unbind";
        case FUNCTIONFS_ENABLE:
            return "enable";
        case FUNCTIONFS_DISABLE:
            return "disable";
        case FUNCTIONFS_SUSPEND:
            return "suspend";
        case FUNCTIONFS_RESUME:
            return "resume";
        default:
            return "event";
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: ch341-gadget FFS-DIR UART-LINK\n");
        return 2;
    }
    std::string dir = argv[1];
    const char *link = argv[2];

    // Descriptors first: the endpoint files exist only then, and the controller can be bound.
    ep0 = open_endpoint(dir, "ep0");
    write_descriptors();
    ep_in = open_endpoint(dir, "ep1");
    ep_out = open_endpoint(dir, "ep2");
    ep_int = open_endpoint(dir, "ep3");
    std::string uart_path = open_uart();
    reg[reg_modem_in] = static_cast<uint8_t>(~lines_connected);

    // The modem-line signals are taken by their thread alone.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(usb_to_uart).detach();
    std::thread(uart_to_usb).detach();
    std::thread(modem_lines).detach();

    unlink(link);
    if (symlink(uart_path.c_str(), link) < 0) fail(link);
    note("uart %s", uart_path.c_str());

    // Control requests and the controller's events, until killed.
    for (;;) {
        std::array<usb_functionfs_event, 4> events;
        ssize_t n = read(ep0, events.data(), sizeof events);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("ep0");
        }
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
            if (events[i].type == FUNCTIONFS_SETUP)
                answer(events[i].u.setup);
            else
                note("%s", event_name(events[i].type));
        }
    }
}
