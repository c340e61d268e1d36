// The history sink's lines, read from the logs rather than held in memory: per device a
// cursor (the run file, its identity and the offset just after the last line InfluxDB
// acknowledged), from which each batch is read when InfluxDB is ready for it (the devices in
// turn, one batch of a device handed out at a time, while the others' go on). While InfluxDB
// is away nothing accumulates here: the log is the buffer. When it comes back, the cursor
// reads on through the rest of its run and every later run of the device (compressed ones
// through read_compressed, as --once reads them), then follows the live run again
// (reading.cpp). The cursors are kept in the positions file (positions.cpp), saved by a thread
// of their own (saver.cpp).
#include "sinks/influx/backlog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "export.h"

namespace tx {

namespace {

constexpr double save_interval_s = 1.0;
// Acknowledged lines beyond which the positions are saved before the next batch is read
// rather than at the next second: a back-fill (batches of thousands) saves after each batch,
// so that a crash sends again no more than the batch on its way; following live lines, the
// file is written about once a second.
constexpr size_t save_after_lines = 100;
// A save of the positions not done after this long is said (the disk may be stuck), and the
// batches no longer wait for it.
constexpr double slow_save_s = 10;
// The bound on the last save at a stop.
constexpr double final_save_s = 5;

}  // namespace

// The exporter's name for the device of a file name (as main.cpp's exporter names it).
std::string backlog::device_name(const std::string &file_device) const {
    return run_naming::given(conf.device, conf.run_files).name_of(file_device);
}

// The input a file of the state belongs to, and the device of its runs; false for none.
bool backlog::input_of(const std::string &file, size_t &input, std::string &file_device) const {
    for (size_t i = 0; i < conf.inputs.size(); ++i) {
        const tx::input &in = conf.inputs[i];
        if (in.folder) {
            if (!run_naming{conf.device_override, ""}.wanted(file)) continue;
            input = i;
            file_device = device_of_file(file);
            return true;
        }
        if (base_name(in.path) == file) {
            input = i;
            file_device = device_of_file(without_gz(file));
            return true;
        }
    }
    return false;
}

void backlog::load_state() {
    std::vector<backlog_cursor> kept;
    if (!read_positions(state_path, conf.sink, kept)) return;
    for (auto &c : kept) {
        if (!input_of(c.file, c.input, c.file_device) || device_name(c.file_device) != c.device)
            continue;  // a device this exporter does not follow (now): its position is dropped
        bool known = false;
        for (const auto &k : cursors) known = known || k.device == c.device;
        if (!known) cursors.push_back(std::move(c));
    }
}

void backlog::saved(bool ok, int e) {
    if (!ok) {
        warn_once(state_path, "save",
                  "cannot save the positions in " + shown(state_path) + ": " + strerror(e));
        dirty = true;  // tried again a second later
        return;
    }
    if (worked(state_path)) warn("the positions are saved in " + shown(state_path) + " again");
}

// Takes the result of the save on its way, if it is done; whether none is on its way.
bool backlog::collect_save() {
    if (!saver) return true;
    bool ended, ok;
    int e;
    bool idle = saver->take_result(ended, ok, e);
    if (ended) saved(ok, e);
    return idle;
}

void backlog::start_save() {
    last_save = monotonic_s();
    std::string text = positions_text(conf.sink, cursors);
    dirty = false;
    unsaved_lines = 0;
    save_on = true;
    slow_said = false;
    saver->start(std::move(text));
}

backlog::backlog(const backlog_conf &c, std::function<void()> on_lines)
    : conf(c), wake(std::move(on_lines)) {
    last_save = monotonic_s();
    if (!conf.state_dir.empty()) {
        state_path = positions_path(conf.state_dir, conf.device_override);
        saver = std::make_unique<positions_saver>(state_path, positions_temp(state_path));
        remove_stale_temps(state_path);
        load_state();
    }
}

backlog::~backlog() { detach(); }

void backlog::attach(event_loop &l) {
    detach();
    loop = &l;
    if (saver && saver->done_fd() >= 0)
        done_reg = l.add_fd(saver->done_fd(), save_on ? POLLIN : 0, [this](short) { service(); });
    // Serviced in the first pass, as after each change.
    timer = l.add_timer(0, [this] { service(); });
}

void backlog::detach() {
    if (!loop) return;
    loop->remove(done_reg);
    loop->remove(timer);
    done_reg = timer = 0;
    loop = nullptr;
}

// The registrations after a change: the eventfd watched while a save is on its way (the end of
// a save comes through it), the timer at the next save or the slow bound.
void backlog::arm() {
    if (!loop) return;
    loop->set_events(done_reg, save_on ? POLLIN : 0);
    loop->set_timer_ms(timer, timeout_ms());
}

size_t backlog::next_batch(std::string &batch, size_t max_lines, std::string &device) {
    size_t n = take_batch(batch, max_lines, device);
    arm();
    return n;
}

size_t backlog::take_batch(std::string &batch, size_t max_lines, std::string &device) {
    // A batch waits until the positions before it are saved; a save that takes too long
    // (a stuck disk) no longer holds InfluxDB up: it goes on from the positions in memory.
    if (save_on && !slow_said) return 0;
    if (!save_on && !state_path.empty() && unsaved_lines >= save_after_lines) {
        start_save();
        return 0;
    }
    for (size_t k = 0; k < cursors.size(); ++k) {
        backlog_cursor &c = cursors[(next_cursor + k) % cursors.size()];
        if (c.idle || c.out) continue;
        if (fill_from(c, batch, max_lines)) {
            next_cursor = (next_cursor + k + 1) % cursors.size();
            device = c.device;
            return static_cast<size_t>(std::count(batch.begin(), batch.end(), '\n'));
        }
    }
    return 0;
}

void backlog::batch_done(const std::string &device) {
    for (auto &c : cursors) {
        if (c.device != device || !c.out) continue;
        c.inode = c.pending.inode;
        c.cur = c.pending.cur;
        unsaved_lines += c.pending.lines;
        c.pending = {};
        c.out = false;
        dirty = true;
    }
    arm();
}

double backlog::save_age_s() const { return save_on ? monotonic_s() - last_save : 0; }

std::string backlog::status() const {
    return save_on && slow_said ? "saving the InfluxDB positions takes longer than 10 s" : "";
}

void backlog::new_run(const std::string &device, const std::string &path) {
    for (auto &c : cursors)
        if (c.device == device) {
            bool compressed;
            struct stat st;
            // A cursor whose file is gone with no later run: the follower's new run is next.
            if (c.idle && lstat(current_path(c, compressed).c_str(), &st) != 0 &&
                next_run(c).empty()) {
                std::string file = base_name(path);
                if (conf.inputs[c.input].folder) file = without_gz(file);
                if (file != c.file) move_to(c, file);
            }
            c.idle = false;
            arm();
            wake();
            return;
        }
    backlog_cursor c;
    c.device = device;
    std::string dir = dir_name(path), name = base_name(path);
    bool found = false;
    for (size_t i = 0; i < conf.inputs.size() && !found; ++i) {
        const input &in = conf.inputs[i];
        if (in.folder ? in.path == dir : in.path == path) {
            c.input = i;
            found = true;
        }
    }
    if (!found) return;
    c.file = conf.inputs[c.input].folder ? without_gz(name) : name;
    c.file_device = device_of_file(without_gz(name));
    // With positions kept, a device that has none (new, or its position lost) starts from its
    // oldest run still on disk: runs written while the exporter was down are sent too.
    if (!state_path.empty() && conf.inputs[c.input].folder) {
        auto order = runs_in_order(dir, c.file_device, c.first_times, c.file);
        if (!order.empty()) c.file = order.front();
    }
    cursors.push_back(std::move(c));
    dirty = true;
    arm();
    wake();
}

void backlog::appended(const std::string &device) {
    for (auto &c : cursors)
        if (c.device == device && c.idle) {
            c.idle = false;
            wake();
        }
}

bool backlog::save_at_end() {
    if (state_path.empty()) return true;
    // The save on its way, then this last one, within the bound: a stuck disk does not hold
    // up the end. The thread is left to it then (it holds what it uses).
    auto by = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(final_save_s));
    bool done = saver->wait_idle(by);
    if (done) {
        collect_save();
        last_save = monotonic_s();
        saver->start(positions_text(conf.sink, cursors));
        done = saver->wait_idle(by);
    }
    if (!done) {
        warn("the InfluxDB positions could not be saved in " + shown(state_path) + " within " +
             std::to_string(static_cast<int>(final_save_s)) +
             " s (is the disk stuck?): the next start sends again what came after the "
             "positions saved last");
        saver->leave();
        save_on = false;
        arm();
        return false;
    }
    saver->join();
    bool ok = saver->last_ok();
    collect_save();
    save_on = false;
    arm();
    return ok;
}

void backlog::service() {
    if (more_soon) {
        more_soon = false;
        wake();  // a reading cut short by its time bound goes on
    }
    if (state_path.empty()) {
        arm();
        return;
    }
    if (save_on && collect_save()) {
        save_on = false;
        slow_said = false;
        wake();  // a batch waited for the save
    }
    if (save_on && !slow_said && monotonic_s() - last_save >= slow_save_s) {
        slow_said = true;
        warn_once(state_path, "slow",
                  "saving the InfluxDB positions takes longer than 10 s: is the disk stuck?");
        wake();  // InfluxDB goes on from the positions in memory
    }
    if (dirty && !save_on && monotonic_s() - last_save >= save_interval_s) start_save();
    arm();
}

int backlog::timeout_ms() const {
    if (more_soon) return 0;
    if (state_path.empty()) return -1;
    // The end of a save comes through its eventfd; its time-out is the slow bound's.
    if (save_on) return slow_said ? -1 : ms_until(last_save + slow_save_s);
    if (!dirty) return -1;
    return ms_until(last_save + save_interval_s);
}

}  // namespace tx
