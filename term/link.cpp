// The command link: one-letter commands out, replies in, framed by half a second of silence.
#include "term.h"

char buf[reply_capacity + 1];

size_t read_string() {
    // Replies carry no length and no end marker: a reply is what arrives until the line has
    // been quiet for reply_silence_s. read_tty waits at most 50 ms, which is the granularity.
    double last_chunk = mono_time();
    char *pos = buf;
    size_t room = reply_capacity, length = 0;
    bool lost = false;
    do {
        size_t n = read_tty(pos, room);
        if (n > 0) {
            pos += n;
            length += n;
            room -= n;
            last_chunk = mono_time();
        } else if (tty_lost()) {
            lost = true;
        }
    } while (mono_time() - last_chunk < reply_silence_s);
    // A reply cut off by a hang-up (an unplugged adapter) may end inside a number: it counts as
    // no reply, so that no damaged reading reaches the log.
    if (lost) length = 0;
    // With the buffer full, bytes beyond it stay in the port and begin the next reply.
    buf[length] = '\0';
    TRACE("GOT string: %s, len: %zd\n", terminal_safe(buf), length);
    return length;
}

int send_command(const char *command, int check_answer) {
    TRACE("Send %s", command);
    if (write_tty(command, 2)) {
        TRACE("Bad write");
        return 0;
    }
    if (!check_answer) return 1;
    size_t n = read_string();
    if (n == 2 && buf[0] == command[0]) return 1;
    TRACE("Bad answer");
    return 0;
}

namespace {

bool is_scanf_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A "%d" field at the start of `in`: white space, a sign, decimal digits. False when there is
// no digit or the number does not fit 32 bits.
bool scan_int32(std::string_view in, int32_t *number) {
    size_t i = 0;
    while (i < in.size() && is_scanf_space(in[i])) ++i;
    bool negative = false;
    if (i < in.size() && (in[i] == '+' || in[i] == '-')) negative = in[i++] == '-';
    int64_t value = 0;
    size_t digits = 0;
    for (; i < in.size() && in[i] >= '0' && in[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (in[i] - '0');
        if (value > int64_t{INT32_MAX} + 1) return false;
    }
    if (digits == 0) return false;
    if (negative) value = -value;
    if (value > INT32_MAX) return false;
    *number = static_cast<int32_t>(value);
    return true;
}

}  // namespace

int scan_fields(std::string_view line, std::string_view format, char *chars, int32_t *number) {
    int count = 0;
    size_t pos = 0;
    for (size_t f = 0; f < format.size(); ++f) {
        bool conversion = format[f] == '%' && f + 1 < format.size();
        // Input that ends before a field or literal: sscanf's input failure.
        if (pos >= line.size()) return count == 0 ? -1 : count;
        if (!conversion) {
            if (line[pos] != format[f]) return count;
            ++pos;
            continue;
        }
        char kind = format[++f];
        if (kind == 'c') {
            *chars++ = line[pos++];
            ++count;
        } else {  // 'd', the last field of every format here
            size_t rest = pos;
            while (rest < line.size() && is_scanf_space(line[rest])) ++rest;
            if (rest >= line.size()) return count == 0 ? -1 : count;
            if (!scan_int32(line.substr(pos), number)) return count;
            return count + 1;
        }
    }
    return count;
}
