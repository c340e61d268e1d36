// Follows log files with inotify: new lines as they are appended, a file truncated or
// replaced under it (read again from its start), and in a folder of per-run files one file
// per device, moving on when a new run appears. Only folders are watched: a watch on a folder
// reports writes to the files in it as well as files created, renamed or removed, and it
// survives the replacement of a file, which a watch on the file itself would not. Each event
// is taken to the followed file it names (by watch and name), and only that file is checked
// and read: a reading costs the same whether the folder holds one device or a thousand.
//
// The follower only moves forward. At start it takes the newest run of each device (by the
// stamp in the name); from then on a run file created in the folder (or moved into it) is the
// next run, in the order inotify reports it, whatever its name says: the wrapper stamps local
// time, which goes back an hour each autumn. A file once handed on or passed over is never
// read again, even when the newest one is removed. Only regular files are followed, opened
// without following a link and without waiting, so that a FIFO, a device or a link named like
// a log can neither block nor flood the exporter.
#include "logs/follow.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "export.h"

namespace tx {

namespace {

// While a watched folder is away (moved or removed), how often its path is looked at again.
constexpr double folder_retry_s = 1.0;

// IN_ATTRIB: a file made readable is tried again at once.
constexpr uint32_t watch_mask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF |
                                IN_ONLYDIR;

}  // namespace

void follower::impl::dispatch(int wd, const std::string &name, uint32_t mask) {
    index_places();
    auto [from, to] = by_place.equal_range({wd, name});
    for (auto it = from; it != to; ++it) {
        mark_due(*it->second, (mask & ~IN_MODIFY) == 0);
        if (mask & IN_MOVED_FROM) {
            it->second->moved = true;
            places_stale = true;
        }
    }
}

void follower::impl::lose_folder(size_t i, int watch_gone) {
    watched_input &w = inputs[i];
    if (w.wd < 0) return;
    if (!watch_gone &&
        std::find(retired_watches.begin(), retired_watches.end(), w.wd) == retired_watches.end())
        retired_watches.push_back(w.wd);
    w.wd = -1;
    w.retry_at = monotonic_s() + folder_retry_s;
    warn("the folder " + w.dir + " was moved or removed; waiting for a folder under its name");
}

void follower::impl::rewatch(size_t i, line_handler &h) {
    watched_input &w = inputs[i];
    if (monotonic_s() < w.retry_at) return;
    int wd = inotify_add_watch(inotify_fd, w.dir.c_str(), watch_mask | IN_MASK_ADD);
    if (wd < 0) {
        w.retry_at = monotonic_s() + folder_retry_s;
        if (errno != ENOENT)
            warn_once(w.dir, std::string("watch: ") + strerror(errno),
                      "cannot watch the folder " + w.dir + ": " + strerror(errno));
        return;
    }
    worked(w.dir);
    w.wd = wd;
    w.check = true;
    struct stat st;
    if (stat(w.dir.c_str(), &st) == 0) w.dir_id = id_of(st);
    warn("watching the folder " + w.dir + " again");
    if (w.in.folder) {
        w.catch_up = true;  // everything in it came after the folder that was followed
        list_folder(i, h);
    }
}

bool follower::impl::watch_used(int wd, size_t except) {
    for (size_t k = 0; k < inputs.size(); ++k)
        if (inputs[k].wd == wd || (k != except && inputs[k].parent_wd == wd)) return true;
    for (const auto &s : sources)
        if (s.wd == wd) return true;
    return std::find(retired_watches.begin(), retired_watches.end(), wd) != retired_watches.end();
}

void follower::impl::watch_parent(size_t i) {
    watched_input &w = inputs[i];
    bool needed = w.wd < 0;
    index_places();
    for (const source *s : polled)
        if (s->input == i && s->unlinked) needed = true;
    if (!needed && w.parent_wd >= 0) {
        if (!watch_used(w.parent_wd, i)) inotify_rm_watch(inotify_fd, w.parent_wd);
        w.parent_wd = -1;
    }
    if (!needed || w.parent_wd >= 0) return;
    w.parent_wd = inotify_add_watch(
        inotify_fd, dir_name(w.dir).c_str(),
        IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_MASK_ADD);
    struct stat st;
    if (w.wd >= 0 && (stat(w.dir.c_str(), &st) != 0 || id_of(st) != w.dir_id)) lose_folder(i, 0);
}

void follower::impl::release_watches(std::vector<int> &retired) {
    std::erase_if(retired, [this](int wd) {
        for (const auto &w : inputs)
            if (w.wd == wd || w.parent_wd == wd) return true;  // still in use: kept
        for (const auto &s : sources)
            if (s.wd == wd) return false;
        inotify_rm_watch(inotify_fd, wd);
        return true;
    });
}

bool follower::impl::init(const std::vector<input> &in, const std::string &device, bool once) {
    naming = {device, ""};
    inputs.clear();
    sources.clear();
    by_place.clear();
    polled.clear();
    due.clear();
    places_stale = true;
    any_waiting = false;
    for (const auto &i : in) {
        // A compressed log is a finished run: nothing to follow.
        if (!once && !i.folder && is_compressed_log(base_name(i.path))) {
            warn(shown(i.path) + " is compressed: it is read with --once only");
            return false;
        }
        watched_input w;
        w.in = i;
        w.dir = i.folder ? i.path : dir_name(i.path);
        w.name = i.folder ? "" : base_name(i.path);
        inputs.push_back(w);
    }
    if (once) return true;
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) {
        warn(std::string("inotify_init1 failed: ") + strerror(errno));
        return false;
    }
    for (auto &w : inputs) {
        // IN_MASK_ADD: two inputs in one folder share its watch.
        w.wd = inotify_add_watch(inotify_fd, w.dir.c_str(), watch_mask | IN_MASK_ADD);
        if (w.wd < 0) {
            warn("cannot watch the folder " + w.dir + ": " + strerror(errno));
            return false;
        }
        struct stat st;
        if (stat(w.dir.c_str(), &st) == 0) w.dir_id = id_of(st);
    }
    return true;
}

int follower::impl::timeout_ms() const {
    int t = -1;
    for (const auto &w : inputs)
        if (w.wd < 0 && inotify_fd >= 0) t = earliest(t, ms_until(w.retry_at));
    return t;
}

void follower::impl::drain(line_handler &h) {
    alignas(inotify_event) char buf[16384];
    std::map<uint32_t, file_id> moved_out;  // by rename cookie: run files moved away
    for (;;) {
        ssize_t n = read(inotify_fd, buf, sizeof buf);
        if (n <= 0) break;
        // Room left for the longest event: the queue was empty, no second read needed (an
        // event after this read makes the descriptor readable again).
        bool emptied = static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf;
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<inotify_event *>(p);
            p += sizeof(inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                for (auto &w : inputs) {
                    w.catch_up = true;
                    w.check = true;
                }
                for (auto &s : sources)
                    if (s.fd >= 0) mark_due(s);
                continue;
            }
            if (e->mask & IN_IGNORED) {
                for (auto &s : sources)
                    if (s.wd == e->wd) s.wd = -1;
                places_stale = true;
                for (auto &w : inputs)
                    if (w.parent_wd == e->wd) w.parent_wd = -1;
                std::erase(retired_watches, e->wd);
            }
            std::string name = e->len ? e->name : "";
            if (!name.empty()) dispatch(e->wd, name, e->mask);
            for (size_t i = 0; i < inputs.size(); ++i) {
                watched_input &w = inputs[i];
                if (w.parent_wd == e->wd && (e->mask & IN_ISDIR) && name == base_name(w.dir)) {
                    if (e->mask & (IN_DELETE | IN_MOVED_FROM)) lose_folder(i, false);
                    if (e->mask & (IN_CREATE | IN_MOVED_TO)) w.retry_at = 0;  // look now
                }
                if (w.wd != e->wd) continue;
                // A mere modification of the file followed cannot have put another file
                // under its name: the name is looked at again for any other event.
                if (!w.in.folder && name == w.name &&
                    ((e->mask & ~IN_MODIFY) != 0 || !following(i)))
                    w.check = true;
                if (e->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                    lose_folder(i, e->mask & IN_IGNORED);
                    continue;
                }
                if (!w.in.folder || !naming.wanted(name)) continue;
                if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    auto it = w.seen.find(name);
                    if (it != w.seen.end()) {
                        if (e->mask & IN_MOVED_FROM) moved_out[e->cookie] = it->second;
                        w.seen.erase(it);
                    }
                } else if ((e->mask & IN_MOVED_TO) && moved_out.count(e->cookie)) {
                    // Renamed inside the folder: the same file under a new name.
                    w.seen[name] = moved_out[e->cookie];
                    for (auto &s : sources)
                        if (s.input == i && s.fd >= 0 && s.id == w.seen[name]) {
                            s.path = w.dir + "/" + name;
                            s.moved = false;
                            places_stale = true;
                            mark_due(s);
                        }
                } else if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
                    w.created.push_back(name);
                }
            }
        }
        if (emptied) break;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        watched_input &w = inputs[i];
        if (w.wd < 0) rewatch(i, h);
        if (!w.in.folder) {
            // Only when an event named the file (or none could: the folder is away).
            if (w.check || w.wd < 0) check_file(i, h);
            w.check = false;
        } else if (!w.listed || w.catch_up) {
            list_folder(i, h);
        } else {
            std::vector<std::string> created;
            created.swap(w.created);
            for (const auto &name : created) new_run_file(i, name, h);
        }
    }
    // Newer runs that could not be opened when they appeared.
    if (any_waiting) {
        any_waiting = false;
        for (size_t k = 0; k < sources.size(); ++k)
            if (!sources[k].waiting.empty())
                new_run_file(sources[k].input, std::string(sources[k].waiting), h);
    }
    index_places();
    for (source *s : polled) mark_due(*s);
    // Only the files this wake-up concerned, in the order it told of them.
    for (source *s : due) {
        s->due = false;
        read_new(*s, h);
    }
    due.clear();
    for (size_t i = 0; i < inputs.size(); ++i) watch_parent(i);
    release_watches(retired_watches);
}

follower::impl::~impl() {
    for (auto &s : sources)
        if (s.fd >= 0) close(s.fd);
    if (inotify_fd >= 0) close(inotify_fd);
}

follower::follower() : p(std::make_unique<impl>()) {}
follower::~follower() = default;
bool follower::init(const std::vector<input> &inputs, const std::string &device, bool once) {
    return p->init(inputs, device, once);
}
int follower::fd() const { return p->inotify_fd; }
int follower::timeout_ms() const { return p->timeout_ms(); }
void follower::drain(line_handler &h) { p->drain(h); }
bool follower::once(line_handler &h) { return p->once(h); }

}  // namespace tx
