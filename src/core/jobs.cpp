/*
 * Turns job progress into JSON snapshots, makes each change a batch task reports through
 * update_job (lock, apply, stamp, broadcast), and keeps the registry of jobs. register_job prunes
 * under the registry mutex and reads each job's finished_at under that job's own lock while still
 * holding it, which is the declared lock order. It requests `evicted` on pruned jobs only after
 * releasing the registry mutex. Job ids join the wall-clock milliseconds with a sequence number,
 * so ids made in the same millisecond still differ.
 */
#include "core/jobs.hpp"

#include <cstdio>

namespace dedu {

std::string_view job_state_text(JobState s) {
    switch (s) {
        case JobState::WaitingFolder: return "waiting_folder";
        case JobState::Running: return "running";
        case JobState::Done: return "done";
        case JobState::Cancelled: return "cancelled";
        case JobState::Error: return "error";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; such a
    // value reads as an error.
    return "error";
}

bool is_final(JobState s) { return s == JobState::Done || s == JobState::Cancelled || s == JobState::Error; }

namespace {

Json optional_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

}  // namespace

Json JobSnapshot::to_json() const {
    Json failed_items = Json::array();
    for (const auto& f : failed) {
        Json item = Json::object();
        item["filename"] = f.filename;
        item["reason"] = f.reason;
        failed_items.push_back(std::move(item));
    }
    Json j = Json::object();
    j["state"] = std::string(job_state_text(state));
    j["total"] = total;
    j["done"] = done;
    j["current"] = optional_text(current);
    // Unlike the optional texts written as null, succeeded is always an array, empty when no item
    // has succeeded.
    j["succeeded"] = Json(succeeded);
    j["failed"] = std::move(failed_items);
    j["folder"] = optional_text(folder);
    j["error"] = optional_text(error);
    return j;
}

SnapshotPtr publish(JobSnapshot snapshot) {
    std::string json = to_json_text(snapshot.to_json());
    return std::make_shared<const PublishedSnapshot>(PublishedSnapshot{std::move(snapshot), std::move(json)});
}

MonotonicInstant steady_now() { return std::chrono::steady_clock::now(); }
std::chrono::system_clock::time_point wall_now() { return std::chrono::system_clock::now(); }

DownloadJob::DownloadJob(std::uint64_t total, MonotonicClock c)
    : updates(PROGRESS_CHANNEL_CAPACITY), clock(c ? std::move(c) : MonotonicClock(steady_now)) {
    progress.total = total;
}

JobSnapshot job_snapshot(const DownloadJob& job) {
    std::lock_guard lk(job.progress_mutex);
    return job.progress.to_snapshot();
}

void fail_job(DownloadJob& job, const ApiError& error) {
    update_job(job, [&](JobProgress& p) {
        p.state = JobState::Error;
        p.error = error.message;
    });
}

void mark_running(DownloadJob& job, std::string folder) {
    update_job(job, [&](JobProgress& p) {
        p.state = JobState::Running;
        p.folder = std::move(folder);
    });
}

void cancel_job(DownloadJob& job) {
    update_job(job, [](JobProgress& p) { p.state = JobState::Cancelled; });
}

void start_item(DownloadJob& job, std::string name) {
    update_job(job, [&](JobProgress& p) { p.current = std::move(name); });
}

void finish_item(DownloadJob& job, std::string name, std::optional<std::string> failure) {
    update_job(job, [&](JobProgress& p) {
        // done counts failed items as well, so done reaches total even when some items fail.
        ++p.done;
        p.current.reset();
        if (failure)
            p.failed.push_back({std::move(name), std::move(*failure)});
        else
            p.succeeded.push_back(std::move(name));
    });
}

BatchCounts finish_batch(DownloadJob& job) {
    BatchCounts counts;
    update_job(job, [&](JobProgress& p) {
        p.state = JobState::Done;
        // The counts are read in the same locked change that sets Done, so no concurrent
        // finish_item can slip in between the state change and the count.
        counts = {p.succeeded.size(), p.failed.size()};
    });
    return counts;
}

JobRegistry::JobRegistry(MonotonicClock monotonic, WallClock wall)
    : monotonic_clock(monotonic ? std::move(monotonic) : MonotonicClock(steady_now)),
      wall_clock(wall ? std::move(wall) : WallClock(wall_now)) {}

bool keep_job_entry(JobMap& tasks, MonotonicInstant now, const std::string& id) {
    auto it = tasks.find(id);
    if (it == tasks.end()) return false;
    std::optional<MonotonicInstant> finished_at;
    {
        // The job's lock is taken while the caller holds the registry mutex, the order every path
        // must keep to avoid deadlock.
        std::lock_guard lk(it->second->progress_mutex);
        finished_at = it->second->progress.finished_at;
    }
    // A job that is not yet final is kept however old it is; only the MAX_TRACKED_JOBS limit in
    // register_job can drop it.
    if (!finished_at) return true;
    // With a TTL of 1800 s, a job finished at t=100 s is kept up to t=1899 s and erased from
    // t=1900 s on.
    if (now < *finished_at + std::chrono::seconds(FINISHED_JOB_TTL_SECS)) return true;
    tasks.erase(it);
    return false;
}

std::string make_job_id(std::chrono::system_clock::time_point wall, std::uint64_t seq) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    char buf[64];
    // Times before the epoch clamp to 0, and seq is written in hex: wall 1000 ms with seq 26 gives
    // "dl_1000_1a".
    std::snprintf(buf, sizeof buf, "dl_%llu_%llx", static_cast<unsigned long long>(ms < 0 ? 0 : ms),
                  static_cast<unsigned long long>(seq));
    return buf;
}

RegisteredJob register_job(JobRegistry& registry, std::uint64_t total) {
    // request_stop runs registered stop callbacks synchronously, so stopping here under the
    // registry mutex would run them with that mutex held.
    std::vector<std::shared_ptr<DownloadJob>> dropped;  // released after the lock
    RegisteredJob out;
    {
        std::lock_guard lk(registry.mutex);
        const MonotonicInstant now = registry.monotonic_clock();

        std::deque<std::string> kept;
        for (auto& id : registry.order) {
            auto it = registry.tasks.find(id);
            // The pointer is copied before keep_job_entry may erase the entry, so an expired job
            // can still be handed to `dropped`; for a stale id it is null and nothing is added.
            auto held = it != registry.tasks.end() ? it->second : nullptr;
            if (keep_job_entry(registry.tasks, now, id))
                kept.push_back(std::move(id));
            else if (held)
                dropped.push_back(std::move(held));
        }
        // Rebuilt rather than edited in place, so the kept ids stay in creation order.
        registry.order.swap(kept);

        // The test is >= because one job is added below: with 50 tracked, the oldest goes to leave
        // 49, and the new job brings it back to 50.
        while (registry.tasks.size() >= MAX_TRACKED_JOBS && !registry.order.empty()) {
            auto it = registry.tasks.find(registry.order.front());
            if (it != registry.tasks.end()) {
                dropped.push_back(std::move(it->second));
                registry.tasks.erase(it);
            }
            registry.order.pop_front();
        }

        // fetch_add keeps ids unique even if the wall clock stands still or goes back.
        out.id = make_job_id(registry.wall_clock(), registry.seq.fetch_add(1));
        // The job stamps finished_at with the registry's monotonic clock, so the stamp compares
        // meaningfully with the `now` used for pruning.
        out.job = std::make_shared<DownloadJob>(total, registry.monotonic_clock);
        registry.order.push_back(out.id);
        registry.tasks.emplace(out.id, out.job);
    }
    for (const auto& job : dropped) job->evicted.request_stop();
    return out;
}

std::shared_ptr<DownloadJob> find_job(JobRegistry& registry, std::string_view id) {
    std::lock_guard lk(registry.mutex);
    // JobMap's transparent comparator lets a string_view be looked up without building a
    // std::string.
    auto it = registry.tasks.find(id);
    if (it == registry.tasks.end()) return nullptr;
    return it->second;
}

}  // namespace dedu
