// What the InfluxDB sink reads without talking to InfluxDB: its write URL (the credentials it
// must not hold, the precision it names, how messages show it) and InfluxDB's answer to a POST,
// taken as its own clients (Telegraf, the client libraries) take it.
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "sinks/influx/influx.h"

namespace tx {

namespace {

// The value of the query parameter `key` of `url`, and whether it is there.
bool query_value(std::string_view url, std::string_view key, std::string_view &value) {
    size_t q = url.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        size_t eq = param.find('=');
        if (param.substr(0, eq) == key) {
            value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
            return true;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

constexpr std::array<std::string_view, 4> secret_keys = {"u", "p", "token", "password"};

// Where the user information of `url` is ("user:password" before '@'), npos if none.
std::pair<size_t, size_t> userinfo_of(std::string_view url) {
    size_t scheme = url.find("://");
    size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", from);
    if (end == std::string_view::npos) end = url.size();
    size_t at = url.substr(from, end - from).rfind('@');
    if (at == std::string_view::npos) return {std::string_view::npos, 0};
    return {from, at};
}

}  // namespace

std::string influx_shown_url(std::string_view url) {
    std::string out;
    auto [from, len] = userinfo_of(url);
    if (from != std::string_view::npos) {
        out = std::string(url.substr(0, from)) + "***";
        url.remove_prefix(from + len);
    }
    size_t q = url.find('?');
    out += url.substr(0, q == std::string_view::npos ? url.size() : q + 1);
    if (q == std::string_view::npos) return out;
    std::string_view query = url.substr(q + 1);
    std::string_view fragment;
    if (size_t hash = query.find('#'); hash != std::string_view::npos) {
        fragment = query.substr(hash);
        query = query.substr(0, hash);
    }
    for (bool first = true; first || !query.empty(); first = false) {
        size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        size_t eq = param.find('=');
        std::string_view key = param.substr(0, eq);
        bool secret = std::find(secret_keys.begin(), secret_keys.end(), key) != secret_keys.end();
        if (!first) out += '&';
        out +=
            secret && eq != std::string_view::npos ? std::string(key) + "=***" : std::string(param);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
        if (query.empty()) out += '&';
    }
    return out + std::string(fragment);
}

std::string influx_url_problem(std::string_view url, influx_precision &p) {
    std::string shown = influx_shown_url(url);
    if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://")
        return "--influx-url " + shown + ": not an http:// or https:// URL";
    std::string_view v;
    bool in_query = false;
    for (auto key : secret_keys) in_query = in_query || query_value(url, key, v);
    if (userinfo_of(url).first != std::string_view::npos || in_query)
        return "--influx-url " + shown +
               ": credentials do not belong in the URL, which every process list shows; use "
               "--influx-user with --influx-password-file, or --influx-token-file (see "
               "templog-export(1))";
    p = influx_precision::ns;
    if (!query_value(url, "precision", v)) return "";
    // InfluxDB 2's /api/v2/write names the units ns, us, ms, s; 1.x's /write n, u, ms, s
    // (and reads an unknown name, "us" among them, as nanoseconds: a time 1000 times off).
    bool v2 = url.find("/api/v2/") != std::string_view::npos;
    if (v == "s")
        p = influx_precision::s;
    else if (v == "ms")
        p = influx_precision::ms;
    else if (v == (v2 ? "us" : "u"))
        p = influx_precision::us;
    else if (v == (v2 ? "ns" : "n") || (!v2 && v == "ns"))
        p = influx_precision::ns;
    else
        return "--influx-url " + shown + ": precision=" + std::string(v) + " is not one of " +
               (v2 ? "s, ms, us, ns" : "s, ms, u, n") + " (the log's times are whole seconds)";
    return "";
}

influx_answer influx_classify(long status, std::string_view body) {
    influx_answer a;
    if (status >= 200 && status < 300) {
        a.what = influx_answer::kind::stored;
        return a;
    }
    if (status == 413) {
        a.what = influx_answer::kind::split;
        return a;
    }
    if (status != 400 && status != 422) return a;
    // InfluxDB's own error: 1.x writes {"error":"..."}, 2.x {"code":"...","message":"..."}.
    // Any other body (a proxy's page) says nothing of the points.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return a;
    for (const char *key : {"error", "message"})
        if (auto it = j.find(key); it != j.end() && it->is_string()) {
            a.reason = it->get<std::string>();
            break;
        }
    if (a.reason.empty()) return a;
    std::string_view r(a.reason);
    // A partial write: InfluxDB stored the points it did not name or count.
    a.rest_stored = r.find("partial write") != std::string_view::npos;
    // Every line it could not parse, quoted whole: "unable to parse 'LINE': why".
    constexpr std::string_view unable = "unable to parse '";
    for (size_t at = r.find(unable); at != std::string_view::npos; at = r.find(unable, at)) {
        at += unable.size();
        size_t end = r.find("': ", at);
        if (end == std::string_view::npos) break;
        a.named.emplace_back(r.substr(at, end - at));
        at = end;
    }
    if (size_t at = r.rfind("dropped="); at != std::string_view::npos)
        std::from_chars(r.data() + at + 8, r.data() + r.size(), a.dropped);
    bool dropped_said = r.find("dropped=") != std::string_view::npos;
    // An error that is not about the points ("Please provide either orgID or org", "database
    // is required"): the setup's trouble, which no dropped point would mend.
    constexpr std::array<std::string_view, 3> about_points = {
        "unable to parse", "beyond retention policy", "field type conflict"};
    bool points = a.rest_stored || dropped_said || !a.named.empty() ||
                  std::any_of(about_points.begin(), about_points.end(), [&](std::string_view w) {
                      return r.find(w) != std::string_view::npos;
                  });
    if (!points) return a;
    a.what = influx_answer::kind::refused;
    if (r.find("beyond retention policy") != std::string_view::npos)
        a.why = influx_drop::retention;
    else if (a.rest_stored)
        a.why = influx_drop::partial;
    else if (r.find("unable to parse") != std::string_view::npos)
        a.why = influx_drop::unparsable;
    return a;
}

}  // namespace tx
