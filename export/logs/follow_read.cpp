// The reading side of the follower: one followed file read on from its cursor (a file
// rewritten under it read again as a new run), the runs of a folder found and ordered, the
// files opened to follow, and --once's single pass over every input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "export.h"
#include "logs/follow.h"

namespace tx {

// Turns paths into numbered-off runs of lines for the handler. Each input and device pair has one
// source, holding a descriptor, a cursor and a splitter for the unfinished last line. Folder
// listings and single-file checks open a file, compare its identity with what is already known,
// and hand a new one to start_run, which drains the old run before switching. read_new then moves
// lines from descriptor to handler. The single pass uses the same steps with throwaway sources. A
// file that is gone gets no warning at opening, so the caller decides whether that matters.
follower::impl::opened follower::impl::open_file(const std::string &path, int &fd,
                                                 struct stat &st) {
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
    // Saved first, because building the warning texts could change errno.
    int e = errno;
    warn_once(path, std::string("open: ") + strerror(e),
              "open(" + shown(path) + ") failed: " + strerror(e));
    return opened::failed;
}

void follower::impl::split_lines(source &s, std::string_view data, line_handler &h) {
    s.lines.feed(
        data, [&](std::string_view line) { h.line(s.device, line); }, [&] { h.skipped(s.device); });
}

// Keeps the descriptor and path. The held part of a line goes too, or the old contents' tail would
// be joined to the first line of the new.
void follower::impl::restart(source &s, line_handler &h) {
    s.cur.reset();
    s.lines.clear();
    h.new_run(s.device, s.path);
}

void follower::impl::read_new(source &s, line_handler &h) {
    if (s.fd < 0) return;
    if (s.look_again) {
        s.look_again = false;
        struct stat st;
        if (fstat(s.fd, &st) == 0) {
            // Acts only when the link count passes between zero and non-zero, so repeated looks at
            // a deleted file do not mark the places stale again.
            if ((st.st_nlink == 0) != s.unlinked) {
                s.unlinked = st.st_nlink == 0;
                places_stale = true;
            }
            // Checked before reading on: an offset into the old contents means nothing once the
            // file's head has changed.
            if (!s.cur.holds_head(s.fd, static_cast<uint64_t>(st.st_size))) restart(s, h);
        }
    }
    // The bytes before the offset, then up to 64 KiB of new ones.
    char buf[cursor_check_bytes + 65536];
    // Each turn handles one buffer. A file with 150 KiB of new data takes three turns, each ending
    // in its own burst_end; a failed read returns with the cursor where the last good turn left
    // it.
    for (;;) {
        std::string_view fresh;
        bool at_end = false;
        switch (s.cur.read_on(s.fd, buf, fresh, at_end)) {
            case file_cursor::step::failed:
                warn_once(s.path, std::string("read: ") + strerror(errno),
                          "read(" + shown(s.path) + ") failed: " + strerror(errno));
                return;
            case file_cursor::step::rewritten:
                // The reset cursor makes the next turn read the same descriptor from its start.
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

// May be called again without harm, since fd is then -1. Whoever needs to know of an unfinished
// last line must ask lines.pending() before this clears it.
void follower::impl::close_source(source &s) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.lines.clear();
}

// Takes over fd, which close_source later closes. The new file is not read here, only announced
// and marked due.
void follower::impl::start_run(source &s, int fd, const struct stat &st, const std::string &path,
                               int wd, line_handler &h) {
    // Lines written to the old run since its last read are still fetched here; closing first would
    // lose them. With no run open this returns at once.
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

bool follower::impl::open_source(source &s, const std::string &path, line_handler &h) {
    int fd;
    struct stat st;
    opened o = open_file(path, fd, st);
    if (o == opened::gone) warn("open(" + shown(path) + ") failed: " + strerror(ENOENT));
    if (o != opened::ok) return false;
    start_run(s, fd, st, path, -1, h);
    return true;
}

// The input is part of the key, so one device found through two inputs has two separate sources
// and cursors.
follower::impl::source &follower::impl::source_for(size_t input, const std::string &device) {
    for (auto &s : sources)
        if (s.input == input && s.device == device) return s;
    source s;
    s.input = input;
    s.device = device;
    sources.push_back(std::move(s));
    return sources.back();
}

// On an error the list says nothing about the folder, so callers look at *readable rather than at
// an empty result: empty and readable means there are no runs.
std::vector<run_file> follower::impl::run_files(const std::string &dir, bool *readable,
                                                bool compressed) {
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

std::string follower::impl::no_run_text(const std::string &dir) {
    return "no run file (" + naming.shape() + ") in " + shown(dir);
}

void follower::impl::note_hand_named(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string_view n = e->d_name;
        if (is_log_name(n) && !is_run_file(n)) names.emplace_back(n);
    }
    closedir(d);
    // readdir gives names in no fixed order; sorting keeps the warnings the same from run to run.
    std::sort(names.begin(), names.end());
    for (const auto &n : names)
        warn(shown(dir + "/" + n) + " is not named as a run (DEVICE-YYYYmmdd-HHMMSS.log): " +
             "not followed in a folder; name the file itself to follow it");
}

// Compares identities, not names, so that a renamed run is recognised under its new name.
bool follower::impl::seen_before(const watched_input &w, const file_id &id) {
    for (const auto &[name, known] : w.seen)
        if (known == id) return true;
    return false;
}

void follower::impl::new_run_file(size_t i, const std::string &name, line_handler &h) {
    watched_input &w = inputs[i];
    std::string path = w.dir + "/" + name;
    source &s = source_for(i, naming.device_of(name));
    int fd;
    struct stat st;
    switch (open_file(path, fd, st)) {
        case opened::ok:
            break;
        case opened::failed:
            // The name is not entered in w.seen, so a later listing also still counts this file as
            // new.
            s.waiting = name;  // not readable yet: tried again at each wake-up
            any_waiting = true;
            return;
        case opened::gone:
        case opened::refused:
            if (s.waiting == name) s.waiting.clear();
            return;
    }
    file_id id = id_of(st);
    // Must come before the name is recorded on the next line, or each file would find itself in
    // w.seen and none would be started.
    bool known = (s.fd >= 0 && id == s.id) || seen_before(w, id);
    w.seen[name] = id;
    if (known) {
        if (id == s.id) {
            s.path = path;  // the followed file, renamed
            s.moved = false;
            places_stale = true;
        }
        if (s.waiting == name) s.waiting.clear();
        // The file is already followed or was dealt with before, so this second descriptor is not
        // needed.
        close(fd);
        return;
    }
    start_run(s, fd, st, path, w.wd, h);
}

void follower::impl::list_folder(size_t i, line_handler &h) {
    watched_input &w = inputs[i];
    // A folder that could not be read leaves listed false, so the first listing that succeeds
    // still counts as the start.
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
        // Relies on the list being sorted by device: a group ends where the device changes.
        for (; end < files.size() && files[end].device == files[k].device; ++end) {
            run r{files[end].name, {}};
            std::string path = w.dir + "/" + r.name;
            // The file may have vanished since the listing. Links are not followed here, so that
            // they can be told apart and refused.
            if (fstatat(AT_FDCWD, path.c_str(), &r.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(r.st.st_mode))
                warn_once(path, "link",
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
        // Stays fixed while pick moves. With runs stamped 01:40, 02:10 and 02:50, the first is
        // 4200 s before the top and is out; 02:10 is 2400 s before it and wins if it was written
        // later than 02:50. Equal times keep the current pick.
        int64_t top = run_stamp_s(runs[pick].name);
        auto later = [](const struct stat &a, const struct stat &b) {
            return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                        : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
        };
        for (size_t r = 0; r < runs.size(); ++r)
            if (top - run_stamp_s(runs[r].name) < 3600 && later(runs[r].st, runs[pick].st))
                pick = r;
        // Moves the pick to the end and keeps the others in order: of A, B, C with B picked, A, C,
        // B remain. If the last is picked nothing moves.
        std::rotate(runs.begin() + static_cast<long>(pick),
                    runs.begin() + static_cast<long>(pick) + 1, runs.end());
        if (at_start) {
            // Older runs are recorded without being opened, so later listings pass over them and
            // following begins with the newest.
            for (size_t r = 0; r + 1 < runs.size(); ++r) w.seen[runs[r].name] = id_of(runs[r].st);
            runs.erase(runs.begin(), runs.end() - 1);
        }
        // After the start, several new runs may have come at once. Starting each one first reads
        // the one before it to its end, so the runs in between are read whole and in order.
        for (const auto &r : runs) new_run_file(i, r.name, h);
    }
}

void follower::impl::check_file(size_t i, line_handler &h) {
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
    // The same file is still at the path. If its contents were rewritten in place, read_new finds
    // that out.
    if (s.fd >= 0 && id_of(st) == s.id) return;
    if (id_of(st) == w.rejected) return;
    int fd;
    switch (open_file(w.in.path, fd, st)) {
        case opened::ok:
            start_run(s, fd, st, w.in.path, w.wd, h);  // new, or replaced under the same name
            return;
        case opened::refused:
            // Remembers the identity, not the path: this file is not opened again at each check,
            // but another put in its place is tried.
            w.rejected = id_of(st);
            return;
        case opened::gone:
        case opened::failed:
            return;
    }
}

// A failed input makes the result false but does not stop the pass. A readable folder without runs
// only warns.
bool follower::impl::once(line_handler &h) {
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
            // A fresh source for each path, kept out of the shared list, so no cursor or part of a
            // line carries over between files.
            source s;
            // The .gz ending is dropped before the device is worked out, so a compressed run gives
            // the same device as the plain one.
            std::string name = without_gz(base_name(p));
            s.device = naming.device_of(name);
            if (is_compressed_log(base_name(p))) {
                h.new_run(s.device, p);
                auto lines = [&](const char *data, size_t n) {
                    // Chunks end anywhere; the splitter in s keeps a line cut by one until the
                    // next brings its rest.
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
            // Only after the pending check above, since closing clears the splitter.
            close_source(s);
        }
    }
    return ok;
}

}  // namespace tx
