// The InfluxDB sink: the line protocol POSTed to a write endpoint with libcurl, queued (bounded)
// while InfluxDB is away.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "export.h"

namespace tx {

namespace {

constexpr size_t max_queued_lines = 100000;
constexpr size_t lines_per_post = 5000;
constexpr double max_influx_backoff_s = 60;

std::string influx_url;
CURL *curl = nullptr;
curl_slist *influx_headers = nullptr;
std::deque<std::string> queued;  // one line each, '\n' included
double influx_next_try = 0;
double influx_backoff_s = 1;
bool influx_failing = false;
uint64_t influx_dropped = 0;

size_t keep_body(char *p, size_t size, size_t n, void *obj) {
    auto *body = static_cast<std::string *>(obj);
    if (body->size() < 512) body->append(p, std::min(size * n, size_t(512)));
    return size * n;
}

// One POST of up to lines_per_post lines; true when InfluxDB took them or refused them for
// good (a malformed batch: sending it again would not help).
bool post_batch() {
    size_t n = std::min(queued.size(), lines_per_post);
    std::string body;
    for (size_t i = 0; i < n; ++i) body += queued[i];
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    bool sent = rc == CURLE_OK && status >= 200 && status < 300;
    bool refused_for_good = rc == CURLE_OK && (status == 400 || status == 413);
    if (sent || refused_for_good) {
        if (refused_for_good)
            fprintf(stderr, "templog-export: InfluxDB refused %zu lines (HTTP %ld): %s\n", n,
                    status, reply.c_str());
        queued.erase(queued.begin(), queued.begin() + static_cast<long>(n));
        if (influx_failing) fprintf(stderr, "templog-export: InfluxDB takes the lines again\n");
        influx_failing = false;
        influx_backoff_s = 1;
        return true;
    }
    if (!influx_failing) {
        if (rc != CURLE_OK)
            fprintf(stderr, "templog-export: cannot send to InfluxDB at %s: %s; retrying\n",
                    influx_url.c_str(), curl_easy_strerror(rc));
        else
            fprintf(stderr, "templog-export: InfluxDB at %s answered HTTP %ld: %s; retrying\n",
                    influx_url.c_str(), status, reply.c_str());
    }
    influx_failing = true;
    influx_next_try = monotonic_s() + influx_backoff_s;
    influx_backoff_s = std::min(influx_backoff_s * 2, max_influx_backoff_s);
    return false;
}

}  // namespace

bool influx_url_init(const std::string &url) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl = curl_easy_init();
    if (!curl) {
        fprintf(stderr, "templog-export: curl_easy_init failed\n");
        return false;
    }
    influx_url = url;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    influx_headers = curl_slist_append(nullptr, "Content-Type: text/plain");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, influx_headers);
    return true;
}

void influx_queue(const std::string &lines) {
    if (!curl) return;
    for (size_t start = 0; start < lines.size();) {
        size_t end = lines.find('\n', start);
        queued.push_back(lines.substr(start, end - start + 1));
        start = end + 1;
    }
    if (queued.size() > max_queued_lines) {
        size_t drop = queued.size() - max_queued_lines;
        queued.erase(queued.begin(), queued.begin() + static_cast<long>(drop));
        if (influx_dropped == 0)
            fprintf(stderr,
                    "templog-export: InfluxDB is away too long: dropping the oldest "
                    "queued lines (keeping %zu)\n",
                    max_queued_lines);
        influx_dropped += drop;
    }
}

void influx_send() {
    if (!curl) return;
    while (!queued.empty() && monotonic_s() >= influx_next_try)
        if (!post_batch()) break;
}

int influx_timeout_ms() {
    if (!curl || queued.empty()) return -1;
    return ms_until(influx_next_try);
}

void influx_shutdown() {
    if (!curl) return;
    influx_next_try = 0;
    influx_send();
    if (!queued.empty())
        fprintf(stderr, "templog-export: %zu lines not sent to InfluxDB\n", queued.size());
    curl_easy_cleanup(curl);
    curl = nullptr;
}

}  // namespace tx
