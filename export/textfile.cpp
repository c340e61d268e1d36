// The node_exporter textfile sink: one file per device, replaced whole through a rename.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "export.h"

namespace tx {

namespace {

bool textfile_failing = false;

}  // namespace

bool textfile_write(const std::string &dir, const device_state &d) {
    std::string final_path = dir + "/templog-" + d.name + ".prom";
    // A hidden name without the .prom ending: the collector never reads it.
    std::string tmp = dir + "/.templog-" + d.name + ".prom.tmp";
    std::string text = textfile_text(d);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const char *what = "open";
    bool ok = fd >= 0;
    if (ok && !write_all(fd, text)) what = "write", ok = false;
    if (fd >= 0 && close(fd) != 0 && ok) what = "close", ok = false;
    if (ok && rename(tmp.c_str(), final_path.c_str()) != 0) what = "rename", ok = false;
    if (!ok) {
        int e = errno;
        if (fd >= 0) unlink(tmp.c_str());
        if (!textfile_failing)
            fprintf(stderr,
                    "templog-export: cannot write %s (%s: %s); trying again with the "
                    "next line\n",
                    final_path.c_str(), what, strerror(e));
        textfile_failing = true;
        return false;
    }
    if (textfile_failing) fprintf(stderr, "templog-export: %s written again\n", final_path.c_str());
    textfile_failing = false;
    return true;
}

}  // namespace tx
