// The HTTP sink's CSV downloads (/api/v1/readings?format=csv): the window's readings at full
// resolution, one row per data line, encoded by the history worker a block at a time, so that
// a download of a year holds one run's readings at most and the other clients' jobs come
// between its blocks.
#include <cctype>
#include <cstring>
#include <ctime>

#include "server.h"

namespace tx {

namespace {

// The rows are encoded by the worker, a block at a time: see csv_step and csv_read below.
constexpr size_t csv_block_bytes = 256 * 1024;

void csv_row(std::string &out, const history_point &p) {
    char iso[32];
    time_t t = static_cast<time_t>(p.time);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    out += iso;
    out += ',';
    out += std::to_string(p.time);
    for (int s = 0; s < sensors; ++s) {
        out += ',';
        if (p.present[s]) out += celsius_text(p.value[s]);
    }
    out += '\n';
}

// A file name for the download: the device's name in letters, digits, '-' and '_' only.
std::string csv_file_name(std::string_view device, int64_t since, int64_t until) {
    return id_chars(device) + "-" + std::to_string(since) + "-" + std::to_string(until) + ".csv";
}


}  // namespace

// A streamed answer's reader (a CSV download, a summary): the block the worker encoded; when it
// is out, the next one is asked of the worker, and the connection waits out of the loop
// meanwhile.
ssize_t csv_read(void *cls, uint64_t, char *buf, size_t max) {
    auto *job = static_cast<history_job *>(cls);
    // The client gone, or the server stopping: the download is cut, not ended as if whole.
    if (job->cancelled) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (job->body_pos == job->body.size()) {
        if (job->summary ? job->summary_answer->finished()
                         : job->csv_listed && job->csv_next_run == job->csv_runs.size() &&
                               job->csv_next_point == job->csv_run.size())
            return MHD_CONTENT_READER_END_OF_STREAM;
        job->body.clear();
        job->body_pos = 0;
        job->owner->queue_job(*job);
        MHD_suspend_connection(job->connection);
        return 0;
    }
    size_t n = std::min(max, job->body.size() - job->body_pos);
    memcpy(buf, job->body.data() + job->body_pos, n);
    job->body_pos += n;
    return static_cast<ssize_t>(n);
}

// read when the one in hand is written out (at most one file a turn, so that the other
// clients' jobs come between); then up to a block of its rows.
std::string http_server::csv_step(history_job &job) {
    if (!job.csv_listed) {
        job.csv_runs = history_files(conf.inputs, job.picked, job.files);
        job.csv_listed = true;
    }
    if (job.csv_next_point == job.csv_run.size()) {
        job.csv_run.clear();
        job.csv_run.shrink_to_fit();
        job.csv_next_point = 0;
        if (job.csv_next_run < job.csv_runs.size())
            job.csv_run = history_read(job.csv_runs[job.csv_next_run++], job.since, job.until,
                                       &job.cancelled, &ranges);
    }
    std::string out;
    out.reserve(csv_block_bytes + 128);
    while (job.csv_next_point < job.csv_run.size() && out.size() < csv_block_bytes)
        csv_row(out, job.csv_run[job.csv_next_point++]);
    return out;
}

// The CSV's answer, sent at once with its first row; the rows follow as the worker encodes them.
MHD_Result http_server::serve_csv(MHD_Connection *c, history_job &job) {
    job.csv = true;
    job.done = true;
    job.body = "time,unix_time,sensor_0,sensor_1\n";
    MHD_Response *r =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, csv_read, &job, nullptr);
    if (!r) return MHD_NO;
    add_headers(r, "text/csv; charset=utf-8", "no-store");
    std::string disposition =
        "attachment; filename=\"" + csv_file_name(job.name, job.since, job.until) + "\"";
    MHD_add_response_header(r, "Content-Disposition", disposition.c_str());
    return queue(c, MHD_HTTP_OK, r);
}

}  // namespace tx
