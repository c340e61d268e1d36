// The exporter's messages: each a line "templog-export: TEXT" on stderr (the journal, under
// systemd), written in one write so that a line of the loop and one of the history's worker
// never mix. A failure that lasts is said once, not at every try: each target (a file, a
// folder, a connection, an address) keeps the cause last said for it, until it works again.
#include <unistd.h>

#include <map>
#include <mutex>

#include "export.h"

namespace tx {

namespace {

// The cause last said for each target, while it has not worked since.
std::map<std::string, std::string, std::less<>> said;
std::mutex said_lock;  // the history's worker reports damaged files too

}  // namespace

void warn(std::string_view text) {
    std::string line = "templog-export: ";
    line += text;
    line += '\n';
    write_all(STDERR_FILENO, line);
}

bool warn_once(std::string_view target, std::string_view cause, std::string_view text) {
    {
        std::lock_guard hold(said_lock);
        auto it = said.find(target);
        if (it == said.end())
            said.emplace(target, cause);
        else if (it->second == cause)
            return false;
        else
            it->second = cause;
    }
    // Written outside the lock: a stderr that blocks holds up only the one who writes.
    warn(text);
    return true;
}

bool reported(std::string_view target) {
    std::lock_guard hold(said_lock);
    return said.find(target) != said.end();
}

bool worked(std::string_view target) {
    std::lock_guard hold(said_lock);
    auto it = said.find(target);
    if (it == said.end()) return false;
    said.erase(it);
    return true;
}

}  // namespace tx
