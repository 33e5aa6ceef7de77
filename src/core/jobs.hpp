#pragma once
// Batch download jobs: the progress record of each job, the snapshots that
// the status route and the event stream hand out, the one protocol by which
// a job changes and tells its listeners, and the in-memory registry of jobs
// with its pruning rules.
//
// Lock order: the registry's mutex before a job's progress mutex. No lock is
// held while a snapshot is sent.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/api_error.hpp"
#include "core/broadcast.hpp"
#include "core/json.hpp"

namespace dedu {

inline constexpr std::size_t PROGRESS_CHANNEL_CAPACITY = 64;
inline constexpr std::size_t MAX_TRACKED_JOBS = 50;
inline constexpr std::uint64_t FINISHED_JOB_TTL_SECS = 1800;

using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicInstant()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

enum class JobState { WaitingFolder, Running, Done, Cancelled, Error };

// "waiting_folder", "running", "done", "cancelled", "error".
std::string_view job_state_text(JobState s);
// Done, Cancelled and Error are final: never left once entered.
bool is_final(JobState s);

struct FailedItem {
    std::string filename;
    std::string reason;

    bool operator==(const FailedItem&) const = default;
};

// A copy of a job's progress at one moment; it owns its texts and lists.
struct JobSnapshot {
    JobState state = JobState::WaitingFolder;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::optional<std::string> current;
    std::vector<std::string> succeeded;
    std::vector<FailedItem> failed;
    std::optional<std::string> folder;
    std::optional<std::string> error;

    // Members in declared order; absent texts as null.
    Json to_json() const;

    bool operator==(const JobSnapshot&) const = default;
};

// A snapshot as it is sent to listeners: the record and its JSON text,
// made once and shared by all of them.
struct PublishedSnapshot {
    JobSnapshot snapshot;
    std::string json;
};
using SnapshotPtr = std::shared_ptr<const PublishedSnapshot>;
SnapshotPtr publish(JobSnapshot snapshot);

// The live record of a job: the snapshot's fields and when it ended.
struct JobProgress : JobSnapshot {
    // Set once, at the first change after which the state is final.
    std::optional<MonotonicInstant> finished_at;

    // Everything but finished_at; called with the job's lock held.
    JobSnapshot to_snapshot() const { return *this; }
};

// The real clocks, the defaults of the registry and of a job.
MonotonicInstant steady_now();
std::chrono::system_clock::time_point wall_now();

// One batch download, shared by the registry, its task and its event streams.
struct DownloadJob {
    explicit DownloadJob(std::uint64_t total, MonotonicClock clock = steady_now);
    DownloadJob(const DownloadJob&) = delete;
    DownloadJob& operator=(const DownloadJob&) = delete;

    // Every change of the progress is sent here as a whole snapshot.
    BroadcastSender<SnapshotPtr> updates;
    // Guards `progress`.
    mutable std::mutex progress_mutex;
    JobProgress progress;
    // Stamps finished_at.
    const MonotonicClock clock;
    // Requested when the registry drops the job. The task then gives up its
    // folder dialog; once running it goes on to its end.
    std::stop_source evicted;
};

// The update protocol: under the job's lock apply the change, stamp
// finished_at once the state is final, take a snapshot; then, unlocked, send
// the snapshot to the listeners (dropped when there are none). The JSON text
// is written once per change, not once per listener.
template <class Change>
void update_job(DownloadJob& job, Change&& change) {
    JobSnapshot snapshot;
    {
        std::lock_guard lk(job.progress_mutex);
        std::forward<Change>(change)(job.progress);
        if (is_final(job.progress.state) && !job.progress.finished_at) job.progress.finished_at = job.clock();
        snapshot = job.progress.to_snapshot();
    }
    // A listener that subscribes after this test takes its first snapshot
    // after the change above, so it misses nothing.
    if (job.updates.receiver_count() == 0) return;
    job.updates.send(publish(std::move(snapshot)));
}

JobSnapshot job_snapshot(const DownloadJob& job);

// The changes a batch task makes, each one update by the protocol above.

// State error with the error's message; nothing else changes.
void fail_job(DownloadJob& job, const ApiError& error);

// State running with the batch folder's full path; nothing else changes.
void mark_running(DownloadJob& job, std::string folder);

// State cancelled; nothing else changes.
void cancel_job(DownloadJob& job);

// `name` becomes the current item; nothing else changes.
void start_item(DownloadJob& job, std::string name);

// One more item done and none current; `name` joins the succeeded items, or
// with a `failure` the failed ones.
void finish_item(DownloadJob& job, std::string name, std::optional<std::string> failure);

// How many items of a batch succeeded and failed.
struct BatchCounts {
    std::size_t succeeded = 0;
    std::size_t failed = 0;

    bool operator==(const BatchCounts&) const = default;
};

// State done; the counts are those of the job as it became done.
BatchCounts finish_batch(DownloadJob& job);

using JobMap = std::map<std::string, std::shared_ptr<DownloadJob>, std::less<>>;

// One per server. `order` and `tasks` change together, under `mutex`.
struct JobRegistry {
    explicit JobRegistry(MonotonicClock monotonic = steady_now, WallClock wall = wall_now);
    JobRegistry(const JobRegistry&) = delete;
    JobRegistry& operator=(const JobRegistry&) = delete;

    std::mutex mutex;
    std::deque<std::string> order;  // ids in creation order, oldest first
    JobMap tasks;
    std::atomic<std::uint64_t> seq{0};

    const MonotonicClock monotonic_clock;
    const WallClock wall_clock;
};

struct RegisteredJob {
    std::string id;
    std::shared_ptr<DownloadJob> job;
};

// Prunes (expired first, then the oldest while MAX_TRACKED_JOBS or more
// remain), then adds a new job of `total` items. Each job pruned has its
// `evicted` requested once the registry's lock is released.
RegisteredJob register_job(JobRegistry& registry, std::uint64_t total);

// The job registered under exactly this id, if it is still in the registry.
std::shared_ptr<DownloadJob> find_job(JobRegistry& registry, std::string_view id);

// The pruning test for one id of `order`: false (and the job removed from
// `tasks`) for a stale id or a job final for FINISHED_JOB_TTL_SECS or more.
// Called with the registry's lock held.
bool keep_job_entry(JobMap& tasks, MonotonicInstant now, const std::string& id);

// "dl_{ms since 1970, 0 before}_{seq in lower-case hex}".
std::string make_job_id(std::chrono::system_clock::time_point wall, std::uint64_t seq);

}  // namespace dedu
