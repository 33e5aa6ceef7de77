#include "core/http_client.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "core/log.hpp"
#include "core/url.hpp"

namespace dedu {

namespace asio = boost::asio;

namespace {

constexpr long RECEIVE_BUFFER_BYTES = 100 * 1024;
// How long the engine's poll waits for curl's sockets; without curl's
// wake-up, news of a new transfer waits for it too.
constexpr int POLL_MS = 1000;
constexpr int POLL_WITHOUT_WAKEUP_MS = 20;

constexpr const char* kProtocols = "http,https";
constexpr const char* kHttpsOnly = "https";
constexpr const char* kEngineStopped = "http client engine stopped";

// What a write or header callback returns to make curl abort the transfer.
#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t kCallbackAbort = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t kCallbackAbort = 0;
#endif

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool contains_token_chunked(std::string_view v) {
    for (std::size_t i = 0; i + 7 <= v.size(); ++i)
        if (iequals(v.substr(i, 7), "chunked")) return true;
    return false;
}

// Options common to every request of a client.
CURLcode configure(CURL* easy, const HttpClientOptions& o) {
    CURLcode c = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (c == CURLE_OK) c = curl_easy_setopt(easy, opt, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    const char* protocols = o.https_only ? kHttpsOnly : kProtocols;
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (o.ca_file) {
        set(CURLOPT_CAINFO, o.ca_file->c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_HTTPGET, 1L);
    if (o.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
    if (o.total_timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout->count()));
    if (o.low_speed) {
        set(CURLOPT_LOW_SPEED_LIMIT, o.low_speed->bytes_per_second);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed->period.count()));
    }
    if (o.user_agent) set(CURLOPT_USERAGENT, o.user_agent->c_str());
    if (!o.reuse_connections) {
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_FRESH_CONNECT, 1L);
    }
    // A proxy's answer to CONNECT (a proxy named in the environment) is no
    // head of the response: the header callback never sees it.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    return c;
}

// Whether `host` lies under the top-level name "invalid", which never
// resolves (RFC 6761, section 6.4).
bool is_invalid_name(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    constexpr std::string_view tld = "invalid";
    if (host.size() < tld.size() || !iequals(host.substr(host.size() - tld.size()), tld)) return false;
    return host.size() == tld.size() || host[host.size() - tld.size() - 1] == '.';
}

// The host of `url` as curl reads it; empty when it has none.
std::string host_of(const char* url) {
    std::string host;
    CURLU* u = curl_url();
    if (!u) return host;
    char* h = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK)
        host = h;
    curl_free(h);
    curl_url_cleanup(u);
    return host;
}

// Where a redirect from `from` to `location` leads: the Location read against
// the address it answered, then normalised as an address given directly is
// (normalize_url: a host in UTF-8 in its IDNA form, spaces and other bytes
// escaped). As it stands when it cannot be read, so that curl refuses it with
// its own text.
std::string redirect_target(const char* from, const std::string& location) {
    std::string target = location;
    if (CURLU* u = curl_url()) {
        char* joined = nullptr;
        if (curl_url_set(u, CURLUPART_URL, from, 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) ==
                CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &joined, 0) == CURLUE_OK)
            target = joined;
        curl_free(joined);
        curl_url_cleanup(u);
    }
    return normalize_url(target).value_or(std::move(target));
}

// The statuses whose Location is followed, as browsers and HTTP clients do
// by default; any other 3xx is the final answer.
bool is_followed_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string multi_error(const char* call, CURLMcode mc) {
    return std::string(call) + " failed: " + curl_multi_strerror(mc);
}

// A multi call whose failure leaves no transfer to fail is reported on the error stream.
void log_multi_failure(const char* call, CURLMcode mc) {
    if (mc != CURLM_OK) log_line("HTTP client: " + multi_error(call, mc));
}

// The values of field `name` in the head libcurl read last: of the
// transfer's last request (-1), so never a redirect's, and of its final head
// (CURLH_HEADER), so never a 1xx head's, a trailer or a proxy's.
Result<std::vector<std::string>, std::string> field_values(CURL* easy, const char* name) {
    std::vector<std::string> values;
    for (std::size_t i = 0;; ++i) {
        curl_header* h = nullptr;
        switch (const CURLHcode c = curl_easy_header(easy, name, i, CURLH_HEADER, -1, &h)) {
            case CURLHE_OK:
                values.emplace_back(h->value);
                if (i + 1 >= h->amount) return values;
                break;
            case CURLHE_MISSING:
            case CURLHE_NOHEADERS:
            case CURLHE_NOREQUEST: return values;
            default:
                return unexpected("curl_easy_header failed for " + std::string(name) + " (code " +
                                  std::to_string(static_cast<int>(c)) + ")");
        }
    }
}

// A response head as libcurl read it.
struct Head {
    unsigned status = 0;
    // The first Location of a redirect that is followed: no final head.
    std::optional<std::string> redirect;
    std::optional<std::uint64_t> content_length;  // none for a chunked body
};

Result<Head, std::string> read_head(CURL* easy) {
    Head head;
    long code = 0;
    if (const CURLcode c = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code); c != CURLE_OK)
        return unexpected(std::string("curl_easy_getinfo failed: ") + curl_easy_strerror(c));
    head.status = static_cast<unsigned>(code);
    if (is_followed_redirect(head.status)) {
        auto location = field_values(easy, "Location");
        if (!location) return unexpected(std::move(location.error()));
        for (std::string& v : *location)
            if (!head.redirect && !v.empty()) head.redirect = std::move(v);
    }
    auto coding = field_values(easy, "Transfer-Encoding");
    if (!coding) return unexpected(std::move(coding.error()));
    for (const std::string& v : *coding)
        if (contains_token_chunked(v)) return head;
    auto length = field_values(easy, "Content-Length");
    if (!length) return unexpected(std::move(length.error()));
    for (const std::string& v : *length) {
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && p == v.data() + v.size()) head.content_length = n;
    }
    return head;
}

// Completes the awaiting operation; called once, on the engine thread.
struct Completion {
    virtual ~Completion() = default;
    virtual void complete(GetResult r) = 0;
};

template <class Handler>
struct HandlerCompletion final : Completion {
    explicit HandlerCompletion(Handler h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}

    // The handler must not resume the coroutine before this thread has left
    // post(): the resumed code may end the executor's context at once, and
    // post() still signals the context after queueing. The gate orders that;
    // the work guard travels with the handler, so nothing here counts as
    // work on the context afterwards.
    void complete(GetResult r) override {
        auto gate = std::make_shared<std::mutex>();
        std::lock_guard lk(*gate);
        auto ex = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
        asio::post(ex, [gate, h = std::move(handler), r = std::move(r), w = std::move(work)]() mutable {
            { std::lock_guard entered(*gate); }
            std::move(h)(std::move(r));
        });
    }

    Handler handler;
    decltype(asio::make_work_guard(asio::get_associated_executor(std::declval<Handler&>()))) work;
};

// One GET in flight. Owned by the engine from submission to completion;
// everything but the submission runs on the engine thread.
struct Transfer {
    std::string url;
    BodySink* sink = nullptr;
    std::shared_ptr<const HttpClientOptions> options;
    std::unique_ptr<Completion> completion;
    CURL* easy = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // The client's own text of a failure curl does not know: a host that was
    // not looked up (see is_invalid_name), a head that could not be read.
    std::optional<std::string> failure;

    // When the first request was sent, and the redirects followed since.
    std::chrono::steady_clock::time_point started;
    unsigned redirects = 0;
    // The Location of the redirect being read, followed once it has ended.
    std::optional<std::string> redirect;

    bool head_reported = false;
    unsigned final_status = 0;
    bool stopped_at_head = false;
    bool aborted_by_sink = false;

    // Gives the final head to the sink. false: stop the transfer.
    bool report(Result<Head, std::string> head) {
        if (!head) {
            failure = std::move(head.error());
            return false;
        }
        head_reported = true;
        final_status = head->status;
        if (!sink->on_head(head->status, head->content_length)) {
            stopped_at_head = true;
            return false;
        }
        return true;
    }

    void finish(GetResult r) {
        sink = nullptr;
        completion->complete(std::move(r));
    }
};

// Only the blank line that ends a head is looked at: the head is then
// complete and libcurl answers for its status and fields. Lines after the
// reported head are trailers.
std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const std::size_t len = size * n;
    const std::string_view line(buf, len);
    if (t->head_reported || (line != "\r\n" && line != "\n")) return len;
    auto head = read_head(t->easy);
    // 1xx heads come before the final one, and so does a redirect.
    if (head && head->status >= 100 && head->status < 200) return len;
    if (head && head->redirect) {
        t->redirect = std::move(head->redirect);
        return len;
    }
    return t->report(std::move(head)) ? len : kCallbackAbort;
}

std::size_t on_write(char* buf, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const std::size_t len = size * n;
    if (t->redirect) return len;  // a redirect's body is read and dropped
    if (!t->head_reported && !t->report(read_head(t->easy))) return kCallbackAbort;
    if (len == 0) return 0;
    if (!t->sink->on_data(std::string_view(buf, len))) {
        t->aborted_by_sink = true;
        return kCallbackAbort;
    }
    return len;
}

// Before curl looks up a name, for the request and for each redirect; a
// name under .invalid is refused without a lookup.
int on_resolver_start(void*, void*, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const char* url = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return 0;
    const std::string host = host_of(url);
    if (!is_invalid_name(host)) return 0;
    t->failure = text::fill(
        "Could not resolve host: {} (a name under .invalid never resolves, RFC 6761; it was not looked up)", host);
    return 1;
}

std::string error_text(const Transfer& t, CURLcode c) {
    if (t.failure) return *t.failure;
    if (t.errbuf[0] != '\0') {
        std::string s(t.errbuf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (!s.empty()) return s;
    }
    return curl_easy_strerror(c);
}

// A transfer that ends with `error`: before or after its final head.
GetResult failed(const Transfer& t, std::string error) {
    if (t.head_reported) return {GetResult::Outcome::BodyFailed, t.final_status, std::move(error)};
    return {GetResult::Outcome::NoResponse, 0, std::move(error)};
}

// curl's global set-up runs during static initialisation, on the main
// thread before any other thread exists, as curl asks. Done lazily on the
// first client's thread instead (a runtime worker), it leaves OpenSSL's
// per-thread state of that thread behind when the thread ends. The engine's
// own call then only counts up, and reports a failure.
[[maybe_unused]] const CURLcode curl_global_status = curl_global_init(CURL_GLOBAL_DEFAULT);

}  // namespace

struct HttpClient::Engine {
    ~Engine() {
        if (!thread.joinable()) return;
        {
            std::lock_guard lk(m);
            stopping = true;
        }
        wake();
        thread.join();
        log_multi_failure("curl_multi_cleanup", curl_multi_cleanup(multi));
    }

    // Starts the engine unless it runs. What fails (curl's set-up, the multi
    // handle, the thread) is tried again on the next call.
    Status<std::string> start() {
        std::lock_guard lk(start_m);
        if (thread.joinable()) return Ok{};
        if (const CURLcode c = curl_global_init(CURL_GLOBAL_DEFAULT); c != CURLE_OK)
            return unexpected(std::string(curl_easy_strerror(c)));
        CURLM* fresh = curl_multi_init();
        if (!fresh) return unexpected(std::string("curl_multi_init failed"));
        // Without a free descriptor curl makes the handle without its wake-up.
        const CURLMcode woken = curl_multi_wakeup(fresh);
        log_multi_failure("curl_multi_wakeup", woken);
        {
            std::lock_guard lk(m);
            multi = fresh;
            wakeable = woken == CURLM_OK;
        }
        try {
            thread = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            {
                std::lock_guard lk(m);
                multi = nullptr;
            }
            curl_multi_cleanup(fresh);
            return unexpected(std::string("cannot start the HTTP client's thread: ") + e.what());
        }
        return Ok{};
    }

    // Without curl's wake-up the engine still sees the news: at once when it
    // is idle, at its next poll otherwise.
    void wake() {
        CURLMcode mc = CURLM_OK;
        {
            std::lock_guard lk(m);
            cv.notify_one();
            if (wakeable) mc = curl_multi_wakeup(multi);
            if (mc != CURLM_OK) wakeable = false;
        }
        log_multi_failure("curl_multi_wakeup", mc);
    }

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lk(m);
            if (!stopping) {
                incoming.push_back(std::move(t));
                t = nullptr;
            }
        }
        if (t) {
            t->finish({GetResult::Outcome::NoResponse, 0, kEngineStopped});
            return;
        }
        wake();
    }

    void run() {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            bool stop, renew;
            {
                std::unique_lock lk(m);
                // Idle, curl has nothing to do until news comes.
                if (active.empty()) cv.wait(lk, [&] { return stopping || !incoming.empty(); });
                fresh.swap(incoming);
                stop = stopping;
                renew = active.empty() && !wakeable;
            }
            if (stop) {
                for (auto& t : fresh) t->finish({GetResult::Outcome::NoResponse, 0, kEngineStopped});
                fail_active(kEngineStopped);
                return;
            }
            if (renew) renew_multi();
            for (auto& t : fresh) start(std::move(t));
            int running = 0;
            const char* call = "curl_multi_perform";
            CURLMcode mc = curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) done(msg->easy_handle, msg->data.result);
            if (mc == CURLM_OK && !active.empty()) {
                int timeout_ms = POLL_MS;
                {
                    std::lock_guard lk(m);
                    if (!wakeable) timeout_ms = POLL_WITHOUT_WAKEUP_MS;
                }
                call = "curl_multi_poll";
                mc = curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr);
            }
            if (mc != CURLM_OK) {
                // No transfer still running can be known to make progress.
                fail_active(multi_error(call, mc));
                // Waits for news here instead of in curl's poll, so a call
                // that keeps failing does not turn the loop into a spin.
                std::unique_lock lk(m);
                cv.wait_for(lk, std::chrono::seconds(1), [&] { return stopping || !incoming.empty(); });
            }
        }
    }

    // A handle made while no descriptor was free has no wake-up, so news
    // waits for the poll's time-out. While no transfer runs it is replaced,
    // once a new one gets its wake-up.
    void renew_multi() {
        CURLM* fresh = curl_multi_init();
        if (!fresh) return;
        if (curl_multi_wakeup(fresh) != CURLM_OK) {
            curl_multi_cleanup(fresh);
            return;
        }
        CURLM* old = multi;
        {
            std::lock_guard lk(m);
            multi = fresh;
            wakeable = true;
        }
        log_multi_failure("curl_multi_cleanup", curl_multi_cleanup(old));
    }

    void fail_active(const std::string& error) {
        for (auto& [easy, t] : active) {
            log_multi_failure("curl_multi_remove_handle", curl_multi_remove_handle(multi, easy));
            curl_easy_cleanup(easy);
            t->finish(failed(*t, error));
        }
        active.clear();
    }

    void start(std::unique_ptr<Transfer> t) {
        CURL* easy = curl_easy_init();
        if (!easy) {
            t->finish({GetResult::Outcome::NoResponse, 0, "curl_easy_init failed"});
            return;
        }
        t->easy = easy;
        t->started = std::chrono::steady_clock::now();
        CURLcode c = configure(easy, *t->options);
        auto set = [&](CURLoption opt, auto value) {
            if (c == CURLE_OK) c = curl_easy_setopt(easy, opt, value);
        };
        set(CURLOPT_ERRORBUFFER, t->errbuf);
        set(CURLOPT_HEADERFUNCTION, &on_header);
        set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
        set(CURLOPT_WRITEFUNCTION, &on_write);
        set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
        set(CURLOPT_RESOLVER_START_FUNCTION, &on_resolver_start);
        set(CURLOPT_RESOLVER_START_DATA, static_cast<void*>(t.get()));
        // Larger pieces than curl's 16 KiB default mean fewer sink calls
        // (and file writes) per body; the curl tool reads 100 KiB at a time too.
        set(CURLOPT_BUFFERSIZE, static_cast<long>(RECEIVE_BUFFER_BYTES));
        add(std::move(t), c);
    }

    // Asks for t->url with the easy handle set up so far (`c` its first
    // failure), or ends the transfer with the failure.
    void add(std::unique_ptr<Transfer> t, CURLcode c) {
        CURL* easy = t->easy;
        // curl reads the address up to its first NUL: one that holds a NUL
        // is refused, never sent cut short.
        if (c == CURLE_OK && t->url.find('\0') != std::string::npos) c = CURLE_URL_MALFORMAT;
        if (c == CURLE_OK) c = curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
        if (c == CURLE_OK) {
            if (const CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
                curl_easy_cleanup(easy);
                t->finish(failed(*t, multi_error("curl_multi_add_handle", mc)));
                return;
            }
            active.emplace(easy, std::move(t));
            return;
        }
        std::string err = error_text(*t, c);
        curl_easy_cleanup(easy);
        t->finish(failed(*t, std::move(err)));
    }

    // The redirect that the exchange just ended with: its target asked for
    // on the same handle, within what is left of the total time-out.
    void follow(std::unique_ptr<Transfer> t) {
        CURL* easy = t->easy;
        const HttpClientOptions& o = *t->options;
        auto fail = [&](std::string error) {
            curl_easy_cleanup(easy);
            t->finish(failed(*t, std::move(error)));
        };
        if (t->redirects >= o.redirect_limit)
            return fail(text::fill("Maximum ({}) redirects followed", o.redirect_limit));
        ++t->redirects;
        const char* from = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &from) != CURLE_OK || !from) from = t->url.c_str();
        t->url = redirect_target(from, *std::exchange(t->redirect, std::nullopt));
        t->errbuf[0] = '\0';
        CURLcode c = CURLE_OK;
        if (o.total_timeout) {
            using std::chrono::milliseconds;
            const auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t->started);
            if (spent >= *o.total_timeout)
                return fail(
                    text::fill("Operation timed out after {} milliseconds with 0 bytes received", spent.count()));
            c = curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>((*o.total_timeout - spent).count()));
        }
        add(std::move(t), c);
    }

    void done(CURL* easy, CURLcode c) {
        auto it = active.find(easy);
        if (it == active.end()) return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        active.erase(it);
        log_multi_failure("curl_multi_remove_handle", curl_multi_remove_handle(multi, easy));
        if (c == CURLE_OK && t->redirect) return follow(std::move(t));

        // A final head without a body may not have reached the callbacks' end-of-head path.
        if (c == CURLE_OK && !t->head_reported) t->report(read_head(easy));
        GetResult r;
        if (t->stopped_at_head) {
            r = {GetResult::Outcome::StoppedAtHead, t->final_status, {}};
        } else if (t->aborted_by_sink) {
            r = {GetResult::Outcome::AbortedBySink, t->final_status, {}};
        } else if (c != CURLE_OK || t->failure) {
            r = failed(*t, error_text(*t, c));
        } else {
            r = {GetResult::Outcome::Complete, t->final_status, {}};
        }
        curl_easy_cleanup(easy);
        t->finish(std::move(r));
    }

    std::mutex start_m;  // start() called by several threads at once
    // Written under m, by start() before the engine thread exists and then by
    // that thread alone, which reads it without the lock.
    CURLM* multi = nullptr;
    std::mutex m;
    std::condition_variable cv;  // news for an idle engine, or one whose multi call failed
    bool wakeable = false;       // curl_multi_wakeup works on multi
    std::deque<std::unique_ptr<Transfer>> incoming;
    bool stopping = false;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;  // engine thread only
    std::thread thread;
};

namespace {

// The process-wide engine, started on first use and stopped at exit.
HttpClient::Engine& engine() {
    static HttpClient::Engine e;
    return e;
}

}  // namespace

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
    if (options.connect_timeout && options.connect_timeout->count() <= 0)
        return unexpected(std::string("connect time-out must be positive"));
    if (options.total_timeout && options.total_timeout->count() <= 0)
        return unexpected(std::string("total time-out must be positive"));
    if (options.low_speed && (options.low_speed->bytes_per_second <= 0 || options.low_speed->period.count() <= 0))
        return unexpected(std::string("low-speed limit and period must be positive"));
    Engine& e = engine();
    if (auto started = e.start(); !started) return unexpected(std::move(started).error());
    // Check once that this curl accepts the options; every request sets them again.
    CURL* probe = curl_easy_init();
    if (!probe) return unexpected(std::string("curl_easy_init failed"));
    const CURLcode c = configure(probe, options);
    curl_easy_cleanup(probe);
    if (c != CURLE_OK) return unexpected(std::string(curl_easy_strerror(c)));
    auto opts = std::make_shared<const HttpClientOptions>(std::move(options));
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(opts), e));
}

asio::awaitable<GetResult> HttpClient::get(std::string url, BodySink& sink) {
    auto t = std::make_unique<Transfer>();
    t->url = std::move(url);
    t->sink = &sink;
    t->options = options_;
    Engine* engine = engine_;
    auto initiate = [engine](auto handler, std::unique_ptr<Transfer> t) {
        t->completion = std::make_unique<HandlerCompletion<decltype(handler)>>(std::move(handler));
        engine->submit(std::move(t));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(GetResult)>(
        std::move(initiate), asio::use_awaitable, std::move(t));
}

bool StringSink::on_head(unsigned status, std::optional<std::uint64_t> content_length) {
    status_ = status;
    content_length_ = content_length;
    return !read_only_2xx_ || (status >= 200 && status <= 299);
}

bool StringSink::on_data(std::string_view chunk) {
    if (max_bytes_ && body_.size() + chunk.size() > *max_bytes_) {
        over_cap_ = true;
        return false;
    }
    body_.append(chunk);
    return true;
}

namespace {

// Standard reason phrases (the IANA registry, in their common wording).
// Beast's table (obsolete_reason) lacks 103, 418 and 425, and names 444, 499
// and 599, which are no standard codes.
std::string_view reason_phrase(unsigned code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

}  // namespace

std::string status_text(unsigned code) {
    std::string_view phrase = reason_phrase(code);
    // The HTTP library's fixed text for a status it does not know.
    if (phrase.empty()) phrase = boost::beast::http::obsolete_reason(boost::beast::http::status::unknown);
    return std::to_string(code) + " " + std::string(phrase);
}

}  // namespace dedu
