// The HTTP sink's routes: the URL only ever selects an entry of fixed tables (no file path is
// built from it, and a device name in it must be one of the devices followed), and every
// answer goes out with the same headers. The page's own files are built into the binary
// (web_files.cpp, made by the build from export/sinks/http/web/); --web-root serves the files
// of a folder in their place. Before any route, a request passes the door (door.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server.h"

namespace tx {

namespace {

constexpr const char *security_headers[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "default-src 'self'"},
    {"Referrer-Policy", "no-referrer"},
};

enum class source_kind { web_root, chartjs };
struct static_file {
    const char *url;
    source_kind kind;
    const char *name;  // built in, or in --web-root
    const char *type;
    const char *cache;
};
constexpr static_file static_files[] = {
    {"/", source_kind::web_root, "index.html", "text/html; charset=utf-8", "no-cache"},
    {"/static/app.js", source_kind::web_root, "app.js", "text/javascript; charset=utf-8",
     "no-cache"},
    // The modules that app.js imports.
    {"/static/page.js", source_kind::web_root, "page.js", "text/javascript; charset=utf-8",
     "no-cache"},
    {"/static/words.js", source_kind::web_root, "words.js", "text/javascript; charset=utf-8",
     "no-cache"},
    {"/static/plot.js", source_kind::web_root, "plot.js", "text/javascript; charset=utf-8",
     "no-cache"},
    {"/static/cards.js", source_kind::web_root, "cards.js", "text/javascript; charset=utf-8",
     "no-cache"},
    {"/static/api.js", source_kind::web_root, "api.js", "text/javascript; charset=utf-8",
     "no-cache"},
    {"/static/fleet.js", source_kind::web_root, "fleet.js", "text/javascript; charset=utf-8",
     "no-cache"},
    {"/static/style.css", source_kind::web_root, "style.css", "text/css; charset=utf-8",
     "no-cache"},
    {"/static/chart.js", source_kind::chartjs, "", "text/javascript; charset=utf-8",
     "max-age=86400"},
    // Browsers ask for /favicon.ico whatever the page says; an SVG serves both.
    {"/static/icon.svg", source_kind::web_root, "icon.svg", "image/svg+xml", "max-age=86400"},
    {"/favicon.ico", source_kind::web_root, "icon.svg", "image/svg+xml", "max-age=86400"},
};

// One daemon on one listening socket. After a reload an address has a new daemon, and the old

}  // namespace

void http_server::add_headers(MHD_Response *r, const char *type, const char *cache) const {
    // The web configuration's headers (http_server_config) replace those of the same name.
    for (const auto &h : security_headers)
        if (std::none_of(conf.web.headers.begin(), conf.web.headers.end(),
                         [&](const auto &given) { return given.first == h[0]; }))
            MHD_add_response_header(r, h[0], h[1]);
    for (const auto &[name, value] : conf.web.headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, cache);
}

MHD_Result http_server::queue(MHD_Connection *c, unsigned code, MHD_Response *r) {
    ++requests[code];
    if (connection_info *info = info_of(c)) info->deadline = 0;
    // A connection kept alive on a daemon that a reload replaced ends after this answer, so that
    // the client's next request meets the new settings (and the old daemon can go).
    if (on_retiring_daemon(c) && !MHD_get_response_header(r, MHD_HTTP_HEADER_CONNECTION))
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result res = MHD_queue_response(c, code, r);
    MHD_destroy_response(r);
    return res;
}

MHD_Result http_server::reply(MHD_Connection *c, unsigned code, const std::string &body,
                              const char *type, const char *cache) {
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    add_headers(r, type, cache);
    if (code == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, "Allow", "GET, HEAD");
    if (code == MHD_HTTP_SERVICE_UNAVAILABLE) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
        MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, "10");
    }
    return queue(c, code, r);
}

MHD_Result http_server::error(MHD_Connection *c, unsigned code, const std::string &text) {
    return reply(c, code, text + "\n", "text/plain; charset=utf-8");
}

namespace {

// The page's file built in, answered by `s`.
MHD_Result serve_builtin(http_server &s, MHD_Connection *c, const static_file &f) {
    std::string_view body = builtin_web_file(f.name);
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_PERSISTENT);
    if (!r) return MHD_NO;
    s.add_headers(r, f.type, f.cache);
    return s.queue(c, MHD_HTTP_OK, r);
}

MHD_Result serve_file(http_server &s, MHD_Connection *c, const static_file &f) {
    bool page = f.kind == source_kind::web_root;
    if (page && s.conf.web_root.empty()) return serve_builtin(s, c, f);
    std::string path = page ? s.conf.web_root + "/" + f.name : s.conf.chartjs;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // --web-root overrides the files it has; the others are those built in.
    if (fd < 0 && errno == ENOENT && page) return serve_builtin(s, c, f);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return s.error(c, MHD_HTTP_NOT_FOUND, "not installed");
    }
    // libmicrohttpd sends the file (sendfile where it can) and closes the descriptor.
    MHD_Response *r = MHD_create_response_from_fd(static_cast<size_t>(st.st_size), fd);
    if (!r) {
        close(fd);
        return MHD_NO;
    }
    s.add_headers(r, f.type, f.cache);
    return s.queue(c, MHD_HTTP_OK, r);
}

}  // namespace

MHD_Result http_server::on_request(void *cls, MHD_Connection *c, const char *url,
                                   const char *method, const char *, const char *,
                                   size_t *upload_size, void **req_cls) {
    const auto &s = *static_cast<const server *>(cls);
    return s.owner->route(s, c, url, method, upload_size, req_cls);
}

MHD_Result http_server::route(const server &s, MHD_Connection *c, const char *url,
                              const char *method, size_t *upload_size, void **req_cls) {
    const auto *info = static_cast<const connection_info *>(
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
    // Refusals go out at once, before any body is read, and close the connection (which is
    // what libmicrohttpd does with an answer queued that early).
    if (info && info->over_limit)
        return error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many connections");
    bool head = strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!head && strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return error(c, MHD_HTTP_METHOD_NOT_ALLOWED, "GET or HEAD only");
    // A GET is answered on the second call, once the request is complete, so that the
    // connection can stay open for the next request. A body sent with it is dropped unread.
    // A history request whose answer the worker wrote.
    if (history_job *job = job_of(*req_cls); job && job->done && !job->csv && !job->summary)
        return answer_job(c, *job);
    if (*req_cls != &request_seen) {
        *req_cls = &request_seen;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    // The request is whole: its deadline is met, however long the answer takes.
    if (connection_info *whole = info_of(c)) whole->deadline = 0;
    MHD_Result refused = MHD_NO;
    if (door_refuses(c, s, refused)) return refused;
    std::string_view u = url;
    for (const auto &f : static_files)
        if (u == f.url) return serve_file(*this, c, f);
    if (u == "/api/v1/devices") return serve_devices(c);
    if (u == "/api/v1/readings") return serve_readings(c, req_cls);
    if (u == "/api/v1/summary") return serve_summary(c, req_cls);
    if (u == "/events") return serve_events(c, head);
    if (u == "/metrics") return serve_metrics(c);
    return error(c, MHD_HTTP_NOT_FOUND, "not found");
}

}  // namespace tx
