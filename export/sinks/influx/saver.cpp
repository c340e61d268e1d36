// The thread that saves the InfluxDB positions, so that an fsync never holds up the loop: it
// writes each text handed to it (write_positions) and tells the end of a save through an
// eventfd in the loop's poll set.
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "sinks/influx/backlog.h"

namespace tx {

// What the thread and the sink share, held by both: a thread still stuck in a save at the
// exporter's end outlives nothing it uses.
struct positions_saver::shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string path, tmp, text;
    bool has_work = false, busy = false, quit = false;
    bool finished = false, ok = true;  // the last write's result, not yet collected
    int error = 0;
    int done_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // written when a save ends
    ~shared() {
        if (done_fd >= 0) close(done_fd);
    }
};

namespace {

void saver_main(const std::shared_ptr<positions_saver::shared> &sv) {
    std::unique_lock l(sv->mu);
    for (;;) {
        sv->cv.wait(l, [&] { return sv->has_work || sv->quit; });
        if (!sv->has_work) return;
        std::string text = std::move(sv->text);
        sv->has_work = false;
        sv->busy = true;
        l.unlock();
        int e = 0;
        bool ok = write_positions(sv->path, sv->tmp, text, e);
        l.lock();
        sv->busy = false;
        sv->finished = true;
        sv->ok = ok;
        sv->error = e;
        sv->cv.notify_all();
        uint64_t one = 1;
        if (sv->done_fd >= 0 && write(sv->done_fd, &one, sizeof one) < 0) {
            // Only a counter at its maximum refuses, which no number of saves reaches.
        }
    }
}

}  // namespace

positions_saver::positions_saver(std::string path, std::string tmp)
    : sh(std::make_shared<shared>()) {
    sh->path = std::move(path);
    sh->tmp = std::move(tmp);
}

// A sink ended without its last save (a test, a start that failed): the thread is told to end,
// and joined unless a save holds it.
positions_saver::~positions_saver() {
    if (!thread.joinable()) return;
    bool held;
    {
        std::lock_guard l(sh->mu);
        sh->quit = true;
        held = sh->busy || sh->has_work;
    }
    sh->cv.notify_all();
    if (held)
        thread.detach();
    else
        thread.join();
}

void positions_saver::start(std::string text) {
    {
        std::lock_guard l(sh->mu);
        sh->text = std::move(text);
        sh->has_work = true;
    }
    if (!thread.joinable()) thread = std::thread(saver_main, sh);
    sh->cv.notify_all();
}

bool positions_saver::take_result(bool &ended, bool &ok, int &e) {
    uint64_t n;
    if (sh->done_fd >= 0 && read(sh->done_fd, &n, sizeof n) < 0) {
        // EAGAIN: no save ended since the last look.
    }
    std::lock_guard l(sh->mu);
    ended = sh->finished;
    sh->finished = false;
    ok = sh->ok;
    e = sh->error;
    return !sh->busy && !sh->has_work;
}

bool positions_saver::wait_idle(std::chrono::steady_clock::time_point by) {
    std::unique_lock l(sh->mu);
    return sh->cv.wait_until(l, by, [&] { return !sh->busy && !sh->has_work; });
}

void positions_saver::join() {
    {
        std::lock_guard l(sh->mu);
        sh->quit = true;
    }
    sh->cv.notify_all();
    if (thread.joinable()) thread.join();
}

void positions_saver::leave() {
    if (thread.joinable()) thread.detach();
}

bool positions_saver::last_ok() const {
    std::lock_guard l(sh->mu);
    return sh->ok;
}

int positions_saver::done_fd() const { return sh->done_fd; }

}  // namespace tx
