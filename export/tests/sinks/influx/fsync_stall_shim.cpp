// Preloaded into templog-export by its positions tests: a disk that stops answering. While the
// file named by TEMPLOG_TEST_STALL_FSYNC exists, every fsync waits (looking again every 20 ms),
// as on a stuck card or a hung NFS server; once it is removed, the fsync goes to the system.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {

using fsync_fn = int (*)(int);
fsync_fn real_fsync = nullptr;

}  // namespace

extern "C" int fsync(int fd) {
    if (!real_fsync) real_fsync = reinterpret_cast<fsync_fn>(dlsym(RTLD_NEXT, "fsync"));
    const char *flag = getenv("TEMPLOG_TEST_STALL_FSYNC");
    timespec pause{0, 20 * 1000 * 1000};
    while (flag && access(flag, F_OK) == 0) nanosleep(&pause, nullptr);
    return real_fsync(fd);
}
