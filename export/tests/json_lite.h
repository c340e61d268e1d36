// A small JSON reader for the tests: enough to take a discovery config apart key by key and
// to tell whether a payload is valid JSON at all (strict: one value, nothing after it, strings
// of valid UTF-8 without raw control characters).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tj {

enum class type { null, boolean, number, string, array, object };

struct value {
    type t = type::null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<value> a;
    std::map<std::string, value> o;
    const value *get(const std::string &key) const {
        auto it = o.find(key);
        return it == o.end() ? nullptr : &it->second;
    }
};

struct reader {
    std::string_view in;
    size_t i = 0;
    bool ok = true;

    void blank() {
        while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\n' || in[i] == '\r'))
            ++i;
    }
    bool eat(char c) {
        blank();
        if (i < in.size() && in[i] == c) return ++i, true;
        return false;
    }
    bool fail() { return ok = false; }

    static void put_utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    bool string(std::string &out) {
        if (!eat('"')) return fail();
        while (i < in.size() && in[i] != '"') {
            auto c = static_cast<unsigned char>(in[i]);
            if (c < 0x20) return fail();
            if (c == '\\') {
                if (++i >= in.size()) return fail();
                char e = in[i++];
                const std::string_view simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
                size_t k = simple.find(e);
                if (k != std::string_view::npos) {
                    out += meant[k];
                } else if (e == 'u' && i + 4 <= in.size()) {
                    put_utf8(out, static_cast<unsigned>(
                                      std::stoul(std::string(in.substr(i, 4)), nullptr, 16)));
                    i += 4;
                } else {
                    return fail();
                }
                continue;
            }
            // A UTF-8 sequence: a lead byte and its continuation bytes.
            size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
            if (n == 0 || i + n > in.size()) return fail();
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(in[i + k]) & 0xc0) != 0x80) return fail();
            out.append(in.substr(i, n));
            i += n;
        }
        return eat('"') || fail();
    }

    bool parse(value &v) {
        blank();
        if (i >= in.size()) return fail();
        char c = in[i];
        if (c == '{') {
            ++i;
            v.t = type::object;
            if (eat('}')) return true;
            do {
                std::string key;
                value member;
                if (!string(key) || !eat(':') || !parse(member)) return fail();
                if (v.o.count(key)) return fail();  // a key twice
                v.o.emplace(key, std::move(member));
            } while (eat(','));
            return eat('}') || fail();
        }
        if (c == '[') {
            ++i;
            v.t = type::array;
            if (eat(']')) return true;
            do {
                value item;
                if (!parse(item)) return fail();
                v.a.push_back(std::move(item));
            } while (eat(','));
            return eat(']') || fail();
        }
        if (c == '"') {
            v.t = type::string;
            return string(v.s);
        }
        for (auto [word, t, b] :
             {std::tuple{"true", type::boolean, true}, std::tuple{"false", type::boolean, false},
              std::tuple{"null", type::null, false}}) {
            if (in.substr(i).rfind(word, 0) == 0) {
                i += std::string_view(word).size();
                v.t = t;
                v.b = b;
                return true;
            }
        }
        // A number as JSON writes it: no leading zeros, no '+', no bare '.'.
        size_t start = i;
        if (in[i] == '-') ++i;
        if (i < in.size() && in[i] == '0') {
            ++i;
        } else {
            if (i >= in.size() || in[i] < '1' || in[i] > '9') return fail();
            while (i < in.size() && in[i] >= '0' && in[i] <= '9') ++i;
        }
        if (i < in.size() && in[i] == '.') {
            if (++i >= in.size() || in[i] < '0' || in[i] > '9') return fail();
            while (i < in.size() && in[i] >= '0' && in[i] <= '9') ++i;
        }
        v.t = type::number;
        v.n = std::stod(std::string(in.substr(start, i - start)));
        return true;
    }
};

// The value of `text`, or nothing when it is not exactly one valid JSON value.
inline std::optional<value> parse(std::string_view text) {
    reader r{text};
    value v;
    if (!r.parse(v)) return std::nullopt;
    r.blank();
    if (r.i != text.size()) return std::nullopt;
    return v;
}

}  // namespace tj
