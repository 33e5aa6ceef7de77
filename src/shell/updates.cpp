/*
 * Implements the update commands on top of an UpdaterFactory. Each command builds a fresh updater,
 * awaits its check and maps the outcome to a CommandResult for the page, passing the updater's
 * error text through unchanged. The silent check follows the same path but only writes a log line.
 * updater_settings turns the application's UpdaterConfig into the settings the factory uses.
 */
#include "shell/updates.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.hpp"
#include "config/identity.hpp"
#include "desktop/settings_store.hpp"

namespace dedu::shell {

namespace {

void write_line(std::FILE* out, std::string text) {
    // Each line gets the LOG_TAG prefix and its own flush, so it appears at once even when out is
    // buffered.
    text = std::string(LOG_TAG) + text + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace

Json UpdateInfo::to_json() const {
    Json j = Json::object();
    j["available"] = available;
    j["current_version"] = current_version;
    // An absent optional becomes an explicit null, so all four keys are always present.
    j["version"] = version ? Json(*version) : Json(nullptr);
    j["notes"] = notes ? Json(*notes) : Json(nullptr);
    return j;
}

UpdaterSettings updater_settings(const UpdaterConfig& config, std::function<void(int)> exit) {
    UpdaterSettings s;
    // An empty list leaves the endpoint empty, which creating an updater refuses.
    if (!config.endpoints.empty()) s.endpoint = config.endpoints.front();
    s.public_key = config.pubkey;
    // An empty ca_file leaves the setting at its default instead of setting an empty path.
    if (!config.ca_file.empty()) s.ca_file = config.ca_file;
    s.install_mode = InstallMode::Passive;
    s.current_version = std::string(APP_VERSION);
    s.download_dir = app_data_dir() / "updates";
    s.exit = std::move(exit);
    return s;
}

asio::awaitable<CommandResult> check_for_updates(UpdaterFactory make_updater) {
    auto updater = make_updater();
    if (!updater) co_return unexpected(std::move(updater.error()));
    auto release = co_await (*updater)->check();
    if (!release) co_return unexpected(std::move(release.error()));
    // When no release is offered, available is false, current_version comes from this build, and
    // version and notes are null.
    if (!*release) co_return UpdateInfo{false, std::string(APP_VERSION), std::nullopt, std::nullopt}.to_json();
    const Release& r = **release;
    co_return UpdateInfo{true, r.current_version, r.version, r.notes}.to_json();
}

asio::awaitable<CommandResult> install_update(UpdaterFactory make_updater) {
    auto updater = make_updater();
    if (!updater) co_return unexpected(std::move(updater.error()));
    auto release = co_await (*updater)->check();
    if (!release) co_return unexpected(std::move(release.error()));
    // The command checks again right before installing; when nothing is offered it fails with the
    // "already latest" text instead of answering null.
    if (!*release) co_return unexpected(std::string("当前已是最新版本"));
    auto installed = co_await (*updater)->download_and_install(std::move(**release), {}, {});
    if (!installed) co_return unexpected(std::move(installed.error()));
    co_return Json(nullptr);
}

asio::awaitable<void> silent_update_check(UpdaterFactory make_updater, std::chrono::milliseconds delay,
                                          std::FILE* out) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // as_tuple delivers a cancelled wait as an error code instead of an exception, so a stopping
    // runtime ends the task without throwing.
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;  // the runtime is stopping
    auto updater = make_updater();
    if (!updater) {
        write_line(out, "静默更新检查未完成: " + updater.error());
        co_return;
    }
    auto release = co_await (*updater)->check();
    if (!release) {
        write_line(out, "静默更新检查未完成: " + release.error());
        co_return;
    }
    // When no release is offered there is nothing to report, and no line is written.
    if (!*release) co_return;
    write_line(out, text::fill("发现新版本 {}（当前 {}）——endpoint 上线后接静默安装", (*release)->version,
                               (*release)->current_version));
}

}  // namespace dedu::shell
