// The HTTP sink's live stream (GET /events, Server-Sent Events): each reading and each change
// of a device's state, queued for every live client at the flush; a client that takes nothing
// is let go, so that it never holds the loop nor the others.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "server.h"

namespace tx {

namespace {

// TCP keep-alive on a live client's socket, and how long sent data may go unacknowledged: a
// peer that vanished without a word (a laptop suspended, a network gone) is dropped within
// about half a minute, not after the kernel's quarter of an hour of retransmissions.
constexpr int tcp_keepidle_s = 10;
constexpr int tcp_keepintvl_s = 5;
constexpr int tcp_keepcnt = 3;
constexpr unsigned tcp_user_timeout_ms = 30000;
constexpr int live_sndbuf_bytes = 32 * 1024;  // the kernel doubles it
// What may wait for a live client that stops reading before it is dropped.
constexpr size_t client_backlog_bytes = 256 * 1024;

ssize_t client_read(void *cls, uint64_t, char *buf, size_t max) {
    auto *client = static_cast<live_client *>(cls);
    if (client->dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (client->out.empty()) {
        // Nothing to send: out of the loop until something is queued.
        client->suspended = true;
        MHD_suspend_connection(client->connection);
        return 0;
    }
    size_t n = std::min(max, client->out.size());
    memcpy(buf, client->out.data(), n);
    client->out.erase(0, n);
    client->taken = monotonic_s();
    return static_cast<ssize_t>(n);
}

void client_gone(void *cls) {
    auto *client = static_cast<live_client *>(cls);
    client->owner->clients.remove_if([&](const live_client &c) { return &c == client; });
}

}  // namespace

// A page that took the states from /api/v1/summary asks for the changes only
// (/events?only=changes): no state of every device when it connects.
MHD_Result http_server::serve_events(MHD_Connection *c, bool head) {
    if (head) return reply(c, MHD_HTTP_OK, "", "text/event-stream");
    // Live clients hold their connections for good: at most half of them, so that a scrape or
    // a page's other requests always find a slot.
    size_t live = 0;
    for (const auto &other : clients) live += other.dropped ? 0 : 1;
    if (live >= std::max<size_t>(1, static_cast<size_t>(conf.max_connections) / 2))
        return error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many live clients");
    live_client &client = clients.emplace_back();
    client.owner = this;
    client.connection = c;
    client.taken = monotonic_s();
    if (connection_info *info = info_of(c)) {
        info->live = true;
        int fd = info->fd, on = 1;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &tcp_keepidle_s, sizeof tcp_keepidle_s);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &tcp_keepintvl_s, sizeof tcp_keepintvl_s);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &tcp_keepcnt, sizeof tcp_keepcnt);
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &tcp_user_timeout_ms,
                   sizeof tcp_user_timeout_ms);
        // A small send buffer: what waits for a client that does not read waits in its `out`,
        // where the backlog bound and client_stuck_s see it, not in megabytes of the kernel's.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &live_sndbuf_bytes, sizeof live_sndbuf_bytes);
    }
    client.out = "retry: 2000\n\n";
    const char *only = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "only");
    if (!only || strcmp(only, "changes") != 0)
        for (const auto &[name, d] : *devices) client.out += state_event(d);
    MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, client_read,
                                                        &client, client_gone);
    if (!r) {
        clients.pop_back();
        return MHD_NO;
    }
    add_headers(r, "text/event-stream", "no-store");
    return queue(c, MHD_HTTP_OK, r);
}

// Lets a live client go: its reader ends the stream when it is next asked, and, since a peer
// that reads nothing makes it never be asked, the connection's time-out falls to one second
// without progress.
void http_server::drop_client(live_client &c) {
    c.dropped = true;
    c.out.clear();
    if (connection_info *info = info_of(c.connection)) info->live = false;
    MHD_set_connection_option(c.connection, MHD_CONNECTION_OPTION_TIMEOUT, 1u);
    if (c.suspended) {
        c.suspended = false;
        MHD_resume_connection(c.connection);
    }
}

void http_server::queue_for_clients(const std::string &text) {
    for (auto &c : clients) {
        if (c.dropped) continue;
        c.out += text;
        // A client that takes nothing while the events pile up is let go. A page reconnects by
        // itself (EventSource) and loads its window afresh, which is also what a flood of
        // readings in one pass (a long log replaced while clients are connected) comes to.
        if (c.out.size() > client_backlog_bytes) {
            ++dropped_clients;
            drop_client(c);
            continue;
        }
        if (c.suspended) {
            c.suspended = false;
            c.taken = monotonic_s();
            MHD_resume_connection(c.connection);
        }
    }
}

// Lets go of the live clients whose connections took nothing of what waits for them for
// client_stuck_s (counted from their last bytes taken, or from the moment something was
// queued for a client that had nothing waiting).
void http_server::check_stuck_clients() {
    double now = monotonic_s();
    for (auto &c : clients) {
        if (c.dropped || c.suspended) continue;  // suspended: nothing waits
        if (now >= c.taken + client_stuck_s) {
            ++dropped_clients;
            drop_client(c);
        }
    }
}

// Sends a state event for the device when its state changed since the last one sent.
void http_server::check_state(const device_state &d) {
    auto [it, first] = sent.try_emplace(d.name, d.state);
    if (first || it->second == d.state) return;
    it->second = d.state;
    pending += state_event(d);
}

// A data line of a device, as it was read: to the live clients at the next flush.
void http_server::reading(const device_state &d) {
    // Only live clients want the readings one by one; a back-fill at the start has none.
    if (clients.empty()) return;
    pending += reading_event(d);
}

// Sends what came since the last call to the live clients: the reading events, and the state
// changes of the devices that changed (`changed`: their lines, their loggers' locks, or the
// time that made their newest reading stale).
void http_server::flush(const std::vector<const device_state *> &changed) {
    if (servers.empty()) return;
    // libmicrohttpd writes what was queued in this pass's service.
    polled.soon();
    send_live(changed);
}

void http_server::send_live(const std::vector<const device_state *> &changed) {
    for (const auto *d : changed) check_state(*d);
    if (pending.empty()) return;
    queue_for_clients(pending);
    pending.clear();
}

}  // namespace tx
