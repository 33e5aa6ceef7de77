/*
 * Exercises the download-job core: state names and finality, JSON snapshots, the change helpers
 * that send each change once to subscribers, job id formatting, and registry pruning by expiry and
 * by cap, ending with a many-thread run. FakeClocks hands out clock callables that read shared
 * atomic counters, so a test moves monotonic time with advance and sets wall time by storing into
 * wall_ms. The helpers run_part_way and finish put a job into a known state before a change is
 * applied. expect_consistent and tracked read the registry's order and tasks under its mutex.
 */
#include "core/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

namespace dedu {
namespace {

using namespace std::chrono_literals;

// Clocks the tests move by hand.
struct FakeClocks {
    // Held through a shared_ptr so that every clock made by monotonic() keeps reading this one
    // counter; advance therefore moves the time seen by any job or registry built from these
    // clocks.
    std::shared_ptr<std::atomic<std::int64_t>> mono_ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    // Milliseconds since the epoch; the JobIds test expects this value in the id, so
    // 1'700'000'000'123 gives "dl_1700000000123_0".
    std::shared_ptr<std::atomic<std::int64_t>> wall_ms = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'123);

    MonotonicClock monotonic() const {
        // The counter is read on each call, so time only moves when a test calls advance.
        return [n = mono_ns] { return MonotonicInstant(std::chrono::nanoseconds(n->load())); };
    }
    WallClock wall() const {
        return [m = wall_ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(m->load())); };
    }
    void advance(std::chrono::nanoseconds d) const { mono_ns->fetch_add(d.count()); }
};

// Goes through to_json and to_json_text, the same path the tests compare sent json text against.
std::string json_text(const JobSnapshot& s) { return to_json_text(s.to_json()); }

void finish(DownloadJob& job) {
    // A change into a final state stamps finished_at (see FinishedAtIsStampedOnce), so the 1800 s
    // expiry is counted from this call.
    update_job(job, [](JobProgress& p) { p.state = JobState::Done; });
}

// Running in `folder`, two items done (one of each outcome), "c.jpg" current.
void run_part_way(DownloadJob& job, std::string folder) {
    // With a total of 4 this leaves two items to go; the JobChanges cases build their expected
    // snapshots from exactly this state.
    mark_running(job, std::move(folder));
    update_job(job, [](JobProgress& p) {
        p.done = 2;
        p.current = "c.jpg";
        p.succeeded = {"a.jpg"};
        p.failed = {{"b.jpg", "timeout"}};
    });
}

// The registry's own invariants: order and tasks name the same ids, once each.
void expect_consistent(JobRegistry& reg) {
    // Both containers are read under one lock so they are compared at a single moment.
    std::lock_guard lk(reg.mutex);
    EXPECT_EQ(reg.order.size(), reg.tasks.size());
    std::set<std::string> seen;
    for (const auto& id : reg.order) {
        // insert reports false in .second when the id is already in the set, which means a
        // duplicate in order.
        EXPECT_TRUE(seen.insert(id).second) << "twice in order: " << id;
        EXPECT_TRUE(reg.tasks.count(id)) << "not in tasks: " << id;
    }
}

std::size_t tracked(JobRegistry& reg) {
    std::lock_guard lk(reg.mutex);
    return reg.tasks.size();
}

TEST(JobState, TextsAndFinality) {
    struct Case {
        JobState state;
        const char* text;
        bool final;
    } cases[] = {
        {JobState::WaitingFolder, "waiting_folder", false},
        {JobState::Running, "running", false},
        {JobState::Done, "done", true},
        {JobState::Cancelled, "cancelled", true},
        {JobState::Error, "error", true},
    };
    // Only Done, Cancelled and Error are final.
    for (const auto& c : cases) {
        EXPECT_EQ(job_state_text(c.state), c.text);
        EXPECT_EQ(is_final(c.state), c.final) << c.text;
    }
}

TEST(JobSnapshotJson, FreshJobOfTwoItems) {
    JobRegistry reg;
    auto [id, job] = register_job(reg, 2);
    // A fresh job waits for its folder: optional members come out as null and the lists as empty
    // arrays.
    EXPECT_EQ(
        json_text(job_snapshot(*find_job(reg, id))),
        R"({"state":"waiting_folder","total":2,"done":0,"current":null,"succeeded":[],"failed":[],"folder":null,"error":null})");
}

TEST(JobSnapshotJson, EveryMemberInOrderWithRawUtf8AndMinimalEscapes) {
    JobSnapshot s;
    s.state = JobState::Running;
    s.total = 3;
    s.done = 2;
    s.current = "c\"d\\e\n中\x1f";
    s.succeeded = {"a.jpg", "图片.png"};
    s.failed = {{"b.jpg", "404 Not Found"}};
    // A Windows extended-length path; each backslash is doubled in the output.
    s.folder = "\\\\?\\C:\\下载\\批次_240101";
    EXPECT_EQ(json_text(s),
              R"({"state":"running","total":3,"done":2,"current":"c\"d\\e\n中\u001f",)"
              R"("succeeded":["a.jpg","图片.png"],"failed":[{"filename":"b.jpg","reason":"404 Not Found"}],)"
              R"("folder":"\\\\?\\C:\\下载\\批次_240101","error":null})");
}

TEST(JobUpdates, SentSnapshotAndStatusSnapshotWriteTheSameText) {
    JobRegistry reg;
    auto job = register_job(reg, 2).job;
    // This change happens before subscribe, and the receiver checked just below gets nothing from
    // it.
    update_job(*job, [](JobProgress& p) { p.current = "early"; });  // before anyone listens
    auto rx = job->updates.subscribe();
    EXPECT_TRUE(rx.try_recv().is_empty());  // not replayed

    mark_running(*job, "/tmp/批次");
    update_job(*job, [](JobProgress& p) {
        p.current = "x.jpg";
        p.failed.push_back({"y.jpg", "bad"});
    });
    // Two changes give two messages; the first still carries current "early", because mark_running
    // sets state and folder but leaves current alone.
    auto first = rx.try_recv();
    auto second = rx.try_recv();
    ASSERT_TRUE(first.is_value());
    ASSERT_TRUE(second.is_value());
    EXPECT_EQ((*first.value)->snapshot.state, JobState::Running);
    EXPECT_EQ((*first.value)->snapshot.folder, "/tmp/批次");
    EXPECT_EQ((*first.value)->snapshot.current, "early");
    // The sent text equals a fresh serialisation of the job as it now is, so a listener and a
    // status read see the same bytes.
    EXPECT_EQ((*second.value)->json, json_text(job_snapshot(*job)));
    EXPECT_EQ((*second.value)->snapshot, job_snapshot(*job));
    EXPECT_TRUE(rx.try_recv().is_empty());
}

TEST(JobUpdates, FinishedAtIsStampedOnceByTheFirstFinalChange) {
    FakeClocks clocks;
    DownloadJob job(1, clocks.monotonic());
    auto finished_at = [&] {
        std::lock_guard lk(job.progress_mutex);
        return job.progress.finished_at;
    };
    mark_running(job, "/f");
    EXPECT_FALSE(finished_at());
    clocks.advance(5s);
    // Read after the 5 s advance; the Done change must stamp exactly this instant.
    const MonotonicInstant at_end = clocks.monotonic()();
    update_job(job, [](JobProgress& p) {
        p.done = 1;
        p.state = JobState::Done;
    });
    EXPECT_EQ(finished_at(), at_end);
    clocks.advance(60s);
    // Sixty seconds later further changes, including fail_job into another final state, leave the
    // first stamp in place.
    update_job(job, [](JobProgress& p) { p.current.reset(); });
    fail_job(job, ApiError::internal("late"));
    EXPECT_EQ(finished_at(), at_end);
}

TEST(JobUpdates, FailJobKeepsFolderListsAndCounts) {
    DownloadJob job(3);
    run_part_way(job, "\\\\?\\D:\\pics\\b_240101");
    JobSnapshot before = job_snapshot(job);
    auto rx = job.updates.subscribe();
    // fail_job sets state Error and the reason as error; done, folder and both lists stay as
    // run_part_way left them.
    fail_job(job, ApiError::upstream("写入失败: disk full"));

    JobSnapshot want = before;
    want.state = JobState::Error;
    want.error = "写入失败: disk full";
    EXPECT_EQ(job_snapshot(job), want);
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent.is_value());
    EXPECT_EQ((*sent.value)->snapshot, want);
}

// The batch task's changes on a job part-way through its items: each changes
// what it names and nothing else, is sent once as the job now is, and stamps
// finished_at when it makes the state final.
TEST(JobChanges, EachChangesWhatItNamesAndIsSentOnce) {
    struct Case {
        const char* name;
        std::function<void(DownloadJob&)> change;
        std::function<void(JobSnapshot&)> expect;
    };
    // Every case starts from run_part_way's job: done 2, current "c.jpg", "a.jpg" succeeded and
    // "b.jpg" failed.
    const Case cases[] = {
        {"start_item", [](DownloadJob& j) { start_item(j, "d.jpg"); }, [](JobSnapshot& s) { s.current = "d.jpg"; }},
        {"finish_item that succeeded", [](DownloadJob& j) { finish_item(j, "c.jpg", std::nullopt); },
         [](JobSnapshot& s) {
             s.done = 3;
             s.current.reset();
             s.succeeded.push_back("c.jpg");
         }},
        {"finish_item that failed", [](DownloadJob& j) { finish_item(j, "c.jpg", "HTTP 404"); },
         [](JobSnapshot& s) {
             s.done = 3;
             s.current.reset();
             s.failed.push_back({"c.jpg", "HTTP 404"});
         }},
        {"cancel_job", [](DownloadJob& j) { cancel_job(j); }, [](JobSnapshot& s) { s.state = JobState::Cancelled; }},
        {"finish_batch",
         [](DownloadJob& j) {
             // The counts {1, 1} are the one succeeded and one failed item left by run_part_way.
             EXPECT_EQ(finish_batch(j), (BatchCounts{1, 1}));
         },
         [](JobSnapshot& s) { s.state = JobState::Done; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClocks clocks;
        // A new clock and job for each case, so no stamp or message carries over from an earlier
        // case.
        DownloadJob job(4, clocks.monotonic());
        run_part_way(job, "/f/b_240101");
        JobSnapshot want = job_snapshot(job);
        c.expect(want);
        auto rx = job.updates.subscribe();
        // Advancing before the change means a stamp taken by it equals the advanced time, not the
        // time the job was made.
        clocks.advance(7s);
        c.change(job);

        EXPECT_EQ(job_snapshot(job), want);
        auto sent = rx.try_recv();
        ASSERT_TRUE(sent.is_value());
        EXPECT_EQ((*sent.value)->snapshot, want);
        EXPECT_EQ((*sent.value)->json, json_text(want));
        EXPECT_TRUE(rx.try_recv().is_empty());
        std::lock_guard lk(job.progress_mutex);
        // A final state must carry a stamp equal to now, 7 s after start; any other state must
        // have none.
        if (is_final(want.state))
            EXPECT_EQ(job.progress.finished_at, clocks.monotonic()());
        else
            EXPECT_FALSE(job.progress.finished_at);
    }
}

TEST(JobIds, DecimalMillisecondsAndHexCounter) {
    FakeClocks clocks;
    JobRegistry reg(clocks.monotonic(), clocks.wall());
    std::vector<std::string> ids;
    // The counter is printed in lowercase hex: 10 gives "a" and 255 gives "ff". After 256
    // registrations the registry holds only MAX_TRACKED_JOBS.
    for (int i = 0; i < 256; ++i) ids.push_back(register_job(reg, 1).id);
    EXPECT_EQ(ids[0], "dl_1700000000123_0");
    EXPECT_EQ(ids[1], "dl_1700000000123_1");
    EXPECT_EQ(ids[10], "dl_1700000000123_a");
    EXPECT_EQ(ids[255], "dl_1700000000123_ff");
    EXPECT_EQ(tracked(reg), MAX_TRACKED_JOBS);

    // A wall time before 1970 is written as 0, and the counter carries on at 256, which is "100"
    // in hex.
    clocks.wall_ms->store(-5000);  // before 1970
    EXPECT_EQ(register_job(reg, 1).id, "dl_0_100");
}

TEST(JobIds, Formatting) {
    using std::chrono::system_clock;
    struct Case {
        system_clock::time_point wall;
        std::uint64_t seq;
        const char* want;
    } cases[] = {
        {system_clock::time_point{}, 0, "dl_0_0"},
        {system_clock::time_point(-1ms), 7, "dl_0_7"},
        {system_clock::time_point(std::chrono::microseconds(-1)), 7, "dl_0_7"},
        {system_clock::time_point(std::chrono::microseconds(1999)), 0xabc, "dl_1_abc"},
        {system_clock::time_point(1'700'000'000'123ms), UINT64_MAX, "dl_1700000000123_ffffffffffffffff"},
    };
    // Milliseconds are truncated from the time point, so 1999 µs gives 1, and any negative time
    // gives 0; UINT64_MAX prints as sixteen f digits.
    for (const auto& c : cases) EXPECT_EQ(make_job_id(c.wall, c.seq), c.want);
}

TEST(JobRegistryPruning, FinalJobsExpireAfterExactly1800Seconds) {
    struct Case {
        std::chrono::seconds since_final;
        bool kept;
    } cases[] = {{0s, true}, {1799s, true}, {1800s, false}, {86400s, false}};
    // The boundary is exact: 1799 s after the final change the job is kept, and at 1800 s it is
    // removed.
    for (const auto& c : cases) {
        FakeClocks clocks;
        JobRegistry reg(clocks.monotonic(), clocks.wall());
        auto [id, job] = register_job(reg, 1);
        auto running = register_job(reg, 1);
        finish(*job);
        clocks.advance(c.since_final);
        // Pruning runs during a registration; this call is what removes the expired job.
        register_job(reg, 1);
        EXPECT_EQ(find_job(reg, id) != nullptr, c.kept) << c.since_final.count();
        EXPECT_NE(find_job(reg, running.id), nullptr);  // not final: never expires
        expect_consistent(reg);
    }
}

TEST(JobRegistryPruning, NothingLeavesWithoutARegistration) {
    FakeClocks clocks;
    JobRegistry reg(clocks.monotonic(), clocks.wall());
    auto [id, job] = register_job(reg, 1);
    finish(*job);
    // Thirty days pass with no registration, and the find_job and job_snapshot calls below still
    // return the finished job.
    clocks.advance(24h * 30);
    auto found = find_job(reg, id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(job_snapshot(*found).state, JobState::Done);
    EXPECT_EQ(find_job(reg, id + "x"), nullptr);  // exact match only
    EXPECT_EQ(find_job(reg, id.substr(0, id.size() - 1)), nullptr);
}

TEST(JobRegistryPruning, CapEvictsTheOldestWhateverItsState) {
    JobRegistry reg;
    std::vector<RegisteredJob> jobs;
    // Fill the registry to its cap with jobs that are all still not final.
    for (std::size_t i = 0; i < MAX_TRACKED_JOBS; ++i) jobs.push_back(register_job(reg, 2));
    auto& oldest = jobs[0];
    mark_running(*oldest.job, "/f");
    auto listener = oldest.job->updates.subscribe();

    // One registration over the cap evicts the front of order, even though that job is running and
    // has a listener.
    auto newest = register_job(reg, 2);
    EXPECT_EQ(tracked(reg), MAX_TRACKED_JOBS);
    expect_consistent(reg);
    EXPECT_EQ(find_job(reg, oldest.id), nullptr);
    EXPECT_NE(find_job(reg, jobs[1].id), nullptr);
    EXPECT_NE(find_job(reg, newest.id), nullptr);
    // Only the evicted job is told.
    EXPECT_TRUE(oldest.job->evicted.stop_requested());
    for (std::size_t i = 1; i < jobs.size(); ++i) EXPECT_FALSE(jobs[i].job->evicted.stop_requested()) << i;
    EXPECT_FALSE(newest.job->evicted.stop_requested());

    // The evicted job runs on and still reaches the listener it had.
    update_job(*oldest.job, [](JobProgress& p) {
        p.done = 2;
        p.state = JobState::Done;
    });
    auto got = listener.try_recv();
    ASSERT_TRUE(got.is_value());
    EXPECT_EQ((*got.value)->snapshot.state, JobState::Done);
    EXPECT_EQ(job_snapshot(*oldest.job).done, 2u);
}

TEST(JobRegistryPruning, ExpiredJobsGoFirstThenNoEviction) {
    FakeClocks clocks;
    JobRegistry reg(clocks.monotonic(), clocks.wall());
    std::vector<RegisteredJob> jobs;
    for (std::size_t i = 0; i < MAX_TRACKED_JOBS; ++i) jobs.push_back(register_job(reg, 1));
    // Jobs 10 to 14 and job 20 become final at the start time, so all six have expired after 1801
    // s.
    for (int i = 10; i < 15; ++i) finish(*jobs[i].job);
    finish(*jobs[20].job);
    clocks.advance(1801s);
    // finished_at is stamped once, so this later change does not move job 20's expiry.
    update_job(*jobs[20].job, [](JobProgress&) {});  // a later change does not restart the time
    register_job(reg, 1);

    // 50 minus 6 expired is 44, plus the new one makes 45; that is below the cap, so no job is
    // evicted.
    EXPECT_EQ(tracked(reg), 45u);  // the 5 and job 20 expired; nobody evicted
    expect_consistent(reg);
    EXPECT_NE(find_job(reg, jobs[0].id), nullptr);
    for (int i = 10; i < 15; ++i) EXPECT_EQ(find_job(reg, jobs[i].id), nullptr);
    EXPECT_EQ(find_job(reg, jobs[20].id), nullptr);
}

TEST(JobRegistryPruning, FiftyWithFiveExpiredLeavesFortySix) {
    FakeClocks clocks;
    JobRegistry reg(clocks.monotonic(), clocks.wall());
    std::vector<RegisteredJob> jobs;
    for (std::size_t i = 0; i < MAX_TRACKED_JOBS; ++i) jobs.push_back(register_job(reg, 1));
    // Exactly 1800 s after finishing, these five expire: 50 minus 5 plus the new one makes 46.
    for (int i : {3, 17, 18, 30, 49}) finish(*jobs[i].job);
    clocks.advance(1800s);
    auto added = register_job(reg, 1);
    EXPECT_EQ(tracked(reg), 46u);
    expect_consistent(reg);
    {
        std::lock_guard lk(reg.mutex);
        // Removing from the middle keeps the other ids in creation order.
        EXPECT_EQ(reg.order.front(), jobs[0].id);  // creation order kept
        EXPECT_EQ(reg.order.back(), added.id);
    }
}

TEST(JobRegistryPruning, KeepJobEntryDropsStaleIds) {
    FakeClocks clocks;
    JobMap tasks;
    const MonotonicInstant now = clocks.monotonic()();
    // An id that is not in the map is reported as not kept.
    EXPECT_FALSE(keep_job_entry(tasks, now, "dl_1_0"));  // empty map
    tasks.emplace("dl_1_1", std::make_shared<DownloadJob>(1, clocks.monotonic()));
    EXPECT_FALSE(keep_job_entry(tasks, now, "dl_1_0"));  // not there
    EXPECT_TRUE(keep_job_entry(tasks, now, "dl_1_1"));
    finish(*tasks["dl_1_1"]);
    // At 1799 s the finished job is kept; at 1800 s it is reported as not kept and its entry is
    // erased, which leaves the map empty.
    EXPECT_TRUE(keep_job_entry(tasks, now + 1799s, "dl_1_1"));
    EXPECT_FALSE(keep_job_entry(tasks, now + 1800s, "dl_1_1"));
    EXPECT_TRUE(tasks.empty());
}

TEST(JobRegistryConcurrency, RegistrationsLookupsAndUpdatesFromManyThreads) {
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    JobRegistry reg;
    std::vector<std::vector<std::string>> ids(threads);
    std::atomic<bool> stop{false};

    // A reader following whatever is registered.
    std::thread reader([&] {
        while (!stop.load()) {
            std::vector<std::string> snapshot_ids;
            {
                std::lock_guard lk(reg.mutex);
                snapshot_ids.assign(reg.order.begin(), reg.order.end());
            }
            for (const auto& id : snapshot_ids)
                if (auto job = find_job(reg, id)) {
                    auto rx = job->updates.subscribe();
                    (void)json_text(job_snapshot(*job));
                    (void)rx.try_recv();
                }
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // 8 threads of 200 give 1600 registrations, and every third job of each thread
                // ends in Error.
                auto [id, job] = register_job(reg, 2);
                ids[t].push_back(id);
                mark_running(*job, "/f/" + std::to_string(t));
                update_job(*job, [](JobProgress& p) {
                    p.done = 1;
                    p.succeeded.push_back("a.jpg");
                });
                if (i % 3 == 0)
                    fail_job(*job, ApiError::internal("x"));
                else
                    finish(*job);
            }
        });
    for (auto& w : workers) w.join();
    stop = true;
    reader.join();

    std::set<std::string> all;
    for (auto& v : ids) all.insert(v.begin(), v.end());
    // Every id is distinct, seq counts all 1600 registrations, and the registry ends at its cap
    // with order and tasks still in step.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads) * per_thread);
    EXPECT_EQ(reg.seq.load(), static_cast<std::uint64_t>(threads) * per_thread);
    EXPECT_EQ(tracked(reg), MAX_TRACKED_JOBS);
    expect_consistent(reg);
}

}  // namespace
}  // namespace dedu
