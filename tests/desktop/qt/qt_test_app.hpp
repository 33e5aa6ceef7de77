#pragma once
// Runs a test program's cases inside a running desktop application (Qt's
// offscreen platform unless QT_QPA_PLATFORM says otherwise), and helpers to
// await conditions and drive the page of window "main".
#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "core/json.hpp"
#include "desktop/app.hpp"

class QUrl;
class QWebEngineView;
class QWidget;

namespace dedu::desktop::qtest {

// An asset store of plain files.
class TestAssets final : public AssetStore {
public:
    struct File {
        std::string type;
        std::string body;
    };
    std::map<std::string, File, std::less<>> files;
    std::map<std::string, std::vector<std::string>, std::less<>> hashes;  // by page

    std::optional<std::string> load_asset(std::string_view path) const override;
    std::vector<std::string> hashes_for_page(std::string_view path) const override;
    std::string content_type_for(std::string_view path) const override;
};

// The configuration of the tests: window "main" as the program has it
// (hidden, 720 x 560, at least 480 x 420, centred, "dedu · 设置"), a 16 x 16
// icon, the policy "default-src 'self'; script-src 'self'".
AppContext test_context(std::unique_ptr<AssetStore> assets);

// The test environment only: Qt's offscreen platform unless QT_QPA_PLATFORM
// is set, and the web engine's sandbox off when running as root.
void set_test_environment();

// Builds the application with `builder` and `ctx`, runs every test case from
// the set-up hook (after `before_tests`), then ends the loop; returns the
// tests' result.
int run_tests_in_app(int argc, char** argv, Builder builder, AppContext ctx,
                     std::function<void(App&)> before_tests = nullptr);

App& app();

// Disconnects when it leaves its scope, so that a slot capturing locals by
// reference does not outlive them when an assertion returns early.
class ScopedConnection {
public:
    explicit ScopedConnection(QMetaObject::Connection c) : c_(std::move(c)) {}
    ~ScopedConnection() { QObject::disconnect(c_); }
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    void disconnect() { QObject::disconnect(c_); }

private:
    QMetaObject::Connection c_;
};

// Processes events until `cond` holds; false on time-out.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(30));

QWidget* window_widget(std::string_view label);
QWebEngineView* web_view(std::string_view label);

// Runs a script in the page and returns its value, which the script gives
// as JSON text (the helpers wrap it in JSON.stringify).
Json eval_js(QWebEngineView* view, const std::string& expression);
// Evaluates an expression that may give a promise; {"ok":bool,"value":...}.
Json await_js(QWebEngineView* view, const std::string& expression);
// Shows window "main" and waits until its page has loaded and no load is
// under way.
QWebEngineView* show_main_page();
// Loads `url` in `view` and waits until a new document of it has loaded, so
// that no load a test starts is still under way in the next test.
bool load_page(QWebEngineView* view, const QUrl& url);

}  // namespace dedu::desktop::qtest
