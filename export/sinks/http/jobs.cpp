// The HTTP sink's history jobs: /api/v1/readings and /api/v1/summary are read off the loop,
// since reading a long window takes seconds. The request's connection is suspended and its job
// queued for one worker thread, which reads the runs and writes the whole answer; an eventfd in
// the poll tells the loop that an answer is ready, and the loop resumes the connection and
// queues it. The worker touches nothing but its job, the files, the sink's settings (which do
// not change while it runs) and the history's own cache; the jobs waiting are bounded in all
// and per client address, and the worker takes them address by address, so that one client
// looping over long windows delays the others by one job at most.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "server.h"

namespace tx {

using json = nlohmann::ordered_json;

namespace {

// Above this many readings in the window, /api/v1/readings reduces to about this many buckets.
constexpr size_t unreduced_readings = 2000;
constexpr int64_t chart_buckets = 1000;
// History jobs waiting or being read: in all, and from one client address. Beyond: 503.
constexpr size_t max_history_jobs = 64;
constexpr size_t max_history_jobs_per_address = 16;
// CSV downloads in progress at once (each holds one run's readings while it is written out).
constexpr size_t max_csv_downloads = 4;
// Addresses remembered in address_served at most. Beyond, the one served longest ago is
// forgotten: it would come first anyway, as an address never seen does.
constexpr size_t served_addresses = 1024;

// The answer to a request for the history before it is written out: the window, the bucket
// and period, each sensor's series.
struct readings_answer {
    std::string device;
    int64_t since = 0, until = 0, bucket_s = 0;
    double period_s = 0;
    std::array<std::vector<chart_point>, sensors> series;
};

// The job's window read from the runs of `inputs`, with the server's `ranges`.
readings_answer read_history(const std::vector<input> &inputs, const history_job &job,
                             history_ranges &ranges) {
    readings_answer a;
    a.device = job.name;
    a.since = job.since;
    a.until = job.until;
    std::vector<history_run> runs;
    size_t count = 0;
    for (const auto &path : history_files(inputs, job.picked, job.files)) {
        history_run r = history_read(path, job.since, job.until, &job.cancelled, &ranges);
        count += r.size();
        if (!r.empty()) runs.push_back(std::move(r));
    }
    a.period_s = history_period(runs);
    if (count > unreduced_readings)
        a.bucket_s =
            std::max<int64_t>(1, (job.until - job.since + chart_buckets - 1) / chart_buckets);
    for (int s = 0; s < sensors; ++s)
        a.series[s] = reduce_series(runs, s, run_periods(runs), job.since, a.bucket_s);
    return a;
}

// The answer as JSON: the window and, per sensor, its [time, value] points. One point is
// written in one place, json_point, beside which another format's writer fits. A value in
// ten-thousandths divided by 10000 is the double nearest to its four-decimal text (the
// division rounds correctly), as the live readings give it.
json json_point(const chart_point &p) {
    return json::array({p.time, p.null ? json(nullptr) : json(p.value / 10000.0)});
}

std::string readings_json(const readings_answer &a) {
    json out;
    out["device"] = valid_utf8(a.device);
    out["since"] = a.since;
    out["until"] = a.until;
    out["bucket_s"] = a.bucket_s;
    out["period_s"] = period_json(a.period_s);
    json series = json::array();
    for (int s = 0; s < sensors; ++s) {
        json points = json::array();
        for (const auto &p : a.series[s]) points.push_back(json_point(p));
        series.push_back(std::move(points));
    }
    out["sensors"] = std::move(series);
    return json_text(out) + "\n";
}

}  // namespace

// When the worker last took a job of `address`, 0 for never (or forgotten).
uint64_t http_server::served_at(const std::string &address) const {
    auto it = address_served.find(address);
    return it == address_served.end() ? 0 : it->second;
}

// The next job to read: the oldest of the address whose last job was taken longest ago.
history_job *http_server::next_job() {
    auto pick = jobs_queued.begin();
    for (auto it = jobs_queued.begin(); it != jobs_queued.end(); ++it)
        if (served_at((*it)->address) < served_at((*pick)->address)) pick = it;
    history_job *job = *pick;
    jobs_queued.erase(pick);
    address_served[job->address] = ++jobs_taken;
    if (address_served.size() > served_addresses)
        address_served.erase(
            std::min_element(address_served.begin(), address_served.end(),
                             [](const auto &a, const auto &b) { return a.second < b.second; }));
    return job;
}

void http_server::history_worker() {
    for (;;) {
        history_job *job;
        {
            std::unique_lock<std::mutex> hold(jobs_lock);
            jobs_wake.wait(hold, [this] { return worker_stop || !jobs_queued.empty(); });
            if (worker_stop) return;
            job = next_job();
        }
        std::string body;
        if (!job->cancelled)
            body = job->csv       ? csv_step(*job)
                   : job->summary ? job->summary_answer->next(&job->cancelled)
                                  : readings_json(read_history(conf.inputs, *job, ranges));
        if (job->cancelled) body.clear();
        {
            std::lock_guard<std::mutex> hold(jobs_lock);
            job->body = std::move(body);
            jobs_done.push_back(job);
        }
        uint64_t one = 1;
        if (write(done_fd, &one, sizeof one) < 0) {
            // The counter is full only after 2^64 - 2 answers: nothing is lost, the loop
            // picks the answers up at its next wake-up anyway.
        }
    }
}

// The answers the worker finished: their connections resumed, so that libmicrohttpd calls
// on_request for them again, which queues the answer.
void http_server::pick_up_answers() {
    if (done_fd < 0) return;
    uint64_t n;
    if (read(done_fd, &n, sizeof n) < 0 && errno == EAGAIN) return;
    std::vector<history_job *> done;
    {
        std::lock_guard<std::mutex> hold(jobs_lock);
        done.swap(jobs_done);
    }
    for (history_job *job : done) {
        if (job->abandoned) {
            jobs.remove_if([&](const history_job &j) { return &j == job; });
            continue;
        }
        job->done = true;
        MHD_resume_connection(job->connection);
    }
}

history_job *http_server::job_of(void *req_cls) {
    for (auto &j : jobs)
        if (&j == req_cls) return &j;
    return nullptr;
}

history_job *http_server::new_job(MHD_Connection *c, bool csv, MHD_Result &res) {
    std::string address = client_address(c);
    if (const char *why = history_refuses(address, csv)) {
        res = error(c, MHD_HTTP_SERVICE_UNAVAILABLE, why);
        return nullptr;
    }
    history_job &job = jobs.emplace_back();
    job.owner = this;
    job.connection = c;
    job.address = address;
    return &job;
}

// Hands `job` to the worker.
void http_server::queue_job(history_job &job) {
    job.done = false;
    {
        std::lock_guard<std::mutex> hold(jobs_lock);
        jobs_queued.push_back(&job);
    }
    jobs_wake.notify_one();
}

// Why a new history job from `address` cannot be taken now (null: it can, and the worker
// runs).
const char *http_server::history_refuses(const std::string &address, bool csv) {
    size_t waiting = 0, from_address = 0, downloads = 0;
    // A job cancelled (its client gone) is passed over by the worker at once: not counted. A
    // CSV download counts for its whole life, since it holds a run's readings between blocks.
    for (const auto &j : jobs)
        if ((!j.done || j.csv || j.summary) && !j.cancelled) {
            ++waiting;
            from_address += j.address == address;
            downloads += j.csv;
        }
    if (waiting >= max_history_jobs || from_address >= max_history_jobs_per_address ||
        (csv && downloads >= max_csv_downloads))
        return "busy reading the history";
    if (done_fd < 0) {
        done_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (done_fd < 0) return "cannot read the history now";
    }
    if (!worker.joinable()) {
        // The thread inherits the loop's signal mask: the signals stay the loop's.
        worker_stop = false;
        worker = std::thread(&http_server::history_worker, this);
    }
    return nullptr;
}

// Jobs whose client hung up while they waited (the connection's socket, out of
// libmicrohttpd's watch while it is suspended, is in the loop's poll for that): cancelled, so
// that the worker does not read for nobody.
void http_server::notice_gone_clients(const std::vector<pollfd> &fds) {
    for (size_t k = 0; k < jobs_watched.size() && jobs_from + k < fds.size(); ++k) {
        history_job *j = jobs_watched[k];
        if (fds[jobs_from + k].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            // Still the job polled (a job let go since leaves the list).
            for (auto &live_job : jobs)
                if (&live_job == j && !live_job.done) live_job.cancelled = true;
        }
    }
    jobs_watched.clear();
}

// The worker's answer to a job, once the connection was resumed.
MHD_Result http_server::answer_job(MHD_Connection *c, history_job &job) {
    if (job.body.empty()) return error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "history request given up");
    return reply(c, MHD_HTTP_OK, job.body, "application/json");
}

// A request ends: a history job it had is let go (once the worker is done with it).
void http_server::release_job(void **req_cls) {
    history_job *job = job_of(*req_cls);
    if (!job) return;
    *req_cls = nullptr;
    if (job->done || !worker.joinable())
        jobs.remove_if([&](const history_job &j) { return &j == job; });
    else
        job->abandoned = true;
}

}  // namespace tx
