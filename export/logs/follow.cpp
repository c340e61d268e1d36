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
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>

#include "export.h"

namespace tx {

namespace {

using file_id = std::pair<dev_t, ino_t>;

// While a watched folder is away (moved or removed), how often its path is looked at again.
constexpr double folder_retry_s = 1.0;

// One followed file.
struct source {
    size_t input = 0;  // index into `inputs`
    std::string device;
    std::string path;  // the file followed now
    int fd = -1;
    file_id id{};
    int wd = -1;  // the watch of the folder the file was found in
    // Where the reading stands: the bytes before the offset are read again by each read, the
    // first bytes looked at again when more than an append may have happened.
    file_cursor cur;
    line_splitter lines;
    std::string waiting;    // a newer run that could not be opened yet: tried at each wake-up
    bool due = false;       // in `due`: to be read at the end of this wake-up
    bool unlinked = false;  // its file had no name left at its last read (it was removed)
    bool moved = false;     // its name was moved away: no event is known to name it now
    // Something other than an append may have happened to it (an event other than a mere
    // modification, or none could tell): its links and its first bytes are looked at before
    // the next read, not only the bytes before the offset.
    bool look_again = true;
};

struct watched_input {
    input in;
    std::string dir;   // the folder watched: the input itself, or a file's folder
    std::string name;  // a file input's name in `dir`
    int wd = -1;       // -1 while the folder is away
    file_id dir_id{};  // the folder watched, to tell whether its path still leads to it
    // A watch on the folder's parent, kept only while the followed file has been removed or
    // the folder is away: the folder's own watch reports its removal only once no file in it
    // is open any more, and the parent reports the folder made again. Not kept otherwise,
    // since a parent such as /tmp reports every file created in it. -1 when there is none.
    int parent_wd = -1;
    double retry_at = 0;
    bool listed = false;    // a folder listed once: later run files are new runs
    bool catch_up = false;  // events were lost: list the folder for runs not seen yet
    bool warned_empty = false;
    bool warned_missing = false;
    bool check = true;  // a file input's name may lead elsewhere now: looked at this wake-up
    // Run file names created in (or moved into) the folder since the last wake-up, in order.
    std::vector<std::string> created;
    // The run files of the folder handed on or passed over, by name: never followed again.
    // A name removed is forgotten, so that a new file that gets the old inode is still new.
    std::map<std::string, file_id> seen;
    file_id rejected{};  // a file input's file that is not followed (not a regular file)
};

// IN_ATTRIB: a file made readable is tried again at once.
constexpr uint32_t watch_mask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF |
                                IN_ONLYDIR;

}  // namespace

// A file's path as a message shows it: a name found in a folder may hold a line feed, an
// escape sequence or bytes that are not UTF-8, which stand as "\xHH" in the journal.
std::string shown(const std::string &path) {
    std::string out;
    for (char c : valid_utf8(path)) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7f) {
            out += c;
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", b);
            out += esc;
        }
    }
    return out;
}

// The follower's state, and every step that reads or changes it.
struct follower::impl {
    std::vector<watched_input> inputs;
    std::vector<int> retired_watches;  // watches of folders that are gone from their paths
    std::deque<source> sources;        // a deque: references stay valid as sources are added
    // Which followed file an event concerns: each open source by its folder's watch and its name,
    // so that a reading costs the same whatever the number of files followed. `polled`: the open
    // sources no event may tell about (their watch is gone, their file was removed or renamed to a
    // name not known), read at every wake-up. Both are made again from `sources` whenever a place
    // changes (`places_stale`): at a new run, a rename, a watch given up, never at a mere reading.
    std::multimap<std::pair<int, std::string>, source *> by_place;
    std::vector<source *> polled;
    bool places_stale = true;
    std::vector<source *> due;  // the sources an event (or a new run) concerned this wake-up
    bool any_waiting = false;   // some source has a newer run it could not open yet
    // Which device's runs are followed (the shown name is the device state's).
    run_naming naming;
    int inotify_fd = -1;

    std::string dir_of(const std::string &path) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) return ".";
        return slash == 0 ? "/" : path.substr(0, slash);
    }

    file_id id_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }

    // `appended`: the only news is a modification of the file (IN_MODIFY alone).
    // Whether input `i` has a file open.
    bool following(size_t i) const {
        return std::any_of(sources.begin(), sources.end(),
                           [i](const source &s) { return s.input == i && s.fd >= 0; });
    }

    void mark_due(source &s, bool appended = false) {
        if (!appended) s.look_again = true;
        if (s.due) return;
        s.due = true;
        due.push_back(&s);
    }

    void index_places() {
        if (!places_stale) return;
        places_stale = false;
        by_place.clear();
        polled.clear();
        for (auto &s : sources) {
            if (s.fd < 0) continue;
            if (s.wd < 0 || s.unlinked || s.moved)
                polled.push_back(&s);
            else
                by_place.emplace(std::make_pair(s.wd, base_name(s.path)), &s);
        }
    }

    // The event of watch `wd` about `name` concerns the sources followed under that name. A file
    // renamed away goes on being read (its writer may not know yet), at every wake-up, until it is
    // known under its new name or the next run takes over.
    void dispatch(int wd, const std::string &name, uint32_t mask) {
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

    enum class opened { ok, gone, refused, failed };

    // Opens `path` to follow it (run_open). `gone`: it is no longer there; `refused`: it is no
    // file to follow (reported once); `failed`: it could not be opened now (reported once; worth
    // another try later).
    opened open_file(const std::string &path, int &fd, struct stat &st) {
        switch (run_open(path, fd, st)) {
            case run_opened::ok:
                worked(path);
                return opened::ok;
            case run_opened::gone:
                return opened::gone;
            case run_opened::link:
                warn_once(path, "link",
                          shown(path) + " is a symbolic link: not followed (name the file itself)");
                return opened::refused;
            case run_opened::not_regular:
                warn_once(path, "type", shown(path) + " is not a regular file: not followed");
                return opened::refused;
            case run_opened::failed:
                break;
        }
        int e = errno;
        warn_once(path, std::string("open: ") + strerror(e),
                  "open(" + shown(path) + ") failed: " + strerror(e));
        return opened::failed;
    }

    void split_lines(source &s, std::string_view data, line_handler &h) {
        s.lines.feed(
            data, [&](std::string_view line) { h.line(s.device, line); },
            [&] { h.skipped(s.device); });
    }

    void restart(source &s, line_handler &h) {
        s.cur.reset();
        s.lines.clear();
        h.new_run(s.device, s.path);
    }

    // Everything appended since the last read; a file rewritten under it is read again from its
    // start, as a new run. inotify reports a truncation as a mere modification, and by the time
    // the exporter looks (it may have been held up) the file may have grown past the old offset
    // again. So each read starts at the bytes just before the offset, which must still be what
    // was read there: a file shorter than the offset, or other bytes there, was rewritten. One
    // read per wake-up does it all, with nothing between the check and the read. Whenever
    // more than an append may have happened (look_again), the file's links (a name removed) and
    // its first bytes are looked at as well.
    void read_new(source &s, line_handler &h) {
        if (s.fd < 0) return;
        if (s.look_again) {
            s.look_again = false;
            struct stat st;
            if (fstat(s.fd, &st) == 0) {
                if ((st.st_nlink == 0) != s.unlinked) {
                    s.unlinked = st.st_nlink == 0;
                    places_stale = true;
                }
                if (!s.cur.holds_head(s.fd, static_cast<uint64_t>(st.st_size))) restart(s, h);
            }
        }
        // The bytes before the offset, then up to 64 KiB of new ones.
        char buf[cursor_check_bytes + 65536];
        for (;;) {
            std::string_view fresh;
            bool at_end = false;
            switch (s.cur.read_on(s.fd, buf, fresh, at_end)) {
                case file_cursor::step::failed:
                    warn_once(s.path, std::string("read: ") + strerror(errno),
                              "read(" + shown(s.path) + ") failed: " + strerror(errno));
                    return;
                case file_cursor::step::rewritten:
                    restart(s, h);
                    continue;
                case file_cursor::step::read:
                    break;
            }
            if (fresh.empty()) return;
            worked(s.path);
            s.cur.advance(fresh.data(), fresh.size());
            split_lines(s, fresh, h);
            h.burst_end();
            // Less than asked for: that was the end of the file, as it is now.
            if (at_end) return;
        }
    }

    void close_source(source &s) {
        if (s.fd >= 0) close(s.fd);
        s.fd = -1;
        s.lines.clear();
    }

    // Moves `s` to the open file `fd` (from its beginning), after reading what is left of the file
    // it followed.
    void start_run(source &s, int fd, const struct stat &st, const std::string &path, int wd,
                   line_handler &h) {
        read_new(s, h);
        close_source(s);
        s.fd = fd;
        s.id = id_of(st);
        s.path = path;
        s.wd = wd;
        s.cur.reset();
        s.waiting.clear();
        s.unlinked = false;
        s.moved = false;
        places_stale = true;
        mark_due(s);
        h.new_run(s.device, path);
    }

    // Starts `s` on `path` from its beginning; false when it cannot be followed.
    bool open_source(source &s, const std::string &path, line_handler &h) {
        int fd;
        struct stat st;
        opened o = open_file(path, fd, st);
        if (o == opened::gone) warn("open(" + shown(path) + ") failed: " + strerror(ENOENT));
        if (o != opened::ok) return false;
        start_run(s, fd, st, path, -1, h);
        return true;
    }

    source &source_for(size_t input, const std::string &device) {
        for (auto &s : sources)
            if (s.input == input && s.device == device) return s;
        source s;
        s.input = input;
        s.device = device;
        sources.push_back(std::move(s));
        return sources.back();
    }

    // The per-run files of `dir` this exporter follows (list_runs), sorted by device and then by
    // their time stamp. `readable` (when given) says whether the folder could be read.
    // `compressed`: the compressed ones (NAME.log.gz) too, for --once.
    std::vector<run_file> run_files(const std::string &dir, bool *readable = nullptr,
                                    bool compressed = false) {
        int error = 0;
        auto files = list_runs(dir, naming.picked, compressed, &error);
        if (readable) *readable = error == 0;
        if (error) {
            warn_once(dir, "list", "cannot read the folder " + dir + ": " + strerror(error));
            return files;
        }
        worked(dir);
        return files;
    }

    std::string no_run_text(const std::string &dir) {
        return "no run file (" + naming.shape() + ") in " + shown(dir);
    }

    // In a folder, only run files are followed: a log named by hand (mylog.log) has no device
    // and no run in its name. Each one found is named once, with how to follow it.
    void note_hand_named(const std::string &dir) {
        DIR *d = opendir(dir.c_str());
        if (!d) return;
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) {
            std::string_view n = e->d_name;
            if (is_log_name(n) && !is_run_file(n)) names.emplace_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto &n : names)
            warn(shown(dir + "/" + n) + " is not named as a run (DEVICE-YYYYmmdd-HHMMSS.log): " +
                 "not followed in a folder; name the file itself to follow it");
    }

    bool seen_before(const watched_input &w, const file_id &id) {
        for (const auto &[name, known] : w.seen)
            if (known == id) return true;
        return false;
    }

    // A run file `name` of folder input `i` that was not there before: followed as the next run
    // of its device, unless it is a file already seen (under another name), or no regular file.
    void new_run_file(size_t i, const std::string &name, line_handler &h) {
        watched_input &w = inputs[i];
        std::string path = w.dir + "/" + name;
        source &s = source_for(i, naming.device_of(name));
        int fd;
        struct stat st;
        switch (open_file(path, fd, st)) {
            case opened::ok:
                break;
            case opened::failed:
                s.waiting = name;  // not readable yet: tried again at each wake-up
                any_waiting = true;
                return;
            case opened::gone:
            case opened::refused:
                if (s.waiting == name) s.waiting.clear();
                return;
        }
        file_id id = id_of(st);
        bool known = (s.fd >= 0 && id == s.id) || seen_before(w, id);
        w.seen[name] = id;
        if (known) {
            if (id == s.id) {
                s.path = path;  // the followed file, renamed
                s.moved = false;
                places_stale = true;
            }
            if (s.waiting == name) s.waiting.clear();
            close(fd);
            return;
        }
        start_run(s, fd, st, path, w.wd, h);
    }

    // Lists folder input `i`: at start, each device's newest run is followed and the older ones
    // are passed over; later (events were lost, or the folder was replaced), every run not seen
    // yet is a new run, oldest first.
    void list_folder(size_t i, line_handler &h) {
        watched_input &w = inputs[i];
        bool at_start = !w.listed;
        bool readable = false;
        auto files = run_files(w.dir, &readable);
        if (!readable) return;
        w.listed = true;
        w.catch_up = false;
        w.created.clear();
        if (at_start && !w.warned_empty) {
            note_hand_named(w.dir);
            if (files.empty()) warn(no_run_text(w.dir) + " yet; waiting for one");
            w.warned_empty = true;
        }
        struct run {
            std::string name;
            struct stat st;
        };
        for (size_t k = 0; k < files.size();) {
            std::vector<run> runs;  // of one device, by stamp
            size_t end = k;
            for (; end < files.size() && files[end].device == files[k].device; ++end) {
                run r{files[end].name, {}};
                std::string path = w.dir + "/" + r.name;
                if (fstatat(AT_FDCWD, path.c_str(), &r.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISLNK(r.st.st_mode))
                    warn_once(
                        path, "link",
                        shown(path) + " is a symbolic link: not followed (name the file itself)");
                else if (!S_ISREG(r.st.st_mode))
                    warn_once(path, "type", shown(path) + " is not a regular file: not followed");
                else if (!w.seen.count(r.name) || w.seen[r.name] != id_of(r.st))
                    runs.push_back(r);
            }
            k = end;
            if (runs.empty()) continue;
            // The newest is the last by stamp, except in the hour the clock goes back (local
            // time repeats it): a run stamped less than an hour before it but written later is
            // the newer one.
            size_t pick = runs.size() - 1;
            int64_t top = run_stamp_s(runs[pick].name);
            auto later = [](const struct stat &a, const struct stat &b) {
                return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                            : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
            };
            for (size_t r = 0; r < runs.size(); ++r)
                if (top - run_stamp_s(runs[r].name) < 3600 && later(runs[r].st, runs[pick].st))
                    pick = r;
            std::rotate(runs.begin() + static_cast<long>(pick),
                        runs.begin() + static_cast<long>(pick) + 1, runs.end());
            if (at_start) {
                for (size_t r = 0; r + 1 < runs.size(); ++r)
                    w.seen[runs[r].name] = id_of(runs[r].st);
                runs.erase(runs.begin(), runs.end() - 1);
            }
            for (const auto &r : runs) new_run_file(i, r.name, h);
        }
    }

    void check_file(size_t i, line_handler &h) {
        watched_input &w = inputs[i];
        source &s = source_for(i, naming.device_of(w.name));
        struct stat st;
        if (lstat(w.in.path.c_str(), &st) != 0) {
            if (s.fd < 0 && !w.warned_missing) {
                warn(w.in.path + " does not exist yet; waiting for it");
                w.warned_missing = true;
            }
            return;  // removed: what was written before is still read through the open descriptor
        }
        if (s.fd >= 0 && id_of(st) == s.id) return;
        if (id_of(st) == w.rejected) return;
        int fd;
        switch (open_file(w.in.path, fd, st)) {
            case opened::ok:
                start_run(s, fd, st, w.in.path, w.wd, h);  // new, or replaced under the same name
                return;
            case opened::refused:
                w.rejected = id_of(st);
                return;
            case opened::gone:
            case opened::failed:
                return;
        }
    }

    // The folder of input `i` is gone from its path (moved or removed): its watch is given up
    // for that input, and the path is looked at again until a folder is there. The file followed
    // now is read on through its descriptor (and the old watch, while it lasts), until the next
    // run appears.
    void lose_folder(size_t i, int watch_gone) {
        watched_input &w = inputs[i];
        if (w.wd < 0) return;
        if (!watch_gone && std::find(retired_watches.begin(), retired_watches.end(), w.wd) ==
                               retired_watches.end())
            retired_watches.push_back(w.wd);
        w.wd = -1;
        w.retry_at = monotonic_s() + folder_retry_s;
        warn("the folder " + w.dir + " was moved or removed; waiting for a folder under its name");
    }

    // Watches the folder under input i's path again, once there is one.
    void rewatch(size_t i, line_handler &h) {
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

    bool watch_used(int wd, size_t except) {
        for (size_t k = 0; k < inputs.size(); ++k)
            if (inputs[k].wd == wd || (k != except && inputs[k].parent_wd == wd)) return true;
        for (const auto &s : sources)
            if (s.wd == wd) return true;
        return std::find(retired_watches.begin(), retired_watches.end(), wd) !=
               retired_watches.end();
    }

    // Watches the parent of input i's folder while the folder may go unnoticed: when it is away,
    // or when a followed file in it was removed (and so pins the folder). Once the parent is
    // watched, the folder's path is looked at, in case it went before the watch was there.
    void watch_parent(size_t i) {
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
            inotify_fd, dir_of(w.dir).c_str(),
            IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_MASK_ADD);
        struct stat st;
        if (w.wd >= 0 && (stat(w.dir.c_str(), &st) != 0 || id_of(st) != w.dir_id))
            lose_folder(i, 0);
    }

    // Gives up the watches that no input and no followed file needs any more.
    void release_watches(std::vector<int> &retired) {
        std::erase_if(retired, [this](int wd) {
            for (const auto &w : inputs)
                if (w.wd == wd || w.parent_wd == wd) return true;  // still in use: kept
            for (const auto &s : sources)
                if (s.wd == wd) return false;
            inotify_rm_watch(inotify_fd, wd);
            return true;
        });
    }

    bool init(const std::vector<input> &in, const std::string &device, bool once) {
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
            w.dir = i.folder ? i.path : dir_of(i.path);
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

    int timeout_ms() const {
        int t = -1;
        for (const auto &w : inputs)
            if (w.wd < 0 && inotify_fd >= 0) t = earliest(t, ms_until(w.retry_at));
        return t;
    }

    void drain(line_handler &h) {
        alignas(inotify_event) char buf[16384];
        std::map<uint32_t, file_id> moved_out;  // by rename cookie: run files moved away
        for (;;) {
            ssize_t n = read(inotify_fd, buf, sizeof buf);
            if (n <= 0) break;
            // Room left for the longest event: the queue was empty, no second read needed (an
            // event after this read makes the descriptor readable again).
            bool emptied =
                static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf;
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

    bool once(line_handler &h) {
        bool ok = true;
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::vector<std::string> paths;
            if (inputs[i].in.folder) {
                bool readable = false;
                auto files = run_files(inputs[i].dir, &readable, true);
                if (!readable) {
                    ok = false;
                    continue;
                }
                note_hand_named(inputs[i].dir);
                if (files.empty()) warn(no_run_text(inputs[i].dir));
                for (const auto &f : files) paths.push_back(inputs[i].dir + "/" + f.name);
            } else {
                paths.push_back(inputs[i].in.path);
            }
            for (const auto &p : paths) {
                source s;
                std::string name = without_gz(base_name(p));
                s.device = naming.device_of(name);
                if (is_compressed_log(base_name(p))) {
                    h.new_run(s.device, p);
                    auto lines = [&](const char *data, size_t n) {
                        split_lines(s, std::string_view(data, n), h);
                        h.burst_end();
                    };
                    if (!read_compressed(p, lines)) ok = false;
                    if (s.lines.pending()) h.skipped(s.device);
                    continue;
                }
                if (!open_source(s, p, h)) {
                    ok = false;
                    continue;
                }
                read_new(s, h);
                // A last line without its '\n' is not a complete data line.
                if (s.lines.pending()) h.skipped(s.device);
                close_source(s);
            }
        }
        return ok;
    }

    impl() = default;
    impl(const impl &) = delete;
    impl &operator=(const impl &) = delete;
    // The files and the watches go with the follower.
    ~impl() {
        for (auto &s : sources)
            if (s.fd >= 0) close(s.fd);
        if (inotify_fd >= 0) close(inotify_fd);
    }
};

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
