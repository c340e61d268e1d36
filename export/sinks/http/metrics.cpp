// The HTTP sink's /metrics: the devices' families, the exporter's own counts, every sink's
// failures and families as the exporter reports them, the server's own, the door's and the
// process's; gzip when the client takes it, as node_exporter and Prometheus do.
#include <cstdio>

#include "server.h"

namespace tx {

namespace {

// Seconds to the microsecond.
std::string microseconds(double s) {
    // Room for 24 characters before the point; snprintf cuts a longer number instead of
    // overrunning the buffer. 0.0123456 comes out as "0.012346".
    char buf[32];
    snprintf(buf, sizeof buf, "%.6f", s);
    return buf;
}

// Whether an Accept-Encoding value takes gzip: "gzip" (or "*") among its codings, without
// ";q=0".
bool accepts_gzip(std::string_view value) {
    // Each pass takes one item off the front: "gzip;q=0.5, br" gives "gzip;q=0.5" and leaves "
    // br". Without a comma the item is all that is left and the value becomes empty, which ends
    // the loop.
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? "" : value.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view coding = item.substr(0, semi), params;
        if (semi != std::string_view::npos) params = item.substr(semi + 1);
        auto trim = [](std::string_view v) {
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            return v;
        };
        coding = trim(coding);
        params = trim(params);
        // Codings compare without regard to case, so "GZIP" matches too; the copy is needed
        // because the view cannot be changed.
        std::string lower(coding);
        for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (lower != "gzip" && lower != "*") continue;
        // q=0, q=0.0, q=0.000: not acceptable.
        bool refused = params.size() >= 3 && (params[0] == 'q' || params[0] == 'Q') &&
                       params[1] == '=' &&
                       params.substr(2).find_first_not_of("0.") == std::string_view::npos;
        // At least one character must follow "q=", and all of them must be zeros or points:
        // "q=0.000" refuses, while "q=0.5" is let through by its 5. Without parameters the coding
        // is accepted.
        if (!refused) return true;
    }
    return false;
}

}  // namespace

MHD_Result http_server::serve_metrics(MHD_Connection *c) {
    std::vector<const device_state *> ds;
    ds.reserve(devices->size());
    // Pointers to the map's own entries, not copies: they are good only while the map keeps those
    // entries, here within this call.
    for (const auto &[name, d] : *devices) ds.push_back(&d);
    std::string out = devices_text(ds);
    // Asked once, so that the failure counts and the sinks' own families below come from the same
    // reports. With no callback set there are none.
    std::vector<sink_report> reports = sink_reports ? sink_reports() : std::vector<sink_report>{};
    prom_write(out,
               {"templog_export_lines_read_total", prom_type::counter,
                "Lines read from the followed logs."},
               {{"", std::to_string(counters->lines_read)}});
    prom_write(out,
               {"templog_export_lines_skipped_total", prom_type::counter,
                "Lines read that were neither data lines nor the end notice."},
               {{"", std::to_string(counters->lines_skipped)}});
    // All sinks' samples go into one family, since the Prometheus text format wants a family's
    // lines together under a single header.
    std::vector<prom_sample> failures;
    for (const auto &s : reports)
        failures.push_back({prom_labels({{"sink", s.name}}), std::to_string(s.failures)});
    prom_write(out,
               {"templog_export_sink_failures_total", prom_type::counter,
                "Hand-overs to a sink that failed: textfile, a file not written; mqtt, a publish "
                "or a connection that failed; influx-url, a batch InfluxDB refused or did not "
                "take; http, a live client let go for taking nothing."},
               failures);
    for (const auto &s : reports) out += s.metrics;
    // The counts are raised in queue(), after this text is built, so a scrape shows itself only in
    // the next one.
    std::vector<prom_sample> answered;
    for (const auto &[code, n] : requests)
        answered.push_back({prom_labels({{"code", std::to_string(code)}}), std::to_string(n)});
    prom_write(out,
               {"templog_export_http_requests_total", prom_type::counter,
                "HTTP requests answered, by status code."},
               answered);
    // A client dropped but not yet released by libmicrohttpd still counts here, unlike in the
    // limit that serve_events applies.
    prom_write(out,
               {"templog_export_live_clients", prom_type::gauge, "Clients connected to /events."},
               {{"", std::to_string(clients.size())}});
    prom_write(out,
               {"templog_export_loop_longest_pass_seconds", prom_type::gauge,
                "The longest time one pass of the event loop took over what came, its wait left "
                "out: how long a slow handler held the others."},
               {{"", microseconds(counters->longest_pass_s)}});
    out += door_metrics_text(conf.web);
    out += self_metrics_text(conf.version);
    const char *type = "text/plain; version=0.0.4; charset=utf-8";
    // Compressed when the client takes gzip, as node_exporter and Prometheus do.
    const char *enc =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    std::string packed = enc && accepts_gzip(enc) ? gzip_text(out) : "";
    // Empty means either that gzip was not asked for or that compressing gave nothing; both fall
    // back to the plain text.
    if (packed.empty()) return reply(c, MHD_HTTP_OK, out, type);
    MHD_Response *r =
        MHD_create_response_from_buffer(packed.size(), packed.data(), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    add_headers(r, type, "no-store");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    // queue() gives up this reference to the response, so every header has to be added before it.
    return queue(c, MHD_HTTP_OK, r);
}

}  // namespace tx
