// Batch downloads over the real server: the request, the task with its
// folder dialog, the item downloads, and the status and event routes.
#include "api/handlers/downloads.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "api/handlers/batch_items.hpp"
#include "api/server.hpp"
#include "core/http_client.hpp"
#include "core/jobs.hpp"
#include "core/runtime.hpp"
#include "os/os.hpp"
#include "support/api_fixture.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_http_server.hpp"
#include "support/unwritable_dir.hpp"
#include "support/wait.hpp"

namespace dedu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ApiEnv;
using testing::FakeAppHandle;
using testing::json_of;
using testing::kAllowedOrigin;
using testing::TestHttpServer;
using testing::TestReply;

using testing::today;

using testing::wait_until;

// Collecting the names through a std::set sorts them, so tests can compare a folder's contents
// against a sorted vector no matter what order the directory is read in; dot files such as ".env"
// sort before letters.
std::vector<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return {names.begin(), names.end()};
}

// The JSON text of a snapshot, written out member by member.
std::string q(const std::string& s) { return "\"" + s + "\""; }
// Builds the exact bytes the server sends for a snapshot, with the members in the order state,
// total, done, current, succeeded, failed, folder, error. The comparison is byte for byte.
// current, folder and error must already be JSON (q(...) or "null"), and succeeded and failed must
// be JSON arrays. For example, snap("done", 2, 2, "null", R"(["a.txt"])", "[]", q("/f"), "null")
// yields
// {"state":"done","total":2,"done":2,"current":null,"succeeded":["a.txt"],"failed":[],"folder":"/f","error":null}.
std::string snap(const std::string& state, int total, int done, const std::string& current,
                 const std::string& succeeded, const std::string& failed, const std::string& folder,
                 const std::string& error) {
    return R"({"state":")" + state + R"(","total":)" + std::to_string(total) + R"(,"done":)" + std::to_string(done) +
           R"(,"current":)" + current + R"(,"succeeded":)" + succeeded + R"(,"failed":)" + failed + R"(,"folder":)" +
           folder + R"(,"error":)" + error + "}";
}

// One open event stream, read frame by frame.
class EventStream {
public:
    // Opens its own connection and sends the request by hand with the allowed Origin, so the CORS
    // header is present. Only the head is read here; the body frames stay on the socket for
    // next_frame.
    EventStream(std::uint16_t port, const std::string& id) : probe_(port) {
        probe_.send_raw("GET /api/downloads/" + id +
                        "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kAllowedOrigin + "\r\n\r\n");
        // Reading the head at once lets a test check the status and headers before any event,
        // including the 404 answer for an unknown id.
        head = probe_.read_head();
    }

    // "event: snapshot\ndata: ...\n\n" or ":\n\n"; nothing once the body has ended.
    std::optional<std::string> next_frame(std::chrono::milliseconds timeout = 30s) {
        // Each pass either cuts one complete frame out of buf_ or reads more body. The frame is
        // returned with its "\n\n" terminator, and nullopt is returned once the body has ended.
        for (;;) {
            // Only the new bytes (and the one before them) can complete the
            // end of a frame: large frames are not searched again and again.
            if (auto end = buf_.find("\n\n", searched_ > 0 ? searched_ - 1 : 0); end != std::string::npos) {
                // The frame keeps its terminator so that data_of can strip exactly two bytes; any
                // bytes after it stay in buf_ for the next call.
                std::string f = buf_.substr(0, end + 2);
                buf_.erase(0, end + 2);
                // What is left after the cut has not been searched for its own end yet, so it may
                // already hold a whole frame and the next pass must scan it from the start.
                searched_ = 0;
                return f;
            }
            // The whole buffer is now known to hold no frame end, so the next search only has to
            // look at the newly read bytes.
            searched_ = buf_.size();
            // Waits up to `timeout` for more body bytes; an empty optional ends the stream for
            // this reader.
            auto piece = probe_.read_body_some(timeout);
            if (!piece) {
                // Bytes left over when the body ends mean the last frame was cut short, which the
                // server must never do.
                EXPECT_EQ(buf_, "") << "the body ended inside a frame";
                return std::nullopt;
            }
            buf_ += *piece;
        }
    }

    // The data of the next frame, which must be an event.
    std::string next_event() {
        // A missing frame is reported as a test failure and yields an empty string; callers such
        // as the lag test rely on that emptiness to stop.
        auto f = next_frame();
        if (!f) {
            ADD_FAILURE() << "the stream ended";
            return {};
        }
        return data_of(*f);
    }

    // The data of every event up to the end of the body; keep-alives are not expected.
    std::vector<std::string> rest() {
        // Reads until the server ends the body, which it does after a task's final snapshot. Every
        // frame goes through data_of, so a keep-alive ":\n\n" arriving here counts as a failure.
        std::vector<std::string> out;
        while (auto f = next_frame()) out.push_back(data_of(*f));
        return out;
    }

    // Assumes a frame of exactly one event line and one data line. For "event: snapshot\ndata:
    // {}\n\n", the prefix and the two closing newlines are removed, leaving "{}".
    static std::string data_of(const std::string& frame) {
        const std::string pre = "event: snapshot\ndata: ";
        if (!frame.starts_with(pre)) {
            ADD_FAILURE() << "not an event: " << frame;
            return {};
        }
        return frame.substr(pre.size(), frame.size() - pre.size() - 2);
    }

    testing::HttpProbe& probe() { return probe_; }
    // The response head, which is filled in by the constructor before any frame is read.
    testing::ProbeResponse head;

private:
    testing::HttpProbe probe_;
    std::string buf_;
    // It is reset to zero whenever a frame is cut out, because the remaining bytes are then
    // unscanned.
    std::size_t searched_ = 0;  // how much of buf_ holds no end of a frame
};

// Options for one Downloads fixture; tests set only the fields they need with designated
// initializers, so the field order here must match the order in which those initializers are
// written.
struct Tune {
    // Used for both the connect timeout and the total timeout of the download client, so a stalled
    // body is cut off by the same limit as a silent host.
    std::chrono::milliseconds fetch_timeout = 5s;
    // The interval at which the event route sends ":\n\n" keep-alive frames while nothing changes.
    std::chrono::milliseconds keep_alive = 20s;
    // Shorter than the product's waits, still apart: the order shows.
    std::array<std::chrono::milliseconds, MAX_FETCH_ATTEMPTS - 1> retry_delays = {100ms, 300ms};
    // When false, the server gets a null app handle, so every task ends at once in state "error"
    // without a dialog or a fetch.
    bool with_app = true;
    // Null means that a fresh registry is made; a test may pass its own registry, for example one
    // with a clock it controls.
    std::shared_ptr<JobRegistry> jobs;
    // Batch folders are named by the local date of this time (7 March 2025,
    // noon), so that a test may make one before its batch; false: now.
    bool fixed_date = true;
};

// Noon of 7 March 2025, local time.
std::time_t march_7_2025() {
    // tm_year counts from 1900 and tm_mon counts from zero, so 2 is the third month. Because
    // tm_isdst is -1, mktime decides for itself whether daylight saving time applies in the local
    // zone.
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// A server with a fake desktop, a folder to pick, a file server for the
// items and a short-timed download client.
class Downloads {
public:
    // Members are built in declaration order (tmp, pick, root, files, app, jobs, env), not in the
    // order written here. So tmp exists before app uses its path, and jobs is set before env's
    // config callback copies it into the ServerConfig. Reordering the declarations would break
    // both.
    explicit Downloads(Tune t = {})
        : app(std::make_shared<FakeAppHandle>(tmp.path() / "store")),
          jobs(t.jobs ? t.jobs : std::make_shared<JobRegistry>()),
          env(t.with_app ? app : nullptr, [this, t](ServerConfig& c) {
              // These settings reach the server only through this callback, so each Downloads may
              // tune its own server without touching the product defaults.
              c.sse_keep_alive = t.keep_alive;
              c.fetch_retry_delays = t.retry_delays;
              // With the fixed clock, every batch folder name ends in the same date suffix, which
              // batch_folder relies on.
              if (t.fixed_date) c.batch_clock = march_7_2025;
              c.jobs = jobs;
              // The download client is built with the test timeouts but keeps the shared redirect
              // limit and user agent, so the redirect and header tests see the same limits as the
              // product.
              auto client = HttpClient::create({.connect_timeout = t.fetch_timeout,
                                                .total_timeout = t.fetch_timeout,
                                                .redirect_limit = SHARED_CLIENT_REDIRECT_LIMIT,
                                                .user_agent = "ve-reraraded/1.1.0",
                                                .reuse_connections = true});
              EXPECT_TRUE(client.has_value());
              // If the client could not be made, the failure has already been recorded and the
              // config keeps its default client.
              if (client) c.download_client = *client;
          }) {
        fs::create_directories(pick);
        // The server reports canonical folder paths, so root is canonicalised too; otherwise a
        // symlink in the temp path would make every folder comparison fail.
        root = fs::canonical(pick);
    }

    // Every task has ended before the folders and servers go.
    ~Downloads() {
        // Everything that can keep a task waiting is released first: the held settings store, open
        // dialogs and held file replies. This lets every task reach a final state before the temp
        // folders and the file server are destroyed.
        app->hold_store(false);
        app->dismiss_all();
        files.release_held();
        // The jobs are copied out under the registry lock and waited on outside it, because the
        // server needs the same lock while the tasks finish.
        std::vector<std::shared_ptr<DownloadJob>> all;
        {
            std::lock_guard lk(jobs->mutex);
            for (auto& [id, job] : jobs->tasks) all.push_back(job);
        }
        for (auto& job : all) {
            EXPECT_TRUE(wait_until([&] { return is_final(job_snapshot(*job).state); })) << "a task did not end";
            // Two owners are expected: the registry entry and the copy in `all`. An evicted job
            // has one. Any more means that a task or an event stream still holds it.
            EXPECT_TRUE(wait_until([&] { return job.use_count() <= 2; })) << "a task or stream still holds its job";
        }
    }

    std::string post(const Json& body) { return post_text(to_json_text(body)); }
    // Returns the task id of an accepted request; a refusal is recorded as a failure with its
    // body.
    std::string post_text(const std::string& body) {
        const auto r = env.post("/api/downloads", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return json_of(r)["data"]["task_id"].get<std::string>();
    }
    // A batch of (path on the file server, file name) items.
    std::string batch(const std::string& name, const std::vector<std::pair<std::string, std::string>>& items) {
        Json list = Json::array();
        for (const auto& [path, filename] : items) list.push_back({{"url", files.url(path)}, {"filename", filename}});
        return post({{"folder_name", name}, {"items", list}});
    }

    // Returns only the "data" member, the snapshot, so tests can compare it directly with a parsed
    // snap().
    Json status(const std::string& id) {
        const auto r = env.get("/api/downloads/" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        return json_of(r)["data"];
    }

    // Follows the job to its end; the data of the last event.
    Json final_of(const std::string& id) {
        EventStream s(env.port(), id);
        auto events = s.rest();
        EXPECT_FALSE(events.empty());
        return events.empty() ? Json() : Json::parse(events.back());
    }

    // Looks the task up in the registry; the result is null once the task has been evicted or
    // pruned.
    std::shared_ptr<DownloadJob> job(const std::string& id) { return find_job(*jobs, id); }

    // The batch folder of a batch of that name (dated 250307).
    std::string batch_folder(const std::string& name) { return (root / (name + "_250307")).string(); }

    // Declaration order is construction order, which the constructor's member initializers depend
    // on; see the constructor.
    testing::TempDir tmp;
    fs::path pick = tmp.path() / "pick";
    fs::path root;
    TestHttpServer files;
    std::shared_ptr<FakeAppHandle> app;
    std::shared_ptr<JobRegistry> jobs;
    ApiEnv env;
};

// ---------------------------------------------------------------- the request

TEST(DownloadRequest, RefusalsLeaveTheRegistryAsItWas) {
    // Seconds on a clock the test controls, shared with the registry so that time can be moved
    // forward without waiting.
    auto clock_s = std::make_shared<std::atomic<long>>(1000);
    auto jobs =
        std::make_shared<JobRegistry>([clock_s] { return MonotonicInstant(std::chrono::seconds(clock_s->load())); });
    // With no app handle, each accepted job ends at once in "error", so the registry fills with
    // finished jobs.
    Downloads d({.with_app = false, .jobs = jobs});

    // A finished job that the next registration would prune.
    const std::string old = d.post(Json::parse(R"({"folder_name":"a","items":[{"url":"http://x","filename":"f"}]})"));
    // Waiting for the end first makes the old job finished before the clock moves, so it becomes a
    // job that the next registration prunes.
    EXPECT_EQ(d.final_of(old)["error"], "无桌面环境（app handle 缺失）");
    // Moves the clock two hours ahead, past the age at which a finished job counts as expired for
    // pruning.
    clock_s->store(1000 + 7200);

    auto items = [](int n, const std::string& url) {
        Json a = Json::array();
        for (int i = 0; i < n; ++i) a.push_back({{"url", url}, {"filename", "f" + std::to_string(i)}});
        return a;
    };
    const std::string one = R"([{"url":"http://h/x","filename":"f"}])";
    const std::string bad_2_and_5 =
        R"([{"url":"http://a","filename":"f"},{"url":"https://b","filename":"f"},{"url":"HTTP://c","filename":"f"},)"
        R"({"url":"http://d","filename":"f"},{"url":"http://e","filename":"f"},{"url":"ftp://g","filename":"f"}])";
    const std::string parse = "请求体解析失败: ";
    struct Case {
        std::string body, message;
    } cases[] = {
        {R"({"folder_name":"  ","items":)" + one + "}", "folder_name 不能为空"},
        {R"({"folder_name":"　　","items":)" + one + "}", "folder_name 不能为空"},
        {R"({"folder_name":"","items":[]})", "folder_name 不能为空"},
        {R"({"folder_name":"a","items":[]})", "items 数量非法（0，允许 1..=100）"},
        {to_json_text(Json{{"folder_name", "a"}, {"items", items(101, "ftp://x")}}),
         "items 数量非法（101，允许 1..=100）"},
        {R"({"folder_name":"a","items":)" + bad_2_and_5 + "}", "items[2].url 仅允许 http(s) 协议: HTTP://c"},
        {R"({"folder_name":"a","items":[{"url":" http://x","filename":"f"}]})",
         "items[0].url 仅允许 http(s) 协议:  http://x"},
        {R"({"folder_name":"a","items":[{"url":"https:/x","filename":"f"}]})",
         "items[0].url 仅允许 http(s) 协议: https:/x"},
        {R"({"folder_name":"a","items":[{"url":"ftp://x","filename":"f"}]})",
         "items[0].url 仅允许 http(s) 协议: ftp://x"},
        {"", parse + "EOF while parsing a value at line 1 column 0"},
        {"{}", parse + "missing field `folder_name` at line 1 column 2"},
        {R"({"folder_name":"a"})", parse + "missing field `items` at line 1 column 19"},
        {R"({"folder_name":"a","items":[{}]})", parse + "missing field `url` at line 1 column 30"},
        {R"({"folder_name":"a","items":[{"url":"http://x"}]})", parse + "missing field `filename` at line 1 column 46"},
        {R"({"folder_name":"a","folder_name":"b","items":[]})",
         parse + "duplicate field `folder_name` at line 1 column 32"},
        {R"({"folder_name":null,"items":[]})", parse + "invalid type: null, expected a string at line 1 column 19"},
        {R"({"folder_name":"a","items":{}})", parse + "invalid type: map, expected a sequence at line 1 column 27"},
        {R"({"folder_name":"a","items":[5]})",
         parse + "invalid type: integer `5`, expected struct DownloadItemReq at line 1 column 29"},
        {"5", parse + "invalid type: integer `5`, expected struct DownloadRequest at line 1 column 1"},
        {R"(["a"])", parse + "invalid length 1, expected struct DownloadRequest with 2 elements at line 1 column 5"},
        {R"(["a",[["http://x"]]])",
         parse + "invalid length 1, expected struct DownloadItemReq with 2 elements at line 1 column 18"},
        {R"(["a",[["http://x","f"]],3])", parse + "trailing characters at line 1 column 25"},
        {R"({"folder_name":"a","items":[]} x)", parse + "trailing characters at line 1 column 32"},
    };
    // Takes both the eviction order and the task count under the lock, so one call gives a
    // consistent picture of the registry.
    auto registry = [&] {
        std::lock_guard lk(jobs->mutex);
        return std::pair(std::vector<std::string>(jobs->order.begin(), jobs->order.end()), jobs->tasks.size());
    };
    const auto before = registry();
    for (const auto& c : cases) {
        const auto r = d.env.post("/api/downloads", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, to_json_text(Json{{"code", 101}, {"data", nullptr}, {"message", c.message}})) << c.body;
    }
    // None of the refused requests registered, evicted or pruned anything.
    EXPECT_EQ(registry(), before);
    // Refusals also leave the expired job in place, because pruning happens only on a registration
    // that succeeds.
    EXPECT_EQ(d.env.get("/api/downloads/" + old).status, 200);

    const std::string accepted[] = {
        R"({"folder_name":" a ","items":)" + one + "}",
        to_json_text(Json{{"folder_name", "a"}, {"items", items(1, "http://h/x")}}),
        to_json_text(Json{{"folder_name", "a"}, {"items", items(100, "https://h/x")}}),
        R"({"folder_name":"a","items":[{"url":"http://","filename":""}]})",
        R"(["a",[["http://h/x","f.jpg"],["https://h/y","g.jpg"]]])",
        R"({"x":{"deep":[1,[2,{"z":null}]]},"items":[{"filename":"f","extra":true,"url":"http://h/x"}],"folder_name":"a","y":[]})",
    };
    const std::regex id_form("dl_[0-9]+_[0-9a-f]+");
    for (const auto& body : accepted) {
        const auto r = d.env.post("/api/downloads", body);
        ASSERT_EQ(r.status, 200) << body << "\n" << r.body;
        const Json j = json_of(r);
        // The envelope has exactly the members code, message and data, and data holds only
        // task_id.
        EXPECT_EQ(j.size(), 3u);
        EXPECT_EQ(j["code"], 0);
        EXPECT_EQ(j["message"], "ok");
        ASSERT_EQ(j["data"].size(), 1u) << r.body;
        EXPECT_TRUE(std::regex_match(j["data"]["task_id"].get<std::string>(), id_form)) << r.body;
        // Waiting for each task to end keeps the destructor from timing out and proves that every
        // accepted body makes a real task.
        EXPECT_EQ(d.final_of(j["data"]["task_id"])["state"], "error");
    }
    // The first accepted request pruned the expired job.
    EXPECT_EQ(d.env.get("/api/downloads/" + old).status, 404);
}

// ---------------------------------------------------------------- dialog and task

TEST(DownloadTask, DismissedDialogCancelsAndLeavesNothing) {
    Downloads d;
    const std::string id = d.batch("spring", {{"/a.txt", "a.txt"}});
    // The stream is opened while the dialog is still pending, so its first event is the waiting
    // snapshot.
    EventStream s(d.env.port(), id);
    EXPECT_EQ(s.head.status, 200);
    EXPECT_EQ(s.head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(s.head.header("Cache-Control"), "no-cache");
    EXPECT_EQ(s.head.header("Access-Control-Allow-Origin"), kAllowedOrigin);
    const std::string waiting = snap("waiting_folder", 1, 0, "null", "[]", "[]", "null", "null");
    EXPECT_EQ(s.next_event(), waiting);
    // The answer is pushed only after the dialog has been requested, so it is the answer to that
    // dialog.
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(FolderDismissed{});
    const std::string cancelled = snap("cancelled", 1, 0, "null", "[]", "[]", "null", "null");
    // After the cancelled snapshot the body ends, so exactly one more event follows the first.
    EXPECT_EQ(s.rest(), std::vector<std::string>{cancelled});

    EXPECT_EQ(d.status(id), Json::parse(cancelled));
    // A dismissed dialog leaves no trace: no batch folder, no remembered setting, no fetch and no
    // notification.
    EXPECT_TRUE(entries(d.pick).empty());
    EXPECT_FALSE(fs::exists(d.tmp.path() / "store" / "settings.json"));
    EXPECT_TRUE(d.files.requests().empty());
    EXPECT_TRUE(d.app->notifications().empty());
    const auto dialogs = d.app->dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "选择素材保存位置");
}

TEST(DownloadTask, TwoGoodItemsOnTheEventStreamThenTheStatusRoute) {
    Downloads d;
    d.files.set("/a", TestReply::text(200, "first"));
    d.files.set("/b", TestReply::text(200, ""));
    const std::string id = d.batch("spring", {{"/a", "a.txt"}, {"/b", "b.txt"}});
    // Fresh, with the dialog open.
    EXPECT_EQ(d.status(id), Json::parse(snap("waiting_folder", 2, 0, "null", "[]", "[]", "null", "null")));

    EventStream s(d.env.port(), id);
    EXPECT_EQ(s.next_event(), snap("waiting_folder", 2, 0, "null", "[]", "[]", "null", "null"));
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    const std::string f = q(d.batch_folder("spring"));
    // The first running snapshot carries the folder. Each item then adds one snapshot naming it as
    // current and one after it is counted, and a final "done" snapshot closes the stream: 1 + 2 ×
    // 2 + 1 = 6 events.
    const std::vector<std::string> want = {
        snap("running", 2, 0, "null", "[]", "[]", f, "null"),
        snap("running", 2, 0, q("a.txt"), "[]", "[]", f, "null"),
        snap("running", 2, 1, "null", R"(["a.txt"])", "[]", f, "null"),
        snap("running", 2, 1, q("b.txt"), R"(["a.txt"])", "[]", f, "null"),
        snap("running", 2, 2, "null", R"(["a.txt","b.txt"])", "[]", f, "null"),
        snap("done", 2, 2, "null", R"(["a.txt","b.txt"])", "[]", f, "null"),
    };
    EXPECT_EQ(s.rest(), want);

    const fs::path folder = d.batch_folder("spring");
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(testing::read_file(folder / "a.txt"), "first");
    // An empty body still counts as a success and leaves an empty file.
    EXPECT_EQ(testing::read_file(folder / "b.txt"), "");
    ASSERT_TRUE(d.app->wait_notifications(1));
    EXPECT_EQ(d.app->notifications()[0].title, "dedu · 下载完成");
    EXPECT_EQ(d.app->notifications()[0].body, "spring_250307：2 个素材已全部下载完成");
    // Every item request carries the user agent configured for the download client.
    for (const auto& r : d.files.requests()) EXPECT_EQ(r.header("User-Agent"), "ve-reraraded/1.1.0");

    // The final job answers later with the same text as its last event.
    const auto later = d.env.get("/api/downloads/" + id);
    EXPECT_EQ(later.status, 200);
    // The status body embeds the same snapshot text, in the envelope's member order code, data,
    // message.
    EXPECT_EQ(later.body, R"({"code":0,"data":)" + want.back() + R"(,"message":"ok"})");
    // A stream opened after the end: exactly its final event.
    EventStream after(d.env.port(), id);
    // A stream opened after the end gets only the final snapshot, and then its body ends.
    EXPECT_EQ(after.rest(), std::vector<std::string>{want.back()});
}

TEST(DownloadTask, UnknownTaskOnBothRoutes) {
    Downloads d;
    // Both routes give the same JSON 404 with code 107 for an id that was never registered.
    for (const std::string target : {"/api/downloads/dl_1_0", "/api/downloads/dl_1_0/events"}) {
        const auto r = d.env.get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, R"({"code":107,"data":null,"message":"下载任务不存在: dl_1_0"})");
    }
}

TEST(DownloadTask, WithoutAppHandleTheJobFails) {
    Downloads d({.with_app = false});
    const std::string id = d.batch("spring", {{"/a", "a.txt"}});
    // Both sides go through parse and dump, so the comparison ignores formatting and checks only
    // the values.
    EXPECT_EQ(d.final_of(id).dump(),
              Json::parse(snap("error", 1, 0, "null", "[]", "[]", "null", q("无桌面环境（app handle 缺失）"))).dump());
    EXPECT_TRUE(d.files.requests().empty());
}

TEST(DownloadTask, KeepAliveWhileTheDialogIsOpen) {
    // A short keep-alive interval makes several keep-alives arrive while the dialog is still open.
    Downloads d({.keep_alive = 50ms});
    const std::string id = d.batch("spring", {{"/a", "a.txt"}});
    EventStream s(d.env.port(), id);
    EXPECT_EQ(s.next_event(), snap("waiting_folder", 1, 0, "null", "[]", "[]", "null", "null"));
    // Three frames in a row are keep-alives, because nothing changes while the dialog waits.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.next_frame(), ":\n\n");
    d.app->push_answer(FolderDismissed{});
    // Keep-alives may still come before the last event.
    std::optional<std::string> f;
    // Skips any keep-alives that were already in flight when the dismissal happened.
    while ((f = s.next_frame()) && *f == ":\n\n") {
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(EventStream::data_of(*f), snap("cancelled", 1, 0, "null", "[]", "[]", "null", "null"));
    // The body ends right after the final snapshot.
    EXPECT_EQ(s.next_frame(), std::nullopt);
}

TEST(DownloadTask, AClientThatGoesAwayReleasesItsSubscription) {
    Downloads d;
    const std::string id = d.batch("spring", {{"/a", "a.txt"}});
    auto job = d.job(id);
    ASSERT_TRUE(job);
    // The count of job owners before any stream opens; it must come back to this value after both
    // streams close.
    const long held = job.use_count();
    {
        EventStream s(d.env.port(), id);
        s.next_event();
        EventStream t(d.env.port(), id);
        t.next_event();
        // Each open stream holds its own receiver on the job's update channel.
        EXPECT_EQ(job->updates.receiver_count(), 2u);
    }
    // Once the client sockets close, the server notices, drops both receivers and releases its
    // references to the job.
    EXPECT_TRUE(wait_until([&] { return job->updates.receiver_count() == 0; }));
    EXPECT_TRUE(wait_until([&] { return job.use_count() == held; }));
    // Dismissing the dialog lets the task end, so the destructor's checks pass.
    d.app->push_answer(FolderDismissed{});
}

// Each entry under /proc/self/task is one thread of this process, so this works only on Linux.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The answer to a request on a new connection; nothing when no answer began
// within `timeout`.
std::optional<testing::ProbeResponse> answer_within(std::uint16_t port, const std::string& method,
                                                    const std::string& target, const std::string& body,
                                                    std::chrono::milliseconds timeout) {
    // A new connection is used each time, so every request may land on a different event loop.
    testing::HttpProbe p(port);
    p.send_raw(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kAllowedOrigin +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    pollfd pfd{static_cast<int>(p.socket().native_handle()), POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error; in both cases nothing is returned.
    // Only the first answer byte is waited for; after that read_response reads the whole reply.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    return p.read_response();
}

// Batches whose dialogs nobody answers hold no thread: folders and pictures
// are still served at once, and the process keeps its few threads.
TEST(DownloadTask, OpenDialogsHoldNoThreads) {
    Downloads d;
    const auto folder = R"({"path":"albums/a"})";
    const auto picture = R"({"mode":"data","data_url":"data:image/png;base64,AAAA","filename":"a.png"})";
    // The baseline number of app handle owners, reached again only when every task has let go of
    // the handle.
    const long app_users = d.app.use_count();
    // Threads started on first use are counted before the dialogs.
    ASSERT_EQ(d.env.post("/api/folders", folder).status, 200);
    ASSERT_EQ(d.env.post("/api/images/save", picture).status, 200);
    const std::size_t threads_before = thread_count();

    constexpr std::size_t dialogs = 600;  // more than the blocking pool has threads
    // Every batch opens a dialog that is never answered, so 600 tasks wait at the same time.
    for (std::size_t i = 0; i < dialogs; ++i) d.batch("b" + std::to_string(i), {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(dialogs));

    // Both routes must answer within ten seconds while all the dialogs are open.
    for (const auto& [target, body] : {std::pair{"/api/folders", folder}, {"/api/images/save", picture}}) {
        SCOPED_TRACE(target);
        const auto r = answer_within(d.env.port(), "POST", target, body, 10s);
        ASSERT_TRUE(r) << "no answer while the dialogs are open";
        EXPECT_EQ(r->status, 200) << r->body;
    }
    // The batches' short start-up work (settings store, windows) may grow the
    // blocking pool for a moment; those threads idle out, a thread held by a
    // dialog would not.
    EXPECT_TRUE(wait_until([&] { return thread_count() < threads_before + 20; }))
        << "threads before the dialogs: " << threads_before << ", now: " << thread_count();

    // The registry keeps only the newest tasks; every task ends once its dialog is dismissed.
    d.app->dismiss_all();
    // The count falls back to the baseline only after every task, evicted or not, has ended and
    // dropped the handle.
    EXPECT_TRUE(wait_until([&] { return d.app.use_count() == app_users; }));
}

// A task dropped from the registry whose dialog waits gives it up and ends
// cancelled; the one whose dialog is on screen keeps it and goes on to its
// end; the tasks still registered keep theirs.
TEST(DownloadTask, AnEvictedTaskGivesUpItsWaitingDialogOnly) {
    Downloads d;
    // The first dialog is the one on screen, and the later dialogs queue behind it.
    const std::string shown = d.batch("shown", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    const std::string waiting = d.batch("waiting", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(2));
    EventStream shown_events(d.env.port(), shown), waiting_events(d.env.port(), waiting);
    const std::string fresh = snap("waiting_folder", 1, 0, "null", "[]", "[]", "null", "null");
    EXPECT_EQ(shown_events.next_event(), fresh);
    EXPECT_EQ(waiting_events.next_event(), fresh);
    std::vector<std::string> newer;
    // Fills the registry up to its cap, with all of those dialogs requested.
    for (std::size_t i = 2; i < MAX_TRACKED_JOBS; ++i)
        newer.push_back(d.batch("b" + std::to_string(i), {{"/a", "a.txt"}}));
    ASSERT_TRUE(d.app->wait_dialogs(MAX_TRACKED_JOBS));
    EXPECT_EQ(d.app->open_dialogs(), MAX_TRACKED_JOBS);

    // Two more evict the two oldest.
    newer.push_back(d.batch("last", {{"/a", "a.txt"}}));
    newer.push_back(d.batch("after last", {{"/a", "a.txt"}}));
    // The evicted task whose dialog was only waiting gives the dialog up and ends cancelled.
    EXPECT_EQ(waiting_events.rest(),
              std::vector<std::string>{snap("cancelled", 1, 0, "null", "[]", "[]", "null", "null")});
    // Both evicted tasks are gone from the registry, even though shown is still alive.
    for (const auto& id : {shown, waiting}) EXPECT_EQ(d.env.get("/api/downloads/" + id).status, 404) << id;
    ASSERT_TRUE(d.app->wait_dialogs(MAX_TRACKED_JOBS + 2));
    // MAX_TRACKED_JOBS + 2 dialogs were requested, and one was given up by waiting, so
    // MAX_TRACKED_JOBS + 1 stay open.
    EXPECT_TRUE(wait_until([&] { return d.app->open_dialogs() == MAX_TRACKED_JOBS + 1; }));
    for (const auto& id : newer) EXPECT_EQ(d.status(id)["state"], "waiting_folder") << id;

    // The next answer is the shown dialog's: its task runs to its end.
    d.files.set("/a", TestReply::text(200, "x"));
    // The next answer goes to the dialog on screen, which belongs to the evicted shown task.
    d.app->push_answer(d.pick);
    const std::vector<std::string> rest = shown_events.rest();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(Json::parse(rest.back())["state"], "done") << rest.back();
    EXPECT_EQ(testing::read_file(fs::path(d.batch_folder("shown")) / "a.txt"), "x");
    for (const auto& id : newer) EXPECT_EQ(d.status(id)["state"], "waiting_folder") << id;
    // Shown's dialog closed, so one fewer is open: MAX_TRACKED_JOBS + 1 − 1.
    EXPECT_EQ(d.app->open_dialogs(), MAX_TRACKED_JOBS);
}

// The settings store is read on the blocking pool: while it is slow, every
// event loop still serves (connections are spread over the loops in turn).
TEST(DownloadTask, ASlowSettingsStoreHoldsUpNoEventLoop) {
    Downloads d;
    // Holds every read of the settings store, so the task stays inside a blocking call until the
    // destructor releases it.
    d.app->hold_store(true);
    const std::string id = d.batch("spring", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_store_calls(1));
    // worker_count() + 1 connections are spread over the loops in turn, so each loop gets at least
    // one of them; a loop blocked by the store read would leave one answer missing.
    for (unsigned i = 0; i <= runtime().worker_count(); ++i) {
        SCOPED_TRACE(i);
        const auto r = answer_within(d.env.port(), "GET", "/api/downloads/" + id, "", 10s);
        ASSERT_TRUE(r) << "a loop is blocked";
        EXPECT_EQ(r->status, 200);
    }
}

TEST(DownloadTask, RemembersThePickedFolderForTheNextDialog) {
    Downloads d;
    const std::string first = d.batch("spring", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    EXPECT_EQ(d.final_of(first)["state"], "done");
    // After a successful pick, the chosen folder is saved as last_download_dir in the store's
    // settings file.
    EXPECT_EQ(Json::parse(testing::read_file(d.tmp.path() / "store" / "settings.json")),
              Json({{"last_download_dir", d.pick.string()}}));

    const std::string second = d.batch("spring", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(2));
    // The next dialog starts in the folder that was remembered.
    EXPECT_EQ(d.app->dialogs()[1].start, d.pick);
    d.app->push_answer(FolderDismissed{});
    EXPECT_EQ(d.final_of(second)["state"], "cancelled");
}

TEST(DownloadTask, ANonTextRememberedValueFallsBackToPicturesAndIsOverwritten) {
    testing::TempDir home;
    fs::create_directories(home.path() / ".config");
    // A user-dirs file puts the Pictures folder at $HOME/Pics, so the fallback start folder is
    // under the fake home.
    testing::write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Pics\"\n");
    testing::ScopedEnv h("HOME", home.path().c_str());
    // XDG_CONFIG_HOME is unset so that the lookup uses $HOME/.config, where the file was just
    // written.
    testing::ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    Downloads d;
    fs::create_directories(d.tmp.path() / "store");
    // A number where a path is expected is treated as if nothing were remembered.
    testing::write_file(d.tmp.path() / "store" / "settings.json", R"({"last_download_dir":5})");

    const std::string id = d.batch("spring", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    // With no usable remembered value, the dialog starts in the Pictures folder.
    EXPECT_EQ(d.app->dialogs()[0].start, home.path() / "Pics");
    d.app->push_answer(d.pick);
    EXPECT_EQ(d.final_of(id)["state"], "done");
    // The number is replaced by the picked path after the batch succeeds.
    EXPECT_EQ(Json::parse(testing::read_file(d.tmp.path() / "store" / "settings.json"))["last_download_dir"],
              d.pick.string());
}

// Window "main" is shown around the dialog by the desktop, while the dialog
// is on screen.
TEST(DownloadTask, TheDialogAsksForWindowMainAroundIt) {
    Downloads d;
    const std::string id = d.batch("spring", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    EXPECT_EQ(d.app->dialogs()[0].title, "选择素材保存位置");
    EXPECT_EQ(d.app->dialogs()[0].window, "main");
    d.app->push_answer(FolderDismissed{});
    EXPECT_EQ(d.final_of(id)["state"], "cancelled");
}

TEST(DownloadTask, DialogAnswersThatFailTheJob) {
    struct Case {
        std::function<FolderPick(const fs::path& pick)> answer;
        std::string error_prefix;
    } cases[] = {
        {[](const fs::path& p) { return FolderPick(p / "vanished"); },
         "canonicalize 授权目录失败: No such file or directory (os error 2)"},
        {[](const fs::path&) { return FolderPick(FolderUrl{"https://example.com/pics"}); },
         "所选路径无法解析: URL is not a valid path"},
        {[](const fs::path&) { return FolderPick(FolderFailed{"no portal"}); }, "打开目录选择窗失败: no portal"},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, so no registry entry, store file or notification is
        // carried over from an earlier case.
        Downloads d;
        const std::string id = d.batch("spring", {{"/a", "a.txt"}});
        ASSERT_TRUE(d.app->wait_dialogs(1));
        d.app->push_answer(c.answer(d.pick));
        const Json last = d.final_of(id);
        EXPECT_EQ(last["state"], "error");
        EXPECT_EQ(last["error"], c.error_prefix);
        EXPECT_TRUE(last["folder"].is_null());
        // A failed answer leaves nothing behind: no batch folder, no remembered folder and no
        // notification.
        EXPECT_TRUE(entries(d.pick).empty());
        EXPECT_FALSE(fs::exists(d.tmp.path() / "store" / "settings.json"));
        EXPECT_TRUE(d.app->notifications().empty());
    }
}

TEST(DownloadTask, AFileUrlAnswerIsUsedAsItsPath) {
    Downloads d;
    d.files.set("/a", TestReply::text(200, "x"));
    const std::string id = d.batch("spring", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(FolderUrl{"file://" + d.pick.string()});
    const Json last = d.final_of(id);
    EXPECT_EQ(last["state"], "done");
    EXPECT_EQ(last["folder"], d.batch_folder("spring"));
    EXPECT_EQ(testing::read_file(fs::path(d.batch_folder("spring")) / "a.txt"), "x");
}

TEST(DownloadTask, BatchNamesAreCleaned) {
    Downloads d;
    d.files.set("/a", TestReply::text(200, "x"));
    // ':' and '?' are replaced by '_' in the folder name.
    const std::string ok = d.batch("a:b?c", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    EXPECT_EQ(d.final_of(ok)["folder"], d.batch_folder("a_b_c"));
    EXPECT_TRUE(fs::is_regular_file(fs::path(d.batch_folder("a_b_c")) / "a.txt"));

    // Dots and blanks pass the request check but clean to nothing; the
    // folder is remembered all the same.
    const std::string dots = d.batch(". .", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(2));
    d.app->push_answer(d.pick);
    const Json last = d.final_of(dots);
    EXPECT_EQ(last["state"], "error");
    EXPECT_EQ(last["error"], "名称清洗后为空");
    // Only the first batch made a folder, and only its single item was fetched.
    EXPECT_EQ(entries(d.pick), std::vector<std::string>{"a_b_c_250307"});
    EXPECT_EQ(d.files.requests().size(), 1u);
}

// Without a clock of the test's, the folder is named by the local date at
// the time the batch runs (read from the snapshot: a run may cross midnight).
TEST(DownloadTask, TheBatchFolderIsNamedByTodaysLocalDate) {
    Downloads d({.fixed_date = false});
    d.files.set("/a", TestReply::text(200, "x"));
    // The date is read both before and after the run, so either value is accepted when the run
    // crosses midnight.
    const std::string before = today();
    const std::string id = d.batch("spring", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    const Json last = d.final_of(id);
    const std::string after = today();
    const fs::path folder = last["folder"].get<std::string>();
    // The batch folder sits directly in the canonical picked folder.
    EXPECT_EQ(folder.parent_path(), d.root);
    EXPECT_TRUE(folder.filename() == "spring_" + before || folder.filename() == "spring_" + after) << folder;
    EXPECT_EQ(testing::read_file(folder / "a.txt"), "x");
    ASSERT_TRUE(d.app->wait_notifications(1));
    EXPECT_EQ(d.app->notifications()[0].body, folder.filename().string() + "：1 个素材已全部下载完成");
}

TEST(DownloadTask, ABatchFolderLinkedOutsideThePickedFolderIsRefused) {
    Downloads d;
    d.files.set("/a", TestReply::text(200, "x"));
    testing::TempDir outside;
    // The batch folder's path already holds a link that points outside the picked folder.
    fs::create_directory_symlink(outside.path(), d.batch_folder("spring"));
    const std::string id = d.batch("spring", {{"/a", "a.txt"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    const Json last = d.final_of(id);
    EXPECT_EQ(last["state"], "error");
    EXPECT_TRUE(last["error"].get<std::string>().starts_with("路径越出白名单根: ")) << last;
    // The refusal comes before any fetch, so nothing is written through the link and nothing is
    // requested.
    EXPECT_TRUE(entries(outside.path()).empty());
    EXPECT_TRUE(d.files.requests().empty());
}

// The batch folder changed between two items: the first file stays where it
// was written, the later items fail with the write error and nothing is
// written anywhere else, no temporary file either.
TEST(DownloadTask, AFolderSwappedBetweenItemsWritesNothingElsewhere) {
    struct Row {
        const char* name;
        // Each row changes the batch folder on disk while the second item's reply is held.
        void (*swap)(const fs::path& folder, const fs::path& moved, const fs::path& other);
    } rows[] = {
        {"a link to another folder in its place",
         [](const fs::path& folder, const fs::path& moved, const fs::path& other) {
             fs::rename(folder, moved);
             fs::create_directory_symlink(other, folder);
         }},
        {"another folder in its place",
         [](const fs::path& folder, const fs::path& moved, const fs::path&) {
             fs::rename(folder, moved);
             fs::create_directory(folder);
         }},
        {"moved out of the picked folder, a link to it in its place",
         [](const fs::path& folder, const fs::path& moved, const fs::path&) {
             fs::rename(folder, moved);
             fs::create_directory_symlink(moved, folder);
         }},
        {"moved away",
         [](const fs::path& folder, const fs::path& moved, const fs::path&) { fs::rename(folder, moved); }},
        {"removed", [](const fs::path& folder, const fs::path&, const fs::path&) { fs::remove_all(folder); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Downloads d;
        d.files.set("/a", TestReply::text(200, "first"));
        // A held reply keeps the second item in flight until release_held, so the swap happens
        // strictly after the first write and before the second.
        d.files.set("/b", TestReply{.body = "second", .held = true});
        d.files.set("/c", TestReply::text(200, "third"));
        const fs::path other = d.tmp.path() / "other";
        const fs::path moved = d.tmp.path() / "moved";
        fs::create_directories(other);
        const std::string id = d.batch("spring", {{"/a", "a.txt"}, {"/b", "b.txt"}, {"/c", "c.txt"}});
        ASSERT_TRUE(d.app->wait_dialogs(1));
        d.app->push_answer(d.pick);
        // Two requests have arrived: the first item is written and the second is waiting on its
        // reply.
        ASSERT_TRUE(d.files.wait_for_requests(2));  // the first item is in place, the second held
        const fs::path folder = d.batch_folder("spring");
        row.swap(folder, moved, other);
        d.files.release_held();
        const Json last = d.final_of(id);
        // Every swap is expected to give the same ENOENT message for both later items.
        const std::string write_failed = "写文件失败: " + os::os_error(ENOENT).message;
        EXPECT_EQ(last["succeeded"], Json::parse(R"(["a.txt"])"));
        EXPECT_EQ(last["failed"], Json({{{"filename", "b.txt"}, {"reason", write_failed}},
                                        {{"filename", "c.txt"}, {"reason", write_failed}}}));
        EXPECT_TRUE(entries(other).empty());
        // In the "removed" row there is no moved folder; in the other rows it holds only the first
        // file.
        if (fs::exists(moved)) {
            EXPECT_EQ(entries(moved), std::vector<std::string>{"a.txt"});
        }
        // symlink_status does not follow links, so a link left in place is skipped; a real folder
        // in place must be empty.
        if (fs::is_directory(fs::symlink_status(folder))) {
            EXPECT_TRUE(entries(folder).empty());
        }
    }
}

// ---------------------------------------------------------------- items

TEST(DownloadItems, StatusFailuresAndRetries) {
    Downloads d;
    d.files.set("/gone", TestReply::text(404, "no"));
    d.files.set("/busy", TestReply::text(503, "later"));
    // 503 then 404: the retry stops at the first answer that is not worth retrying, giving two
    // attempts.
    d.files.set_sequence("/busy-then-gone", {TestReply::text(503, "later"), TestReply::text(404, "no")});
    d.files.set("/ok", TestReply::text(200, "fine"));
    // A 3xx that is not followed is the answer.
    d.files.set("/choices", TestReply::redirect("/ok", 300));
    const std::string id = d.batch("spring", {{"/gone", "a.jpg"},
                                              {"/busy", "b.jpg"},
                                              {"/busy-then-gone", "c.jpg"},
                                              {"/ok", "d.jpg"},
                                              {"/choices", "e.jpg"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    const Json last = d.final_of(id);
    EXPECT_EQ(last["done"], 5);
    EXPECT_EQ(last["succeeded"], Json::parse(R"(["d.jpg"])"));
    EXPECT_EQ(last["failed"], Json::parse(R"([{"filename":"a.jpg","reason":"HTTP 404"},)"
                                          R"({"filename":"b.jpg","reason":"HTTP 503"},)"
                                          R"({"filename":"c.jpg","reason":"HTTP 404"},)"
                                          R"({"filename":"e.jpg","reason":"HTTP 300"}])"));

    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals;
    for (const auto& r : d.files.requests()) arrivals[r.target].push_back(r.arrived);
    // 404, 300 and 200 each cost one request; only 503 is retried.
    EXPECT_EQ(arrivals["/gone"].size(), 1u);
    EXPECT_EQ(arrivals["/choices"].size(), 1u);
    EXPECT_EQ(arrivals["/ok"].size(), 1u);
    EXPECT_EQ(arrivals["/busy-then-gone"].size(), 2u);
    // Three requests are made for the constant 503, which is MAX_FETCH_ATTEMPTS.
    ASSERT_EQ(arrivals["/busy"].size(), 3u);
    EXPECT_GE(arrivals["/busy"][1] - arrivals["/busy"][0], 100ms);
    EXPECT_GE(arrivals["/busy"][2] - arrivals["/busy"][1], 300ms);
    // The upper bound shows that the test delays, not the product's longer ones, were used.
    EXPECT_LT(arrivals["/busy"][2] - arrivals["/busy"][0], 10s);
    EXPECT_EQ(entries(d.batch_folder("spring")), std::vector<std::string>{"d.jpg"});
    ASSERT_TRUE(d.app->wait_notifications(1));
    // The notification counts successes and failures when some items failed.
    EXPECT_EQ(d.app->notifications()[0].body, "spring_250307：1 个成功，4 个失败，请检查");
}

// The file is written only once there is something to write: a refused
// item fails for its answer, not for the folder.
TEST(DownloadItems, AnUnwritableBatchFolderFailsOnlyTheItemsThatGotAPicture) {
    Downloads d;
    d.files.set("/gone", TestReply::text(404, "no"));
    d.files.set("/ok", TestReply::text(200, "fine"));
    d.files.set("/empty", TestReply::text(200, ""));
    const fs::path folder = d.batch_folder("spring");
    fs::create_directories(folder);
    testing::UnwritableDir locked(folder);
    // Root may ignore the permissions, in which case the folder stays writable and the test cannot
    // show anything.
    if (locked.error_code() == 0) GTEST_SKIP() << "this file system cannot make a folder unwritable for root";

    const std::string id = d.batch("spring", {{"/gone", "a.jpg"}, {"/ok", "b.jpg"}, {"/empty", "c.jpg"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    const Json last = d.final_of(id);
    // The expected reason is built from the error that UnwritableDir itself met, so it matches the
    // platform's message text.
    const std::string write_failed = "写文件失败: " + os::os_error(locked.error_code()).message;
    EXPECT_EQ(last["failed"], Json({{{"filename", "a.jpg"}, {"reason", "HTTP 404"}},
                                    {{"filename", "b.jpg"}, {"reason", write_failed}},
                                    {{"filename", "c.jpg"}, {"reason", write_failed}}}));
    std::vector<std::string> targets;
    for (const auto& r : d.files.requests()) targets.push_back(r.target);
    // All three items were fetched in order, so the folder error appears only at write time and
    // the 404 keeps its own reason.
    EXPECT_EQ(targets, (std::vector<std::string>{"/gone", "/ok", "/empty"}));
    EXPECT_TRUE(entries(folder).empty());
}

TEST(DownloadItems, NetworkFailuresLeaveNoPartialFile) {
    Downloads d({.fetch_timeout = 300ms});
    // Never answers: each attempt ends at the 300 ms timeout.
    d.files.set("/silent", TestReply{.never_answer = true});
    TestReply stalled = TestReply::generated(100000);
    // Sends 5000 bytes and then stalls, so the total timeout cuts the body off.
    stalled.stall_after = 5000;
    d.files.set("/stalled", stalled);
    TestReply cut = TestReply::generated(100000);
    // Closes the connection after 5000 of 100000 bytes.
    cut.cut_after = 5000;
    d.files.set("/cut", cut);
    d.files.set("/ok", TestReply::generated(70000));
    const std::string id = d.batch("spring", {{"/silent", "a.bin"},
                                              {"/stalled", "b.bin"},
                                              {"/cut", "c.bin"},
                                              {"/redirect/5/ok", "five.bin"},
                                              {"/redirect/6/ok", "six.bin"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    const Json last = d.final_of(id);
    const std::string net = "网络错误（超时/连接失败）";
    EXPECT_EQ(last["succeeded"], Json::parse(R"(["five.bin"])"));
    EXPECT_EQ(last["failed"], Json({{{"filename", "a.bin"}, {"reason", net}},
                                    {{"filename", "b.bin"}, {"reason", net}},
                                    {{"filename", "c.bin"}, {"reason", net}},
                                    {{"filename", "six.bin"}, {"reason", net}}}));
    std::map<std::string, int> attempts;
    for (const auto& r : d.files.requests()) ++attempts[r.target];
    // Each network failure is retried up to the full number of attempts.
    EXPECT_EQ(attempts["/silent"], 3);
    EXPECT_EQ(attempts["/stalled"], 3);
    EXPECT_EQ(attempts["/cut"], 3);
    EXPECT_EQ(entries(d.batch_folder("spring")), std::vector<std::string>{"five.bin"});
    // The 70000-byte body arrives whole, and the failed items leave no partial files.
    EXPECT_EQ(testing::read_file(fs::path(d.batch_folder("spring")) / "five.bin"), testing::generated_body(70000));
}

TEST(DownloadItems, TakenNamesGetNumberedNames) {
    Downloads d;
    d.files.set("/x", TestReply::text(200, "new"));
    const fs::path folder = d.batch_folder("spring");
    fs::create_directories(folder);
    // These names already exist, so numbered names must be found for the new files.
    for (const char* taken : {"archive.tar.gz", "README", ".env"}) testing::write_file(folder / taken, "old");
    const std::string id =
        d.batch("spring",
                {{"/x", "photo.jpg"}, {"/x", "photo.jpg"}, {"/x", "archive.tar.gz"}, {"/x", "README"}, {"/x", ".env"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    const Json last = d.final_of(id);
    EXPECT_EQ(last["succeeded"], Json::parse(R"(["photo.jpg","photo.jpg","archive.tar.gz","README",".env"])"));
    // The number goes before the last extension: "archive.tar.gz" becomes "archive.tar (1).gz",
    // "README" becomes "README (1)", and ".env" becomes " (1).env". The second "photo.jpg" of the
    // batch takes "photo (1).jpg", because the first one took the plain name.
    EXPECT_EQ(entries(folder),
              (std::vector<std::string>{" (1).env", ".env", "README", "README (1)", "archive.tar (1).gz",
                                        "archive.tar.gz", "photo (1).jpg", "photo.jpg"}));
    for (const char* taken : {"archive.tar.gz", "README", ".env"}) EXPECT_EQ(testing::read_file(folder / taken), "old");
    for (const char* fresh : {" (1).env", "README (1)", "archive.tar (1).gz", "photo (1).jpg", "photo.jpg"})
        EXPECT_EQ(testing::read_file(folder / fresh), "new") << fresh;
}

TEST(DownloadItems, WhenEveryNumberedNameIsTakenTheFileIsNotOverwritten) {
    Downloads d;
    d.files.set("/x", TestReply::text(200, "new"));
    const fs::path folder = d.batch_folder("spring");
    fs::create_directories(folder);
    testing::write_file(folder / "photo.jpg", "mine");
    // With the plain name and numbers 1 to 999 all taken, no free name is left.
    for (int n = 1; n <= 999; ++n) testing::write_file(folder / ("photo (" + std::to_string(n) + ").jpg"), "old");
    const std::string id = d.batch("spring", {{"/x", "photo.jpg"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    const Json last = d.final_of(id);
    ASSERT_EQ(last["failed"].size(), 1u);
    EXPECT_EQ(last["failed"][0]["filename"], "photo.jpg");
    EXPECT_TRUE(last["failed"][0]["reason"].get<std::string>().starts_with("写文件失败: ")) << last;
    EXPECT_EQ(testing::read_file(folder / "photo.jpg"), "mine");
    // The original file plus 999 numbered files makes 1000 entries.
    EXPECT_EQ(entries(folder).size(), 1000u);  // no temporary file left
    ASSERT_TRUE(d.app->wait_notifications(1));
    EXPECT_EQ(d.app->notifications()[0].body, "spring_250307：0 个成功，1 个失败，请检查");
}

// Temporary files that a killed batch left in its folder go once they are an
// hour old; a fresh one may belong to a batch in flight and stays.
TEST(DownloadItems, OldTemporaryFilesOfTheBatchFolderAreRemoved) {
    Downloads d;
    d.files.set("/x", TestReply::text(200, "new"));
    const fs::path folder = d.batch_folder("spring");
    fs::create_directories(folder);
    testing::write_file(folder / ".dedu-tmp-old00000", "left by a kill");
    testing::write_file(folder / ".dedu-tmp-fresh000", "in flight");
    // Set two hours back, past the one-hour age limit.
    fs::last_write_time(folder / ".dedu-tmp-old00000", fs::file_time_type::clock::now() - std::chrono::hours(2));
    const std::string id = d.batch("spring", {{"/x", "photo.jpg"}});
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    EXPECT_EQ(d.final_of(id)["succeeded"], Json::parse(R"(["photo.jpg"])"));
    // The old temporary file is gone, while the fresh one and the new photo stay.
    EXPECT_EQ(entries(folder), (std::vector<std::string>{".dedu-tmp-fresh000", "photo.jpg"}));
}

TEST(DownloadItems, ANameOfDotsFailsWithoutAFetch) {
    Downloads d;
    d.files.set("/ok", TestReply::text(200, "x"));
    // "..." cleans to nothing, so that item fails before any fetch and its URL is never requested.
    const std::string id = d.batch("spring", {{"/never", "..."}, {"/ok", "ok.txt"}});
    EventStream s(d.env.port(), id);
    s.next_event();
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    const std::string f = q(d.batch_folder("spring"));
    const std::string failed = R"([{"filename":"...","reason":"名称清洗后为空"}])";
    // The failed name shows no "current" snapshot: it counts as done and failed in one step, and
    // then the next item runs as usual.
    EXPECT_EQ(s.rest(), (std::vector<std::string>{
                            snap("running", 2, 0, "null", "[]", "[]", f, "null"),
                            snap("running", 2, 1, "null", "[]", failed, f, "null"),
                            snap("running", 2, 1, q("ok.txt"), "[]", failed, f, "null"),
                            snap("running", 2, 2, "null", R"(["ok.txt"])", failed, f, "null"),
                            snap("done", 2, 2, "null", R"(["ok.txt"])", failed, f, "null"),
                        }));
    for (const auto& r : d.files.requests()) EXPECT_NE(r.target, "/never");
}

TEST(DownloadItems, AFailedNotificationIsLoggedAndTheJobStaysDone) {
    struct Row {
        const char* name;
        // Each row breaks notifications in a different way, and `lines` holds the stderr lines
        // expected for that row.
        std::function<void(FakeAppHandle&)> break_notifications;
        std::vector<std::string> lines;
    } rows[] = {
        {"the service refuses",
         [](FakeAppHandle& a) { a.fail_notifications("org.freedesktop.Notifications was not provided"); },
         {"[qvzu] 完成系统通知发送失败: org.freedesktop.Notifications was not provided\n"}},
        {"the call throws",
         [](FakeAppHandle& a) { a.throw_from_notifications("bus gone"); },
         {"[qvzu] 批量下载的后台操作失败（发送完成通知）: bus gone\n",
          "[qvzu] 完成系统通知发送失败: background task failed\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Downloads d;
        d.files.set("/ok", TestReply::text(200, "x"));
        row.break_notifications(*d.app);
        const std::string id = d.batch("spring", {{"/ok", "ok.txt"}});
        auto job = d.job(id);
        ASSERT_TRUE(d.app->wait_dialogs(1));
        ::testing::internal::CaptureStderr();
        d.app->push_answer(d.pick);
        EXPECT_TRUE(d.app->wait_notifications(1));
        // The task has ended once only the registry and this test hold the job.
        EXPECT_TRUE(wait_until([&] { return job.use_count() == 2; }));
        const std::string err = ::testing::internal::GetCapturedStderr();
        for (const auto& line : row.lines) EXPECT_NE(err.find(line), std::string::npos) << err;
        // A notification that could not be sent does not change the job's final state.
        EXPECT_EQ(d.status(id)["state"], "done");
    }
}

// A reader that stops reading while a batch outruns it is brought up to
// date with a fresh snapshot, then gets what the channel still holds.
TEST(DownloadEvents, ASlowReaderGetsAFreshSnapshotAfterALag) {
    Downloads d;
    d.files.set("/ok", TestReply::text(200, "x"));
    TestReply held = TestReply::text(200, "last");
    held.held = true;
    d.files.set("/held", held);
    // Names that clean to nothing are recorded as received and cost no
    // fetch: they make each later snapshot large, so the socket fills soon.
    Json items = Json::array();
    // Forty failed entries of 16384 dots each make every later snapshot carry well over half a
    // megabyte, so the socket fills.
    for (int i = 0; i < 40; ++i)
        items.push_back({{"url", d.files.url("/never")}, {"filename", std::string(16384, '.')}});
    for (int i = 0; i < 59; ++i) items.push_back({{"url", d.files.url("/ok")}, {"filename", "f" + std::to_string(i)}});
    // The held last item keeps the task running, so the fresh snapshot shows it as current.
    items.push_back({{"url", d.files.url("/held")}, {"filename", "last"}});
    const std::string id = d.post({{"folder_name", "spring"}, {"items", items}});

    EventStream s(d.env.port(), id);
    EXPECT_EQ(Json::parse(s.next_event())["state"], "waiting_folder");
    ASSERT_TRUE(d.app->wait_dialogs(1));
    d.app->push_answer(d.pick);
    // Every item but the held one is done when its request arrives.
    ASSERT_TRUE(d.files.wait_for_requests(60, 60s));

    std::vector<Json> events;
    std::size_t drop = 0;  // index of the event after which `done` went back
    // Reads until done decreases. The larger value is the fresh snapshot sent after the lag, and
    // the smaller one is the first of the older events still left in the channel.
    while (drop == 0) {
        auto e = s.next_event();
        ASSERT_FALSE(e.empty());
        events.push_back(Json::parse(e));
        const std::size_t n = events.size();
        if (n >= 2 && events[n - 1]["done"] < events[n - 2]["done"]) drop = n - 2;
    }
    d.files.release_held();
    // The fresh snapshot shows the present: the last item under way.
    EXPECT_EQ(events[drop]["state"], "running");
    // 40 failed names and 59 ok items are done: 99 of 100.
    EXPECT_EQ(events[drop]["done"], 99);
    EXPECT_EQ(events[drop]["current"], "last");
    // Before the fresh snapshot, and again after the first event that follows it, done never goes
    // back.
    for (std::size_t i = 1; i < drop; ++i) EXPECT_LE(events[i - 1]["done"], events[i]["done"]);
    for (const auto& e : s.rest()) events.push_back(Json::parse(e));
    for (std::size_t i = drop + 2; i < events.size(); ++i) EXPECT_LE(events[i - 1]["done"], events[i]["done"]);
    // Snapshots were dropped: fewer events than changes.
    EXPECT_LT(events.size(), 1u + 1 + 40 + 2 * 60 + 1);
    EXPECT_EQ(events.back()["state"], "done");
    EXPECT_EQ(events.back()["done"], 100);
    EXPECT_EQ(events.back()["succeeded"].size(), 60u);
    // The last event equals what the status route reports.
    EXPECT_EQ(events.back(), d.status(id));
}

TEST(DownloadItems, TheProductWaits500And1500MsBeforeARetry) {
    // A default-built ServerConfig holds the product's retry delays.
    const ServerConfig product;
    EXPECT_EQ(product.fetch_retry_delays[0], 500ms);
    EXPECT_EQ(product.fetch_retry_delays[1], 1500ms);
}

TEST(SharedHttpClient, OneClientWithTheBatchSettings) {
    auto a = shared_http_client();
    ASSERT_TRUE(a);
    // Every call returns the same client instance.
    EXPECT_EQ(a, shared_http_client());
    EXPECT_EQ(a->options().user_agent, "ve-reraraded/1.1.0");
    EXPECT_EQ(a->options().redirect_limit, 5u);
    EXPECT_EQ(a->options().connect_timeout, std::chrono::milliseconds(15000));
    EXPECT_EQ(a->options().total_timeout, std::chrono::milliseconds(15000));
    EXPECT_TRUE(a->options().reuse_connections);
}

}  // namespace
}  // namespace dedu
