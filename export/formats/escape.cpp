// Every form in which the exporter writes a name or a text that came from outside (a device's
// name, a file's path, a sensor's name): one function per form, each saying which bytes it
// keeps and how it writes the others, so that a rule of escaping is never written twice.
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "export.h"

namespace tx {

namespace {

// The length of the UTF-8 sequence at the start of `s` when it is a valid one (shortest form,
// no surrogate, at most U+10FFFF), 0 otherwise (a stray continuation byte, cut off); `cp` is
// its code point.
size_t utf8_length(std::string_view s, uint32_t &cp) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (n == 0 || c > 0xf4 || s.size() < n) return 0;
    cp = c & (0x3f >> (n - 1));
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3f);
    }
    constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

size_t utf8_length(std::string_view s) {
    uint32_t cp = 0;
    return utf8_length(s, cp);
}

// C0 controls and DEL.
constexpr bool ascii_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// What an id may hold: letters, digits, '_' and '-'.
constexpr bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

void append_hex(std::string &out, const char *form, unsigned char c) {
    char esc[8];
    snprintf(esc, sizeof esc, form, c);
    out += esc;
}

}  // namespace

std::string valid_utf8(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size();) {
        size_t n = utf8_length(v.substr(i));
        if (n > 0) {
            out.append(v.substr(i, n));
            i += n;
        } else {
            append_hex(out, "\\x%02x", static_cast<unsigned char>(v[i]));
            ++i;
        }
    }
    return out;
}

std::string shown(const std::string &path) {
    std::string out;
    for (char c : valid_utf8(path)) {
        auto b = static_cast<unsigned char>(c);
        if (ascii_control(b))
            append_hex(out, "\\x%02x", b);
        else
            out += c;
    }
    return out;
}

std::string api_name(std::string_view raw) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x' && hex(raw[i + 2]) &&
            hex(raw[i + 3]))
            out += "\\x5c";
        else
            out += raw[i];
    }
    return valid_utf8(out);
}

std::string percent_escaped(std::string_view v, percent_keep keep) {
    std::string out;
    for (size_t i = 0; i < v.size();) {
        auto c = static_cast<unsigned char>(v[i]);
        size_t n = 0;
        if (keep == percent_keep::utf8_text)
            n = ascii_control(c) || c == '%' ? 0 : utf8_length(v.substr(i));
        else
            n = c > 0x20 && c < 0x7f && c != '%' ? 1 : 0;
        if (n > 0) {
            out.append(v.substr(i, n));
            i += n;
        } else {
            append_hex(out, "%%%02X", c);
            ++i;
        }
    }
    return out;
}

bool percent_decoded(std::string_view text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned v = 0;
        if (i + 2 >= text.size()) return false;
        auto r = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
        if (r.ec != std::errc() || r.ptr != text.data() + i + 3) return false;
        out += static_cast<char>(v);
        i += 2;
    }
    return true;
}

std::string prom_label_value(std::string_view v) {
    std::string out;
    for (char c : valid_utf8(v)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string influx_tag(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size();) {
        auto c = static_cast<unsigned char>(v[i]);
        size_t n = utf8_length(v.substr(i));
        if (n == 0 || ascii_control(c) || (c == '\\' && i + 1 == v.size())) {
            out += '_';
            i += n == 0 ? 1 : n;
            continue;
        }
        if (c == ',' || c == '=' || c == ' ') out += '\\';
        out.append(v.substr(i, n));
        i += n;
    }
    return out;
}

std::string name_hash(std::string_view v) {
    uint32_t h = 2166136261u;
    for (unsigned char c : v) h = (h ^ c) * 16777619u;
    char out[9];
    snprintf(out, sizeof out, "%08x", h);
    return out;
}

std::string id_chars(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) out += id_char(c) ? c : '_';
    return out;
}

std::string id_part(std::string_view v) {
    std::string out = id_chars(v);
    return out == v ? out : out + "_" + name_hash(v);
}

std::string topic_part(std::string_view v) {
    std::string out;
    std::string_view rest = v;
    while (!rest.empty()) {
        uint32_t cp = 0;
        size_t n = utf8_length(rest, cp);
        bool ok = n > 0 && cp >= 0x20 && !(cp >= 0x7f && cp <= 0x9f) && cp != '+' && cp != '#' &&
                  cp != '/';
        if (ok)
            out.append(rest.substr(0, n));
        else
            out += '_';
        rest.remove_prefix(n > 0 ? n : 1);
    }
    return out == v ? out : out + "-" + name_hash(v);
}

}  // namespace tx
