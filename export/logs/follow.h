// The follower's parts, shared by its two files: follow.cpp watches the folders with inotify
// and takes each event to the file it names; follow_read.cpp reads one followed file with its
// cursor and finds the runs of a folder. Private to logs/: the contract is logs.h's follower.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "logs/logs.h"

namespace tx {

namespace follow_detail {

using file_id = std::pair<dev_t, ino_t>;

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

}  // namespace follow_detail

// The follower's state, and every step that reads or changes it.
struct follower::impl {
    using file_id = follow_detail::file_id;
    using source = follow_detail::source;
    using watched_input = follow_detail::watched_input;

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

    file_id id_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }

    // Whether input `i` has a file open.
    bool following(size_t i) const {
        return std::any_of(sources.begin(), sources.end(),
                           [i](const source &s) { return s.input == i && s.fd >= 0; });
    }

    // `appended`: the only news is a modification of the file (IN_MODIFY alone).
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
    void dispatch(int wd, const std::string &name, uint32_t mask);

    enum class opened { ok, gone, refused, failed };

    // Opens `path` to follow it (run_open). `gone`: it is no longer there; `refused`: it is no
    // file to follow (reported once); `failed`: it could not be opened now (reported once; worth
    // another try later).
    opened open_file(const std::string &path, int &fd, struct stat &st);

    void split_lines(source &s, std::string_view data, line_handler &h);

    void restart(source &s, line_handler &h);

    // Everything appended since the last read; a file rewritten under it is read again from its
    // start, as a new run. inotify reports a truncation as a mere modification, and by the time
    // the exporter looks (it may have been held up) the file may have grown past the old offset
    // again. So each read starts at the bytes just before the offset, which must still be what
    // was read there: a file shorter than the offset, or other bytes there, was rewritten. One
    // read per wake-up does it all, with nothing between the check and the read. Whenever
    // more than an append may have happened (look_again), the file's links (a name removed) and
    // its first bytes are looked at as well.
    void read_new(source &s, line_handler &h);

    void close_source(source &s);

    // Moves `s` to the open file `fd` (from its beginning), after reading what is left of the file
    // it followed.
    void start_run(source &s, int fd, const struct stat &st, const std::string &path, int wd,
                   line_handler &h);

    // Starts `s` on `path` from its beginning; false when it cannot be followed.
    bool open_source(source &s, const std::string &path, line_handler &h);

    source &source_for(size_t input, const std::string &device);

    // The per-run files of `dir` this exporter follows (list_runs), sorted by device and then by
    // their time stamp. `readable` (when given) says whether the folder could be read.
    // `compressed`: the compressed ones (NAME.log.gz) too, for --once.
    std::vector<run_file> run_files(const std::string &dir, bool *readable = nullptr,
                                    bool compressed = false);

    std::string no_run_text(const std::string &dir);

    // In a folder, only run files are followed: a log named by hand (mylog.log) has no device
    // and no run in its name. Each one found is named once, with how to follow it.
    void note_hand_named(const std::string &dir);

    bool seen_before(const watched_input &w, const file_id &id);

    // A run file `name` of folder input `i` that was not there before: followed as the next run
    // of its device, unless it is a file already seen (under another name), or no regular file.
    void new_run_file(size_t i, const std::string &name, line_handler &h);

    // Lists folder input `i`: at start, each device's newest run is followed and the older ones
    // are passed over; later (events were lost, or the folder was replaced), every run not seen
    // yet is a new run, oldest first.
    void list_folder(size_t i, line_handler &h);

    void check_file(size_t i, line_handler &h);

    // The folder of input `i` is gone from its path (moved or removed): its watch is given up
    // for that input, and the path is looked at again until a folder is there. The file followed
    // now is read on through its descriptor (and the old watch, while it lasts), until the next
    // run appears.
    void lose_folder(size_t i, int watch_gone);

    // Watches the folder under input i's path again, once there is one.
    void rewatch(size_t i, line_handler &h);

    bool watch_used(int wd, size_t except);

    // Watches the parent of input i's folder while the folder may go unnoticed: when it is away,
    // or when a followed file in it was removed (and so pins the folder). Once the parent is
    // watched, the folder's path is looked at, in case it went before the watch was there.
    void watch_parent(size_t i);

    // Gives up the watches that no input and no followed file needs any more.
    void release_watches(std::vector<int> &retired);

    bool init(const std::vector<input> &in, const std::string &device, bool once);

    int timeout_ms() const;

    void drain(line_handler &h);

    bool once(line_handler &h);

    impl() = default;
    impl(const impl &) = delete;
    impl &operator=(const impl &) = delete;
    // The files and the watches go with the follower.
    ~impl();
};

}  // namespace tx
