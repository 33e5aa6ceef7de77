// Batch downloads, measured in-process: the API server runs here with a
// desktop handle whose folder dialog answers a temporary folder.
//
//   downloads_bench --base URL --count N [--streams S] [--rounds R]
//                   [--curl PATH] [--work DIR]
//
// URL + "f<i>.bin" for i in 0..N-1 are the files (served by nginx, see
// downloads_bench.sh).
//
// (a) S event streams on one job of N items: each must end with the final
//     state, and the goal is that each gets every snapshot (2N + 3 events);
//     prints how many did, the process CPU time per delivered event
//     (getrusage), the share of it spent by this program's stream readers,
//     and the peak memory (VmHWM).
// (b) R rounds of: a batch of the N files against one curl process fetching
//     the same N files one after another over keep-alive (-o for each);
//     prints the median times and their ratio (goal: batch <= 1.2 x curl).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "core/jobs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/settings_store.hpp"

// Handed to posix_spawnp so curl starts with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A page origin that the origin guard lets through.
constexpr const char* ORIGIN = "http://localhost:5555";

// Every failed check ends the program here with exit status 1 and the reason on stderr.
[[noreturn]] void die(const std::string& why) {
    std::cerr << "downloads_bench: " << why << "\n";
    std::exit(1);
}

// The dialog waits for release(), then answers the folder.
class BenchApp final : public dedu::AppHandle {
public:
    BenchApp(fs::path store, fs::path pick) : stores_(std::move(store)), pick_(std::move(pick)) {}

    // Answers the oldest open dialog with the folder, or the next one to open.
    void release() {
        std::function<void(dedu::FolderPick)> done;
        {
            std::lock_guard lk(m_);
            // With no dialog open, the release is banked in releases_ and the next pick_folder
            // answers at once, so release() may come before or after the dialog opens.
            if (open_.empty()) {
                ++releases_;
                return;
            }
            done = std::move(open_.front());
            open_.pop_front();
        }
        // The callback runs after the lock is dropped, so a callback that calls back into this
        // object does not block on m_.
        done(pick_);
    }
    // opened_ counts every dialog ever opened and never falls, so n is a running total; post_batch
    // passes batch_no.
    void wait_opened(int n) {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return opened_ >= n; });
    }

    // Counts the dialog and wakes wait_opened; a banked release is used up to answer at once,
    // otherwise done waits in open_ for release(). The other arguments are ignored.
    void pick_folder(std::string_view, const std::optional<fs::path>&, std::string_view, std::stop_token,
                     std::function<void(dedu::FolderPick)> done) override {
        {
            std::lock_guard lk(m_);
            ++opened_;
            cv_.notify_all();
            if (releases_ == 0) {
                open_.push_back(std::move(done));
                return;
            }
            --releases_;
        }
        done(pick_);
    }
    dedu::Result<std::shared_ptr<dedu::SettingsStore>, std::string> store(std::string_view file) override {
        return stores_.open(file);
    }
    // Notifications are dropped and reported as sent.
    dedu::Status<std::string> notify(std::string_view, std::string_view) override { return dedu::Ok{}; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // opened_ is the total of dialogs opened, releases_ the releases that found no dialog open,
    // open_ the unanswered dialogs, oldest first.
    int opened_ = 0, releases_ = 0;
    std::deque<std::function<void(dedu::FolderPick)>> open_;
    dedu::SettingsStores stores_;
    fs::path pick_;
};

// A blocking one-shot request to the server: the body of the answer.
std::string request(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body) {
    // Each call opens its own io_context and connection and sends HTTP/1.1 with the Origin the
    // guard accepts; any status but 200 ends the program with that status and body.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> req(method == "POST" ? http::verb::post : http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::origin, ORIGIN);
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    if (res.result_int() != 200) die(target + " answered " + std::to_string(res.result_int()) + ": " + res.body());
    return res.body();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User and system time of the whole process, all threads included; seconds and microseconds
    // are summed apart and then joined.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the CPU clock c; many_streams passes the client thread's clock from pthread_getcpuclockid.
double thread_cpu_seconds(clockid_t c) {
    timespec t{};
    clock_gettime(c, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

long vm_hwm_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
}

// Command-line settings first, then the server state shared by the phases; start_server must run
// before many_streams and batch_against_curl.
struct Bench {
    std::string base;
    int count = 100;
    int streams = 1000;
    int rounds = 3;
    std::string curl = "curl";
    fs::path work;

    std::shared_ptr<BenchApp> app;
    std::shared_ptr<dedu::JobRegistry> jobs = std::make_shared<dedu::JobRegistry>();
    std::shared_ptr<dedu::ServerControl> control = std::make_shared<dedu::ServerControl>();
    std::uint16_t port = 0;
    fs::path pick;
    // Counts batches posted and names each; post_batch waits for dialog number batch_no, so it
    // relies on each batch opening one dialog.
    int batch_no = 0;

    void start_server() {
        pick = work / "pick";
        fs::create_directories(pick);
        app = std::make_shared<BenchApp>(work / "store", pick);
        dedu::ServerConfig cfg;
        // Port 0 lets the system choose; on_listening hands the bound port back through the
        // promise, which the callback shares so it stays valid as long as the callback is kept.
        cfg.endpoint.port(0);
        cfg.control = control;
        cfg.jobs = jobs;
        auto bound = std::make_shared<std::promise<std::uint16_t>>();
        cfg.on_listening = [bound](std::uint16_t p) { bound->set_value(p); };
        auto fut = bound->get_future();
        dedu::runtime().spawn(dedu::serve(cfg, app, "bench"));
        // Gives up if the server has not reported its port within 10 s.
        if (fut.wait_for(10s) != std::future_status::ready) die("the server did not start");
        port = fut.get();
    }

    // Registers a batch of the files; the dialog waits for release().
    std::string post_batch() {
        dedu::Json items = dedu::Json::array();
        // Items f0.bin to f<count-1>.bin under base, each saved under its own name.
        for (int i = 0; i < count; ++i)
            items.push_back(
                {{"url", base + "f" + std::to_string(i) + ".bin"}, {"filename", "f" + std::to_string(i) + ".bin"}});
        const std::string name = "batch" + std::to_string(++batch_no);
        const auto body = dedu::Json::parse(request(
            port, "POST", "/api/downloads", dedu::to_json_text(dedu::Json{{"folder_name", name}, {"items", items}})));
        // Returns only once this batch's folder dialog is open, so the job is held until
        // release().
        app->wait_opened(batch_no);
        return body["data"]["task_id"].get<std::string>();
    }

    // Polls every 200 µs with no time limit, so a job that never reaches a final state hangs the
    // run.
    dedu::JobSnapshot wait_final(const std::string& id) {
        auto job = dedu::find_job(*jobs, id);
        if (!job) die("job " + id + " not found");
        for (;;) {
            auto s = dedu::job_snapshot(*job);
            if (dedu::is_final(s.state)) return s;
            std::this_thread::sleep_for(200us);
        }
    }

    void check_batch(const dedu::JobSnapshot& s) {
        // Passes only when the job is Done with every item succeeded and each saved file is
        // exactly 1 MiB (1048576 bytes).
        if (s.state != dedu::JobState::Done || s.succeeded.size() != static_cast<std::size_t>(count))
            die("the batch did not succeed: " + dedu::to_json_text(s.to_json()));
        for (const auto& e : fs::directory_iterator(*s.folder))
            if (fs::file_size(e.path()) != 1048576) die("wrong size: " + e.path().string());
    }

    double run_curl(const fs::path& dir) {
        fs::create_directories(dir);
        // One curl process gets an -o path and URL pair per file and fetches them in order; --fail
        // turns an HTTP error into a nonzero exit.
        std::vector<std::string> args = {curl, "-s", "--fail"};
        for (int i = 0; i < count; ++i) {
            args.push_back("-o");
            args.push_back((dir / ("f" + std::to_string(i) + ".bin")).string());
            args.push_back(base + "f" + std::to_string(i) + ".bin");
        }
        std::vector<char*> argv;
        // argv points into the strings of args, which must stay unchanged until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The time covers curl's start-up and exit as well as the transfers.
        const auto t0 = Clock::now();
        pid_t pid;
        if (posix_spawnp(&pid, curl.c_str(), nullptr, nullptr, argv.data(), environ) != 0) die("cannot start curl");
        int status = 0;
        waitpid(pid, &status, 0);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
        for (int i = 0; i < count; ++i)
            if (fs::file_size(dir / ("f" + std::to_string(i) + ".bin")) != 1048576) die("curl: wrong size");
        fs::remove_all(dir);
        return secs;
    }

    void batch_against_curl() {
        std::vector<double> batch_s, curl_s;
        for (int r = 0; r < rounds; ++r) {
            for (int side = 0; side < 2; ++side) {
                // Alternate which side goes first.
                if ((side == 0) == (r % 2 == 0)) {
                    const auto t0 = Clock::now();
                    // The timed span includes posting the batch and the dialog handshake.
                    const std::string id = post_batch();
                    app->release();
                    const auto s = wait_final(id);
                    batch_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                    // Checking and removing the folder come after the time is taken.
                    check_batch(s);
                    fs::remove_all(*s.folder);
                } else {
                    curl_s.push_back(run_curl(work / "curl"));
                }
            }
            std::printf("  round %d  batch %.3f s   curl %.3f s\n", r + 1, batch_s.back(), curl_s.back());
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            // For an even count the middle two are averaged: {4, 1, 3, 2} sorts to 1 2 3 4 and
            // gives 2.5.
            return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        };
        const double b = median(batch_s), c = median(curl_s), ratio = b / c;
        // Each file is 1 MiB, so count / seconds is MiB/s.
        std::printf("(b) %d files of 1 MiB, median of %d rounds: batch %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n",
                    count, rounds, b, count / b, c, count / c);
        std::printf("    ratio batch/curl: %.3f (goal <= 1.2)  %s\n", ratio, ratio <= 1.2 ? "PASS" : "FAIL");
    }

    // Per stream: snapshot events seen, whether its reader has exited, whether a read failed, and
    // the text of its latest snapshot event.
    struct StreamStats {
        int events = 0;
        bool ended = false, failed = false;
        std::string last;
    };

    // Posts one batch held at its dialog, opens streams event streams on it, waits until each has
    // its first snapshot, then releases the batch and measures time and CPU until every stream
    // ends.
    void many_streams() {
        const std::string id = post_batch();
        // With count 100 this is 203.
        const int want = 2 * count + 3;  // waiting, running, 2 per item, done
        std::vector<StreamStats> stats(static_cast<std::size_t>(streams));
        std::atomic<int> opened{0}, ended{0};
        asio::io_context io;
        auto reader = [&](tcp::socket s, StreamStats& st) -> asio::awaitable<void> {
            beast::flat_buffer buf;
            // buffer_body reads the body into data in 64 KiB slices; lifting body_limit removes
            // the size cap for a long-lived stream.
            http::response_parser<http::buffer_body> p;
            p.body_limit(boost::none);
            auto [hec, hn] = co_await http::async_read_header(s, buf, p, asio::as_tuple(asio::use_awaitable));
            std::string pending;
            char data[65536];
            while (!hec && !p.is_done()) {
                p.get().body().data = data;
                p.get().body().size = sizeof data;
                auto [ec, n] = co_await http::async_read_some(s, buf, p, asio::as_tuple(asio::use_awaitable));
                // need_buffer only means the slice is full, so it is not treated as a failure.
                if (ec == http::error::need_buffer) ec = {};
                if (ec) {
                    st.failed = true;
                    break;
                }
                // The bytes read are the slice size minus what buffer_body left unfilled.
                pending.append(data, sizeof data - p.get().body().size);
                std::size_t pos;
                // Events end at a blank line; only those starting with "event: snapshot" are
                // counted, and the first one marks the stream as opened.
                while ((pos = pending.find("\n\n")) != std::string::npos) {
                    if (pending.starts_with("event: snapshot\n")) {
                        if (++st.events == 1) ++opened;
                        st.last.assign(pending, 0, pos);
                    }
                    pending.erase(0, pos + 2);
                }
            }
            // A header error also counts as failed; ended rises either way, so the wait in the
            // main thread ends.
            st.failed = st.failed || hec;
            st.ended = true;
            ++ended;
        };
        // Streams are opened one after another on the single io thread, each with a hand-written
        // GET carrying the accepted Origin and read by its own reader coroutine.
        auto launcher = [&]() -> asio::awaitable<void> {
            const std::string req = "GET /api/downloads/" + id +
                                    "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(ORIGIN) +
                                    "\r\n\r\n";
            for (auto& st : stats) {
                tcp::socket s(io);
                co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
                co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
                asio::co_spawn(io, reader(std::move(s), st), asio::detached);
            }
        };
        // A failed connect or write is rethrown out of io.run() on the client thread instead of
        // being dropped.
        asio::co_spawn(io, launcher(), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        clockid_t reader_clock{};
        std::promise<void> clock_ready;
        double reader_cpu_end = 0;
        // The client thread fetches its own CPU clock and publishes it before io.run(), so the
        // main thread can read the readers' CPU at the start; the end value is taken once io.run()
        // returns after every coroutine is done.
        std::thread client([&] {
            pthread_getcpuclockid(pthread_self(), &reader_clock);
            clock_ready.set_value();
            io.run();
            reader_cpu_end = thread_cpu_seconds(reader_clock);
        });
        clock_ready.get_future().wait();
        while (opened.load() < streams) std::this_thread::sleep_for(1ms);

        // Measurement starts only after every stream has its first snapshot, so connecting is not
        // counted.
        const double cpu0 = cpu_seconds(), reader_cpu0 = thread_cpu_seconds(reader_clock);
        const auto t0 = Clock::now();
        app->release();
        while (ended.load() < streams) std::this_thread::sleep_for(1ms);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        // Process CPU is read before join, while reader CPU uses the value taken at the end of
        // io.run().
        const double cpu = cpu_seconds() - cpu0;
        client.join();
        const double reader_cpu = reader_cpu_end - reader_cpu0;

        long delivered = 0;
        int complete = 0, finished = 0;
        for (const auto& st : stats) {
            delivered += st.events - 1;  // the initial event came before the clock started
            // A stream is finished when it had no read error and its last snapshot holds
            // "state":"done".
            const bool done = !st.failed && st.last.find("\"state\":\"done\"") != std::string::npos;
            finished += done;
            complete += done && st.events == want;
        }
        // The job itself is also checked, apart from what the streams saw.
        const auto final_state = wait_final(id);
        check_batch(final_state);
        fs::remove_all(*final_state.folder);
        std::printf("(a) %d streams on one job of %d items: %d ended with the final state; %d got all %d events "
                    "(%d lagged and were brought up to date with a fresh snapshot)\n",
                    streams, count, finished, complete, want, finished - complete);
        std::printf("    %ld events delivered in %.3f s; process CPU %.3f s = %.2f us per event "
                    "(of which this program's readers %.2f us, the server and the batch %.2f us)\n",
                    delivered, secs, cpu, cpu / delivered * 1e6, reader_cpu / delivered * 1e6,
                    (cpu - reader_cpu) / delivered * 1e6);
        std::printf("    peak memory (VmHWM): %.1f MiB\n", vm_hwm_kib() / 1024.0);
        std::printf("    every stream got every snapshot: %s\n", complete == streams ? "PASS" : "FAIL");
        // Missing snapshots only print FAIL; a stream without the final state ends the run.
        if (finished != streams) die("some streams did not end with the final state");
    }
};

}  // namespace

int main(int argc, char** argv) {
    Bench b;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as this option's value, or ends the run if there is none.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--base")
            b.base = value();
        else if (a == "--count")
            b.count = std::stoi(value());
        else if (a == "--streams")
            b.streams = std::stoi(value());
        else if (a == "--rounds")
            b.rounds = std::stoi(value());
        else if (a == "--curl")
            b.curl = value();
        else if (a == "--work")
            b.work = value();
        else
            die("unknown argument " + a);
    }
    if (b.base.empty() || b.count < 1 || b.count > 100 || b.streams < 1 || b.rounds < 1) die("usage: see the header");
    // Without --work the files go to a temporary folder named after the process id.
    if (b.work.empty()) b.work = fs::temp_directory_path() / ("downloads_bench." + std::to_string(::getpid()));
    fs::create_directories(b.work);

    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    // Raises the soft descriptor limit to the hard one: each stream holds a socket at both the
    // client end and the server end, all in this process.
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);

    // The streams phase runs before the curl rounds; then the server is stopped and waited for
    // before the work folder is removed.
    b.start_server();
    b.many_streams();
    b.batch_against_curl();
    b.control->stop();
    b.control->wait();
    fs::remove_all(b.work);
    return 0;
}
