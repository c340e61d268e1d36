// The HTTP sink's server: one libmicrohttpd daemon per listening address in its external epoll
// mode, driven by the exporter's loop (server.h); the connections' limits, the deadline of a
// request, the peer's hang-up, and SIGHUP's new daemons beside the old.
//
// What libmicrohttpd leaves to the loop that drives it, and this file does:
// - At its connection limit libmicrohttpd takes the listening socket out of its epoll set, and
//   puts it back only at the start of a pass that finds a connection gone. Connections are
//   closed at the end of a pass, and then nothing need wake the loop again (the listening
//   socket is not watched): a pass in which connections closed is followed by another at once.
// - It watches a connection's socket edge-triggered and takes a short read for "drained": a
//   request cut short and closed (data and FIN in one go) leaves the end unseen until the idle
//   time-out. And a suspended connection (a live client between events) is not watched at all.
//   So the sockets of connections waiting for their request, and of live clients, are polled
//   here for the peer's hang-up (POLLRDHUP), and such a connection is ended at once.
// - A request must be whole by a deadline (the idle time-out, counted from the connection's
//   start or the previous answer), so that a client sending a header line now and then cannot
//   hold a slot.
// - Connections from one address are limited (MHD_OPTION_PER_IP_CONNECTION_LIMIT).
// A connection is ended from here by shutting its socket down: libmicrohttpd sees the end at
// its next read and closes the connection itself, as it would for a peer that left.
// The exporter opens each listening socket itself, so that on SIGHUP a new daemon with the new
// settings takes it over while the old one serves its connections until they end.
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tx {

namespace {

// Bytes a connection may use for its request (line and headers) and for the reply's
// buffers: far more than any browser sends, little enough that a thousand connections
// fit in a few MB.
constexpr size_t connection_memory_bytes = 32 * 1024;
// Connections libmicrohttpd takes beyond our own limit: those get a 503 from us rather than
// being closed unanswered (which is what libmicrohttpd does at its limit).
constexpr unsigned spare_connections = 16;
// The live clients get a keep-alive comment this often.
constexpr double keepalive_s = 15;

// A listening socket of our own on `sa`, -1 (errno set) when it cannot be had.
int listen_socket(const sockaddr_storage &sa, bool v6) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), len) != 0 || listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool is_loopback(const sockaddr_storage &sa) {
    if (sa.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(&sa)->sin_addr.s_addr) >> 24) == 127;
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

}  // namespace

connection_info *info_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return i ? static_cast<connection_info *>(i->socket_context) : nullptr;
}

// "127.0.0.1:9720" or "[::1]:9720" as a socket address.
bool parse_listen(const std::string &addr, sockaddr_storage &sa, bool &v6) {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = addr.substr(0, colon), port_text = addr.substr(colon + 1);
    int port = 0;
    auto res = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (res.ec != std::errc() || res.ptr != port_text.data() + port_text.size() || port < 1 ||
        port > 65535)
        return false;
    sa = {};
    v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&sa);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) == 1;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(&sa);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

bool http_listen_ok(const std::string &addr) {
    sockaddr_storage sa;
    bool v6 = false;
    return parse_listen(addr, sa, v6);
}

http_server::http_server(const http_conf &c, const export_view &view)
    : conf(c),
      devices(&view.devices),
      counters(&view.counters),
      sink_reports(view.sinks),
      ranges(c.state_dir) {}

http_server::~http_server() {
    if (!servers.empty() || worker.joinable()) shutdown();
    if (done_fd >= 0) close(done_fd);
}

// Starts the daemon of `s` on its listening socket with its settings; false (with a message)
// when libmicrohttpd refuses.
bool http_server::start_daemon(server &s) {
    const web_config &w = *s.web;
    // The TLS options, when there is TLS: libmicrohttpd's HTTPS, which is GnuTLS.
    std::vector<MHD_OptionItem> tls;
    if (w.tls) {
        tls.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(w.cert_pem.c_str())});
        tls.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(w.key_pem.c_str())});
        tls.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(w.priorities.c_str())});
        // With CAs to trust, libmicrohttpd asks the client for its certificate; the door checks
        // it as client_auth_type says.
        if (!w.client_ca_pem.empty())
            tls.push_back(
                {MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char *>(w.client_ca_pem.c_str())});
    }
    tls.push_back({MHD_OPTION_END, 0, nullptr});
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (w.tls ? MHD_USE_TLS : 0);
    errno = 0;
    MHD_Daemon *d = MHD_start_daemon(
        flags, 0, nullptr, nullptr, on_request, &s, MHD_OPTION_LISTEN_SOCKET, s.listen_fd,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory_bytes, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(conf.max_connections) + spare_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(conf.idle_timeout_s),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(conf.max_per_address),
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, &s, MHD_OPTION_NOTIFY_COMPLETED, on_completed,
        this, MHD_OPTION_ARRAY, tls.data(), MHD_OPTION_END);
    if (!d) {
        warn("cannot serve on " + s.addr + ": " +
             (errno ? strerror(errno) : "libmicrohttpd refused to start"));
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_EPOLL_FD);
    s.daemon = d;
    s.epoll_fd = info ? info->epoll_fd : -1;
    return true;
}

bool http_server::start() {
    logins_changed();
    auto web = std::make_shared<const web_config>(conf.web);
    for (const auto &addr : conf.listen) {
        sockaddr_storage sa;
        bool v6 = false;
        if (!parse_listen(addr, sa, v6)) {
            warn("not an address to listen on: '" + addr + "'");
            return false;
        }
        server &s = servers.emplace_back();
        s.owner = this;
        s.addr = addr;
        s.web = web;
        s.loopback = is_loopback(sa);
        s.listen_fd = listen_socket(sa, v6);
        if (s.listen_fd < 0) {
            warn("cannot listen on " + addr + ": " + strerror(errno));
            servers.pop_back();
            return false;
        }
        if (!start_daemon(s)) {
            close(s.listen_fd);
            servers.pop_back();
            return false;
        }
        warn(std::string("listening on ") + (web->tls ? "https" : "http") + "://" + addr + "/" +
             (web->users.empty() ? "" : " (with a login)"));
    }
    next_keepalive = monotonic_s() + keepalive_s;
    // The page draws its charts with Chart.js from Debian: without it the page says what to
    // install, and so does this one warning.
    if (!conf.listen.empty() && access(conf.chartjs.c_str(), R_OK) != 0)
        warn("no Chart.js at " + shown(conf.chartjs) + " (" + strerror(errno) +
             "): the page shows no charts; install it with: sudo apt-get install libjs-chart.js");
    return true;
}

void http_server::reload() {
    polled.soon();
    if (conf.web_config_path.empty()) return;
    web_config w;
    std::string why = web_config_read(conf.web_config_path, w);
    if (!why.empty()) {
        warn("--web-config " + why + "; the settings in use stay");
        return;
    }
    // A file cut short by an editor, or emptied, must not open the door.
    if (std::string lowered = door_lowered(conf.web, w); !lowered.empty()) {
        warn("--web-config " + shown(conf.web_config_path) + ": not taken, since " + lowered +
             "; the settings in use stay (restart templog-export to lower them)");
        return;
    }
    for (const auto &note : w.notes)
        warn("--web-config " + shown(conf.web_config_path) + ": " + note);
    conf.web = std::move(w);
    logins_changed();
    auto web = std::make_shared<const web_config>(conf.web);
    // Each address gets a new daemon on its socket first, and only then does the old one stop
    // taking connections: no connection attempt finds nobody listening.
    size_t count = servers.size();
    auto it = servers.begin();
    for (size_t i = 0; i < count; ++i, ++it) {
        if (it->retiring) continue;
        server &fresh = servers.emplace_back();
        fresh.owner = this;
        fresh.addr = it->addr;
        fresh.listen_fd = it->listen_fd;
        fresh.loopback = it->loopback;
        fresh.web = web;
        if (!start_daemon(fresh)) {
            warn(it->addr + ": the old TLS settings stay");
            servers.pop_back();
            continue;
        }
        MHD_quiesce_daemon(it->daemon);
        it->retiring = true;
    }
    warn("read the web configuration " + shown(conf.web_config_path) + " again");
}

void http_server::add_fds(std::vector<pollfd> &fds) {
    if (done_fd >= 0) fds.push_back({done_fd, POLLIN, 0});
    logins.add_fds(fds);
    // The clients waiting for the history: a hang-up wakes the loop.
    jobs_watched.clear();
    jobs_from = fds.size();
    for (auto &j : jobs) {
        if (j.done || j.cancelled) continue;
        const MHD_ConnectionInfo *ci =
            MHD_get_connection_info(j.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!ci) continue;
        fds.push_back({ci->connect_fd, POLLRDHUP, 0});
        jobs_watched.push_back(&j);
    }
    for (const auto &s : servers)
        if (s.epoll_fd >= 0) fds.push_back({s.epoll_fd, POLLIN, 0});
    // The connections waiting for a request and the live clients, for their peer's hang-up.
    watched.clear();
    watched_from = fds.size();
    for (const auto &[id, info] : connections) {
        if (info.closing || info.fd < 0 || !(info.live || info.deadline > 0)) continue;
        fds.push_back({info.fd, POLLRDHUP, 0});
        watched.push_back(id);
    }
}

int http_server::timeout_ms() {
    if (servers.empty()) return -1;
    int t = clients.empty() ? -1 : ms_until(next_keepalive);
    if (next_deadline > 0) t = earliest(t, ms_until(next_deadline));
    for (const auto &c : clients)
        if (!c.dropped && !c.suspended) t = earliest(t, ms_until(c.taken + client_stuck_s));
    for (const auto &d : delayed) t = earliest(t, ms_until(d.until));
    for (const auto &s : servers) {
        MHD_UNSIGNED_LONG_LONG ms = 0;
        if (MHD_get_timeout(s.daemon, &ms) == MHD_YES)
            t = earliest(t, static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 60000)));
    }
    return t;
}

void http_server::service(const std::vector<pollfd> &fds) {
    if (servers.empty()) return;
    if (monotonic_s() >= next_keepalive) {
        next_keepalive = monotonic_s() + keepalive_s;
        pending += ": keep-alive\n\n";
    }
    send_live({});
    double now = monotonic_s();
    // The requests whose delay is over go on.
    std::erase_if(delayed, [now](const delayed_request &d) {
        if (d.until > now) return false;
        MHD_resume_connection(d.connection);
        return true;
    });
    notice_gone_clients(fds);
    pick_up_answers();
    pick_up_logins();
    for (const auto &s : servers) {
        // Once more after a pass in which connections closed: that puts the listening socket
        // back into libmicrohttpd's epoll set if the limit had taken it out (see the top).
        for (int pass = 0; pass < 4; ++pass) {
            uint64_t closed = closed_connections;
            MHD_run(s.daemon);
            if (closed_connections == closed) break;
        }
    }
    // A daemon replaced by a reload goes once its last connection has ended.
    for (auto it = servers.begin(); it != servers.end();) {
        const MHD_DaemonInfo *info =
            it->retiring ? MHD_get_daemon_info(it->daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS)
                         : nullptr;
        if (!info || info->num_connections > 0) {
            ++it;
            continue;
        }
        MHD_stop_daemon(it->daemon);
        it = servers.erase(it);
    }
    check_hang_ups(fds);
    check_deadlines();
    check_stuck_clients();
}

int http_server::shutdown() {
    // The worker first (a long read stops at its next check), then every connection waiting
    // for it is resumed, to be closed with the others.
    if (worker.joinable()) {
        {
            std::lock_guard<std::mutex> hold(jobs_lock);
            worker_stop = true;
            for (auto &j : jobs) j.cancelled = true;
        }
        jobs_wake.notify_all();
        worker.join();
    }
    for (auto &j : jobs)
        if (!j.done && !j.abandoned) {
            j.done = true;
            j.body.clear();
            MHD_resume_connection(j.connection);
        }
    // libmicrohttpd stops only with every connection resumed.
    for (auto &c : clients)
        if (c.suspended) {
            c.suspended = false;
            MHD_resume_connection(c.connection);
        }
    for (const auto &d : delayed) MHD_resume_connection(d.connection);
    delayed.clear();
    for (MHD_Connection *waiting : logins.connections()) MHD_resume_connection(waiting);
    logins.stop();
    for (auto &s : servers) MHD_stop_daemon(s.daemon);
    servers.clear();
    return 0;
}

// The request of `info` must be whole within the idle time-out from now.
void http_server::start_request_clock(connection_info &info) {
    info.deadline = monotonic_s() + conf.idle_timeout_s;
    if (next_deadline <= 0 || info.deadline < next_deadline) next_deadline = info.deadline;
}

// Shuts the connection's socket down; libmicrohttpd's next read sees the end and closes it.
void http_server::end_connection(connection_info &info) {
    if (info.closing) return;
    info.closing = true;
    ::shutdown(info.fd, SHUT_RDWR);
}

bool http_server::on_retiring_daemon(MHD_Connection *c) const {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_DAEMON);
    if (!info) return false;
    for (const auto &s : servers)
        if (s.daemon == info->daemon) return s.retiring;
    return false;
}

// Ends the requests past their deadline; the next deadline.
void http_server::check_deadlines() {
    double now = monotonic_s();
    if (next_deadline <= 0 || now < next_deadline) return;
    next_deadline = 0;
    for (auto &[id, info] : connections) {
        if (info.deadline <= 0 || info.closing) continue;
        if (now >= info.deadline)
            end_connection(info);
        else if (next_deadline <= 0 || info.deadline < next_deadline)
            next_deadline = info.deadline;
    }
}

// The peer of a watched connection hung up (or its connection failed): a request cannot come
// whole any more, and a live client is gone. (libmicrohttpd, too, closes a connection whose
// peer it sees hang up.)
void http_server::check_hang_ups(const std::vector<pollfd> &fds) {
    for (size_t k = 0; k < watched.size() && watched_from + k < fds.size(); ++k) {
        const pollfd &p = fds[watched_from + k];
        if (!(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        auto it = connections.find(watched[k]);  // gone already when libmicrohttpd saw it
        if (it == connections.end() || it->second.closing || it->second.fd != p.fd) continue;
        connection_info &info = it->second;
        if (info.live) {
            for (auto &c : clients)
                if (c.connection == info.connection && !c.dropped) drop_client(c);
        } else if (info.deadline > 0) {
            end_connection(info);
        }
    }
    watched.clear();
}

void http_server::on_connection(void *cls, MHD_Connection *c, void **socket_context,
                                MHD_ConnectionNotificationCode code) {
    const auto &s = *static_cast<const server *>(cls);
    s.owner->connection_changed(s, c, socket_context, code);
}

void http_server::connection_changed(const server &s, MHD_Connection *c, void **socket_context,
                                     MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        // Before the handshake: the client is asked for its certificate as the door wants.
        if (const MHD_ConnectionInfo *tls =
                s.web->tls ? MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION)
                           : nullptr)
            client_certs::ask(static_cast<gnutls_session_t>(tls->tls_session), *s.web);
        uint64_t id = next_connection_id++;
        connection_info &info = connections[id];
        info.id = id;
        info.connection = c;
        const MHD_ConnectionInfo *fd =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        info.fd = fd ? fd->connect_fd : -1;
        info.over_limit = open_connections >= static_cast<unsigned>(conf.max_connections);
        ++open_connections;
        start_request_clock(info);
        *socket_context = &info;
    } else {
        if (auto *info = static_cast<connection_info *>(*socket_context))
            connections.erase(info->id);
        *socket_context = nullptr;
        --open_connections;
        ++closed_connections;
    }
}

// A request answered (its answer sent, or given up): its history job is let go, and the next
// request on the connection has its own deadline.
void http_server::on_completed(void *cls, MHD_Connection *c, void **req_cls,
                               MHD_RequestTerminationCode) {
    static_cast<http_server *>(cls)->request_completed(c, req_cls);
}

void http_server::request_completed(MHD_Connection *c, void **req_cls) {
    release_job(req_cls);
    logins_checked.erase(c);
    connection_info *info = info_of(c);
    if (info && !info->live) start_request_clock(*info);
}

std::unique_ptr<sink> http_sink(const http_conf &c, const export_view &view) {
    auto s = std::make_unique<http_server>(c, view);
    if (!s->start()) return nullptr;
    return s;
}

}  // namespace tx
