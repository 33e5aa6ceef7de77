/*
 * Builds the updater from its settings, asks the manifest whether a newer release exists, and
 * downloads, verifies and starts a release's package. create checks each setting in turn and makes
 * two HTTPS-only clients: one for the manifest with a total timeout, and one for the package that
 * adds a low-speed limit. check reads a size-capped manifest, keeps only a version above the
 * running one, and checks the platform package's address and signature. download_and_install
 * creates the package file, streams the body into it through PackageSink, and reads the file back
 * to verify it. It then starts that file as the installer and calls the exit callable. The file
 * creation, verification and installer start each go through run_blocking_or, along with a lambda
 * that builds an error result of that step's type.
 */
#include "updater/updater.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "base/format.hpp"
#include "core/http_client.hpp"
#include "os/os.hpp"
#include "os/package_file.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace dedu {

using os::PackageFile;

namespace {

constexpr unsigned REDIRECT_LIMIT = 5;

bool is_https_url(std::string_view url) { return url.starts_with("https://") && url.size() > 8; }

// Why a fetch brought no usable answer: the client's error, or a status
// other than 2xx as "404 Not Found"; nothing for a 2xx answer.
std::optional<std::string> fetch_failure(const GetResult& r) {
    // Client-side failures carry the client's error text; any other answer is judged by its
    // status, so a 404 gives that status's text.
    if (r.outcome == GetResult::Outcome::NoResponse || r.outcome == GetResult::Outcome::BodyFailed) return r.error;
    if (r.status < 200 || r.status > 299) return status_text(r.status);
    return std::nullopt;
}

// The diagnostic of a failed background operation of the updater names it so.
constexpr std::string_view BACKGROUND_WORK = "更新";

// Writes the package body into its file, up to the cap; runs on the HTTP
// client's thread.
class PackageSink final : public BodySink {
public:
    // Holds the hook by reference; download_and_install owns it as a coroutine parameter, which
    // outlives the sink.
    PackageSink(PackageFile& file, std::uint64_t cap, const Updater::ChunkHook& on_chunk)
        : file_(file), cap_(cap), on_chunk_(on_chunk) {}

    bool on_head(unsigned status, std::optional<std::uint64_t> length) override {
        if (status < 200 || status > 299) return false;
        total_ = length;
        // An announced length above the cap refuses the body before any byte is written.
        over_cap_ = length && *length > cap_;
        return !over_cap_;
    }

    bool on_data(std::string_view chunk) override {
        // The cap is checked again against the bytes actually received, since the length may be
        // missing or understated.
        if (received_ + chunk.size() > cap_) {
            over_cap_ = true;
            return false;
        }
        if (auto w = file_.write(chunk); !w) {
            // Kept so that the caller reports the disk error rather than the fetch that the
            // refusal cut short.
            write_error_ = std::move(w.error());
            return false;
        }
        received_ += chunk.size();
        // Called only after the piece is written, with the total from the head (nothing when it
        // was not announced).
        if (on_chunk_) on_chunk_(chunk.size(), total_);
        return true;
    }

    bool over_cap() const { return over_cap_; }
    const std::optional<std::string>& write_error() const { return write_error_; }

private:
    PackageFile& file_;
    const std::uint64_t cap_;
    const Updater::ChunkHook& on_chunk_;
    std::optional<std::uint64_t> total_;
    std::uint64_t received_ = 0;
    bool over_cap_ = false;
    std::optional<std::string> write_error_;
};

std::string verify_failure_text(const updater::VerifyError& e) {
    switch (e.kind) {
        case updater::VerifyFailure::KeyMismatch: return "更新包签名校验失败: 签名不是由配置的公钥签发的";
        case updater::VerifyFailure::BadSignature: return "更新包签名校验失败: 签名与文件内容不符";
        case updater::VerifyFailure::BadTrustedComment: return "更新包签名校验失败: 可信注释的签名无效";
        case updater::VerifyFailure::ReadFailed: return text::fill("读取更新包失败: {}", e.read_error);
    }
    return {};
}

}  // namespace

struct Updater::Impl {
    UpdaterSettings settings;
    updater::PublicKey key;
    updater::Version current;
    std::shared_ptr<HttpClient> manifest_client;
    std::shared_ptr<HttpClient> package_client;
    Runtime& runtime;
};

Updater::Updater(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Updater::~Updater() = default;

Result<std::unique_ptr<Updater>, std::string> Updater::create(UpdaterSettings settings, Runtime& runtime) {
    // The checks run in this order and stop at the first unusable setting.
    if (!is_https_url(settings.endpoint))
        return unexpected(text::fill("更新配置无效: 更新地址不是 https 地址: {}", settings.endpoint));
    auto key = updater::parse_public_key(settings.public_key);
    if (!key) return unexpected(text::fill("更新配置无效: 公钥无效: {}", key.error()));
    auto current = updater::parse_version(settings.current_version);
    if (!current) return unexpected(text::fill("更新配置无效: 当前版本号不是语义化版本: {}", settings.current_version));
    if (!settings.download_dir.is_absolute())
        return unexpected(
            text::fill("更新配置无效: 下载文件夹不是绝对路径: {}", os::path_to_text(settings.download_dir)));
    if (!settings.exit) return unexpected(std::string("更新配置无效: 没有结束程序的方法"));

    // Captures settings by reference; both clients are built before settings is moved into Impl.
    const auto client = [&](std::chrono::milliseconds total, std::optional<HttpClientOptions::LowSpeed> low_speed) {
        HttpClientOptions o;
        o.connect_timeout = settings.limits.connect_timeout;
        o.total_timeout = total;
        o.low_speed = low_speed;
        o.redirect_limit = REDIRECT_LIMIT;
        o.https_only = true;
        if (settings.ca_file) o.ca_file = os::path_to_text(*settings.ca_file);
        return HttpClient::create(std::move(o));
    };
    // The manifest client has only the total timeout; the low-speed limit applies to the package
    // download alone.
    auto manifest_client = client(settings.limits.manifest_timeout, std::nullopt);
    if (!manifest_client) return unexpected(text::fill("更新配置无效: {}", manifest_client.error()));
    auto package_client = client(settings.limits.package_timeout,
                                 HttpClientOptions::LowSpeed{settings.limits.package_min_bytes_per_second,
                                                             settings.limits.package_stall_period});
    if (!package_client) return unexpected(text::fill("更新配置无效: {}", package_client.error()));

    auto impl = std::unique_ptr<Impl>(new Impl{std::move(settings), *key, std::move(*current),
                                               std::move(*manifest_client), std::move(*package_client), runtime});
    return std::unique_ptr<Updater>(new Updater(std::move(impl)));
}

UpdaterFactory updater_factory(UpdaterSettings settings, Runtime& runtime) {
    // The lambda keeps its own copy of the settings, and create receives a fresh copy on every
    // call; runtime is held by reference and must outlive the factory.
    return [settings = std::move(settings), &runtime] { return Updater::create(settings, runtime); };
}

asio::awaitable<Result<std::optional<Release>, std::string>> Updater::check() {
    Impl& u = *impl_;
    StringSink sink(u.settings.limits.manifest_max_bytes, true);
    const GetResult r = co_await u.manifest_client->get(u.settings.endpoint, sink);
    // Checked before the fetch result, so an oversize manifest is reported as such and not as the
    // aborted transfer.
    if (sink.over_cap())
        co_return unexpected(text::fill("更新清单过大（超过 {} 字节）", u.settings.limits.manifest_max_bytes));
    if (const auto why = fetch_failure(r)) co_return unexpected(text::fill("获取更新清单失败: {}", *why));

    auto manifest = updater::read_manifest(sink.body());
    if (!manifest) co_return unexpected(text::fill("更新清单格式错误: {}", manifest.error()));
    // An equal or older version offers nothing, so the running release is never offered again.
    if (updater::compare(manifest->version, u.current) <= 0) co_return std::optional<Release>();

    const auto& package = updater::current_package(*manifest);
    if (!package) co_return unexpected(text::fill("更新清单中没有本平台（{}）的安装包", updater::CURRENT_PLATFORM));
    if (!is_https_url(package->url))
        co_return unexpected(text::fill("更新清单格式错误: 安装包地址不是 https 地址: {}", package->url));
    // Parsed only to reject a bad signature early; Release keeps the base64 text.
    if (auto sig = updater::parse_signature(package->signature); !sig)
        co_return unexpected(text::fill("更新清单格式错误: 安装包签名无效: {}", sig.error()));
    // The version and notes come from the manifest's record, and the signature stays as text.
    co_return std::optional<Release>(Release{manifest->record.version, manifest->record.notes,
                                             u.settings.current_version, package->url, package->signature});
}

asio::awaitable<Status<std::string>> Updater::download_and_install(Release release, ChunkHook on_chunk,
                                                                   DoneHook on_done) {
    Impl& u = *impl_;
    // Release carries the signature as text, so it is parsed again before anything is downloaded.
    auto sig = updater::parse_signature(release.signature);
    if (!sig) co_return unexpected(text::fill("更新包签名格式无效: {}", sig.error()));

    auto open = [dir = u.settings.download_dir] { return PackageFile::create_in(dir); };
    auto opened = co_await run_blocking_or(u.runtime, BACKGROUND_WORK, "创建更新包文件", std::move(open), [] {
        return Result<PackageFile, std::string>(unexpected(std::string(BACKGROUND_FAILED)));
    });
    if (!opened) co_return unexpected(text::fill("保存更新包失败: {}", opened.error()));
    // The file lives in this coroutine's frame until it returns; the blocking lambdas below reach
    // it through a pointer.
    PackageFile& file = *opened;

    PackageSink sink(file, u.settings.limits.package_max_bytes, on_chunk);
    const GetResult r = co_await u.package_client->get(release.package_url, sink);
    // The sink's own reasons come first (size, then disk), ahead of the generic fetch failure.
    if (sink.over_cap())
        co_return unexpected(text::fill("更新包过大（超过 {} 字节）", u.settings.limits.package_max_bytes));
    if (sink.write_error()) co_return unexpected(text::fill("保存更新包失败: {}", *sink.write_error()));
    if (const auto why = fetch_failure(r)) co_return unexpected(text::fill("下载更新失败: {}", *why));
    // Called once the whole body is written, before verification.
    if (on_done) on_done();

    // The file is read back through its own descriptor; the lambdas only
    // refer to it during their awaits.
    auto check = [f = &file, key = u.key, s = std::move(*sig)] {
        // Starts at 0 and advances by each read's count, so verify sees the file once from its
        // start.
        std::uint64_t offset = 0;
        const updater::ReadPiece read = [&](unsigned char* buf, std::size_t n) {
            auto got = f->read_at(offset, buf, n);
            if (got) offset += *got;
            return got;
        };
        // The key and signature were captured by copy and by move, so the blocking thread does not
        // touch Impl.
        return updater::verify(key, s, read);
    };
    auto verified = co_await run_blocking_or(u.runtime, BACKGROUND_WORK, "校验更新包签名", std::move(check), [] {
        return Status<updater::VerifyError>(
            unexpected(updater::VerifyError{updater::VerifyFailure::ReadFailed, BACKGROUND_FAILED}));
    });
    if (!verified) co_return unexpected(verify_failure_text(verified.error()));

    // Starts the same file that was just verified.
    auto start = [f = &file] { return f->start_passive_installer(); };
    auto started = co_await run_blocking_or(u.runtime, BACKGROUND_WORK, "启动安装程序", std::move(start), [] {
        return Status<std::string>(unexpected(std::string(BACKGROUND_FAILED)));
    });
    if (!started) co_return unexpected(text::fill("启动安装程序失败: {}", started.error()));
    // Called only after the installer has started; success is returned after it.
    u.settings.exit(0);
    co_return Ok{};
}

}  // namespace dedu
