// The node_exporter textfile sink: one file per device, replaced whole through a rename.
// Each write goes through a temporary file of this writer's own, created new (never opened
// through a link someone left under its name). A lock file beside each textfile, held for as
// long as the exporter runs, keeps a second exporter for the same device from taking turns on
// the file: that one says so once and leaves the file to the first.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "export.h"

namespace tx {

namespace {

struct target {
    int lock_fd = -1;
    bool owned = false;  // this process holds the lock
};

// Takes the file's lock (once it is ours it stays ours); false, reported, when another
// process holds it or it cannot be had.
bool take_lock(target &t, const std::string &dir, const std::string &name,
               const std::string &path) {
    std::string lock = dir + "/." + name + ".lock";
    if (t.lock_fd < 0) {
        t.lock_fd =
            open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (t.lock_fd < 0) {
            std::string e = strerror(errno);
            warn_once(path, "lock open: " + e,
                      "cannot write " + path + " (open " + lock + ": " + e +
                          "); trying again with the next line");
            return false;
        }
    }
    if (flock(t.lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            warn_once(path, "locked",
                      "another templog-export writes " + path + " (it holds " + lock +
                          "); leaving the file to it, one writer per device");
        else
            warn_once(path, std::string("lock: ") + strerror(errno),
                      "cannot write " + path + " (flock: " + strerror(errno) + ")");
        return false;
    }
    t.owned = true;
    return true;
}

// Writes the device's textfile; false when it did not.
bool textfile_write(const std::string &dir, target &t, const device_state &d) {
    std::string name = textfile_name(d.name);
    std::string final_path = dir + "/" + name;
    if (!t.owned && !take_lock(t, dir, name, final_path)) return false;
    // A hidden name without the .prom ending, which the collector never reads; mkostemp
    // creates it with O_EXCL, so that a link or file already there is never written through.
    std::string tmp = dir + "/." + name + "." + std::to_string(getpid()) + ".XXXXXX";
    std::string text = textfile_text(d);
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    const char *what = "create";
    bool ok = fd >= 0;
    // node_exporter reads the file as a user of its own.
    if (ok && fchmod(fd, 0644) != 0) what = "chmod", ok = false;
    if (ok && !write_all(fd, text)) what = "write", ok = false;
    if (fd >= 0 && close(fd) != 0 && ok) what = "close", ok = false;
    if (ok && rename(tmp.c_str(), final_path.c_str()) != 0) what = "rename", ok = false;
    if (!ok) {
        int e = errno;
        if (fd >= 0) unlink(tmp.c_str());
        warn_once(final_path, std::string(what) + ": " + strerror(e),
                  "cannot write " + final_path + " (" + what + ": " + strerror(e) +
                      "); trying again with the next line");
        return false;
    }
    if (worked(final_path)) warn(final_path + " written again");
    return true;
}

struct textfile_sink_impl : sink {
    std::string dir;
    // By the device: each file's lock, and a failure of one file reported for it alone.
    std::map<std::string, target> targets;
    uint64_t failed = 0;  // textfiles not written (the lock held by another, any step failed)
    explicit textfile_sink_impl(std::string folder) : dir(std::move(folder)) {}
    textfile_sink_impl(const textfile_sink_impl &) = delete;
    textfile_sink_impl &operator=(const textfile_sink_impl &) = delete;
    // The locks go with the sink: another in this process may take the files.
    ~textfile_sink_impl() override {
        for (auto &[device, t] : targets)
            if (t.lock_fd >= 0) close(t.lock_fd);
    }
    const char *name() const override { return "textfile"; }
    void flush(const std::vector<const device_state *> &changed) override {
        for (const auto *d : changed)
            if (!textfile_write(dir, targets[d->name], *d)) ++failed;
    }
    uint64_t failures() const override { return failed; }
};

}  // namespace

std::unique_ptr<sink> textfile_sink(const std::string &dir) {
    return std::make_unique<textfile_sink_impl>(dir);
}

}  // namespace tx
