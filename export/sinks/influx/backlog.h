// Inside the InfluxDB sink's folder: the backlog, which reads the sink's lines out of the logs
// at the pace InfluxDB takes them, its cursors, and the thread that saves their positions.
// Each InfluxDB sink owns one backlog, which owns its cursors, its positions file and its
// saver: two sinks in one process share nothing.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sinks/influx/influx.h"

namespace tx {

// Where the sink's lines come from: batches of one device each, and at most one handed out per
// device until InfluxDB has answered it for good, so that a device whose batch waits or is
// refused holds up no other.
struct influx_source {
    // Appends up to `max_lines` lines of line protocol ('\n' each) of one device to `batch`,
    // the next device in turn with lines to send and no batch handed out, and names it in
    // `device`; returns how many lines, 0 when no device has any now.
    virtual size_t next_batch(std::string &batch, size_t max_lines, std::string &device) = 0;
    // The batch handed out for `device` was stored, or refused for good: its position moves
    // past it.
    virtual void batch_done(const std::string &device) = 0;
    virtual ~influx_source() = default;
};

// How many bytes of a file's start and of the bytes just before the offset are kept to tell
// the same file from one replaced or rewritten under its name: the file cursor's.
inline constexpr size_t check_bytes = cursor_check_bytes;

// A compressed run being read: the stream stays open between batches, with its last piece, so
// that the next batch goes on from where the last one stopped.
struct gz_read {
    std::string path;
    struct stat st {};  // the file when opened: one replaced since is opened again
    gz_stream z;
    std::unique_ptr<gz_stream> check;  // the pass that reads the file through before any use
    bool skipped = false;              // the stream has reached the cursor's offset
    file_cursor read;                  // what was decompressed: its first bytes, its position
    std::string before;                // the bytes before the cursor's offset
    std::string piece;                 // the last piece decompressed, from `piece_at` on
    uint64_t piece_at = 0;
};

// What a batch moves a cursor to once InfluxDB has answered it.
struct batch_end {
    size_t lines = 0;
    uint64_t inode = 0;
    file_cursor cur;
};

struct backlog_cursor {
    std::string device;       // as the lines name it
    size_t input = 0;         // index into conf.inputs
    std::string file_device;  // whose run files, in a folder input
    std::string file;         // the run file's name (a folder's: without ".gz")
    uint64_t inode = 0;       // of the plain file; 0 when not known (compressed)
    // Its offset is just after the last line acknowledged. Its head is the file's first bytes
    // as they were read (up to check_bytes), which may reach beyond the offset: the positions
    // file keeps them so.
    file_cursor cur;
    bool from_state = false;  // not checked against the file yet
    bool idle = false;        // at the end of the newest run when last read
    // The batch handed out and not answered for good yet: the device gets no other meanwhile,
    // while the other devices' batches go on.
    bool out = false;
    batch_end pending;
    std::unique_ptr<gz_read> gz;
    std::map<std::string, int64_t> first_times;  // of its runs that have a data line
    // The time of the last data line read, and the offset after it: two readings in one second.
    int64_t last_time = INT64_MIN;
    uint64_t last_time_end = 0;
    std::string same_second_said;  // the run it was said for
};

// ---- The positions file (positions.cpp) ----
// The state file `path` of a state folder (one per device with --run-files or --device).
std::string positions_path(const std::string &state_dir, const std::string &device_override);
// The state file's text for `cursors`, with its check line.
std::string positions_text(const std::string &sink, const std::deque<backlog_cursor> &cursors);
// Parses a state file written for `sink`; "" when it is good, else why it is not used.
std::string parse_positions(const std::string &text, const std::string &sink,
                            std::vector<backlog_cursor> &out);
// Reads the state file `path`; false when there is none to use (said, and one that cannot be
// used renamed aside).
bool read_positions(const std::string &path, const std::string &sink,
                    std::vector<backlog_cursor> &out);
// Writes the state file `path` whole: the temporary file `tmp` in the same folder, fsync,
// rename, fsync of the folder. False (errno in `e`) when it could not.
bool write_positions(const std::string &path, const std::string &tmp, const std::string &text,
                     int &e);
// The temporary file of this process's saves of `path`.
std::string positions_temp(const std::string &path);
// Temporary files that an exporter killed in a save of `path` left.
void remove_stale_temps(const std::string &path);

// ---- The saver thread (saver.cpp) ----
// The saves are written by a thread of their own, so that an fsync (milliseconds, more on a
// slow card, for ever on a stuck disk) never holds up the loop; the main thread builds the
// text, and the next batch waits until the save before it is done. The thread tells the end
// of a save through an eventfd in the loop's poll set. What it shares is held by both, so
// that a thread still stuck in a save at the exporter's end outlives nothing it uses.
class positions_saver {
public:
    positions_saver(std::string path, std::string tmp);
    ~positions_saver();
    positions_saver(const positions_saver &) = delete;
    positions_saver &operator=(const positions_saver &) = delete;
    // Hands `text` to the thread (started with the first save) to write.
    void start(std::string text);
    // Empties the eventfd; whether a save ended since the last call (`ended`, its result in
    // `ok`, errno in `e`), and whether none is on its way or waiting now (the return), both
    // seen at one moment, so that a save that ends in between is never taken as done and
    // left uncollected.
    bool take_result(bool &ended, bool &ok, int &e);
    // Waits until no save is on its way or waiting, at most until `by`; whether none is.
    bool wait_idle(std::chrono::steady_clock::time_point by);
    // The end: the thread is told to end and joined (it is idle), or left to its stuck save.
    void join();
    void leave();
    // The result of the last save.
    bool last_ok() const;
    // The eventfd the thread writes at the end of each save.
    int done_fd() const;

    // What the thread and the sink share (saver.cpp).
    struct shared;

private:
    std::shared_ptr<shared> sh;
    std::thread thread;
};

// ---- The backlog (backlog.cpp, and reading.cpp for the reading of the runs) ----
// A cursor per device (the run file, its identity and the offset just after the last line
// InfluxDB acknowledged), from which each batch is read when InfluxDB is ready for it; the
// cursors kept in the positions file of the state folder.
class backlog : public influx_source {
public:
    // Reads the positions (a missing file: one warning; an empty, damaged, foreign or linked
    // one: one warning, renamed aside to NAME.bad-STAMP; none kept). `wake` is called when new
    // lines may be there to send: the sink asks again (at once, unless InfluxDB is being waited
    // for after a failure).
    backlog(const backlog_conf &c, std::function<void()> wake);
    ~backlog() override;
    backlog(const backlog &) = delete;
    backlog &operator=(const backlog &) = delete;
    size_t next_batch(std::string &batch, size_t max_lines, std::string &device) override;
    void batch_done(const std::string &device) override;
    // The follower started a run of `device` (as the exporter names it) at `path`: a device
    // without a position starts there, from its beginning.
    void new_run(const std::string &device, const std::string &path);
    // Lines were appended to a file of `device`.
    void appended(const std::string &device);
    // Registers the saver's eventfd (watched while a save is on its way) and its timer, whose
    // handlers run service(); detach() removes them (the loop still there).
    void attach(event_loop &loop);
    void detach();
    // Saves the positions when they moved, at most once a second; the time-out until the next
    // save (-1 for none), which the timer is armed for after each change.
    void service();
    int timeout_ms() const;
    // Whether a save of the positions is on its way (the next batch waits for it, 10 s at most).
    bool saving() const { return save_on; }
    // The state file's path ("" without a state folder).
    const std::string &state_file() const { return state_path; }
    // The age of the save on its way (0 for none); the status while it takes longer than 10 s
    // ("" otherwise), for systemd's STATUS=.
    double save_age_s() const;
    std::string status() const;
    // Saves the positions now (at the end), within 5 s; false (with a warning) when they could
    // not be saved.
    bool save_at_end();

private:
    struct filler;
    enum class read_result { taken, at_end, gone, passed, failed, later };

    backlog_conf conf;
    std::function<void()> wake;
    std::string state_path;
    std::unique_ptr<positions_saver> saver;  // with a state folder
    std::deque<backlog_cursor>
        cursors;             // a deque: the batch's pointer stays valid as cursors are added
    size_t next_cursor = 0;  // round robin over the devices
    bool dirty = false;
    size_t unsaved_lines = 0;  // acknowledged since the last save
    bool save_on = false;      // a save on its way (in the saver thread)
    double last_save = 0;      // when the last save began
    bool slow_said = false;    // the save on its way takes longer than slow_save_s, and it was said
    bool more_soon = false;    // a reading cut short by the time bound goes on in the next pass
    // The loop it is attached to (null: none): the saver's eventfd and the timer of service().
    event_loop *loop = nullptr;
    event_loop::id done_reg = 0, timer = 0;

    // backlog.cpp
    std::string device_name(const std::string &file_device) const;
    bool input_of(const std::string &file, size_t &input, std::string &file_device) const;
    void load_state();
    void saved(bool ok, int e);
    bool collect_save();
    void start_save();
    void arm();
    size_t take_batch(std::string &batch, size_t max_lines, std::string &device);
    // reading.cpp
    std::string folder_of(const backlog_cursor &c) const;
    std::string next_run(backlog_cursor &c) const;
    void reset(backlog_cursor &c, const std::string &why);
    read_result read_plain(backlog_cursor &c, const std::string &path, filler &f, batch_end &b);
    read_result read_gz(backlog_cursor &c, const std::string &path, filler &f, batch_end &b);
    std::string current_path(const backlog_cursor &c, bool &compressed) const;
    void move_to(backlog_cursor &c, const std::string &file);
    bool fill_from(backlog_cursor &c, std::string &out, size_t max_lines);
};

// The runs of a device in a folder, in the order they were written, names without ".gz";
// `also` among them (reading.cpp).
std::vector<std::string> runs_in_order(const std::string &folder, const std::string &device,
                                       std::map<std::string, int64_t> &times,
                                       const std::string &also = "");

}  // namespace tx
