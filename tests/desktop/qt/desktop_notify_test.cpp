// Notifications over D-Bus against a recording service on a bus of the
// test's own.
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "desktop/plugins.hpp"
#include "private_bus.hpp"
#include "qt_test_app.hpp"

namespace dedu::desktop::qtest {

// One recorded Notify call, with every argument but the hints map.
struct Call {
    std::string app, icon, summary, body;
    uint replaces;
    QStringList actions;
    int timeout;
};

// org.freedesktop.Notifications as a test service: records calls, answers
// with the capabilities it is given, an error, or not at all.
class Service final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Calls seen so far; caps is returned by GetCapabilities, so adding body-markup makes the
    // plugin escape the body.
    std::vector<Call> calls;
    QStringList caps{"body"};
    // When set, Notify answers with an error carrying this text.
    std::optional<QString> fail;
    // When true, Notify delays its reply and keeps the message in unanswered, so no answer is ever
    // sent.
    bool silent = false;
    std::vector<QDBusMessage> unanswered;

public Q_SLOTS:
    Q_SCRIPTABLE QStringList GetCapabilities() { return caps; }
    Q_SCRIPTABLE uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                             const QString& body, const QStringList& actions, const QVariantMap&, int timeout) {
        calls.push_back({app.toStdString(), icon.toStdString(), summary.toStdString(), body.toStdString(), replaces,
                         actions, timeout});
        // Once an error reply is sent, the value returned below is not sent back.
        if (fail) sendErrorReply(QStringLiteral("org.example.Failed"), *fail);
        if (silent) {
            setDelayedReply(true);
            unanswered.push_back(message());
        }
        // Ids count up from 1 with the recorded calls.
        return static_cast<uint>(calls.size());
    }
};

namespace {

// Set by run before any test runs; tests reach the service through it.
Service* service;

// show runs on a worker thread while wait_for waits on the GUI thread, where the service lives and
// has to answer.
Status<std::string> show_from_worker(const std::string& title, const std::string& body) {
    std::optional<Status<std::string>> r;
    std::atomic<bool> done{false};
    std::thread t([&] {
        r.emplace(notifications(app())->show(title, body));
        done = true;
    });
    EXPECT_TRUE(wait_for([&] { return done.load(); }));
    t.join();
    return *r;
}

// Each test starts with no recorded calls and a service that answers with only the body
// capability.
struct Notify : ::testing::Test {
    void SetUp() override {
        service->calls.clear();
        service->caps = {"body"};
        service->fail.reset();
        service->silent = false;
    }
};

TEST_F(Notify, ArrivesWithTheAppNameTitleAndBody) {
    ASSERT_TRUE(show_from_worker("批量下载完成", "成功 3 个，失败 0 个 <b>&"));
    ASSERT_EQ(service->calls.size(), 1u);
    const Call& c = service->calls[0];
    EXPECT_EQ(c.app, "dedu");
    EXPECT_EQ(c.summary, "批量下载完成");
    EXPECT_EQ(c.body, "成功 3 个，失败 0 个 <b>&");  // no markup capability: as it is
    EXPECT_EQ(c.replaces, 0u);
    EXPECT_EQ(c.icon, "");
    EXPECT_TRUE(c.actions.isEmpty());
    EXPECT_EQ(c.timeout, -1);
}

TEST_F(Notify, TheBodyIsEscapedWhenTheServerParsesMarkup) {
    service->caps = {"body", "body-markup"};
    ASSERT_TRUE(show_from_worker("<t> & co", "a < b & c > \"d\" 'e'"));
    ASSERT_EQ(service->calls.size(), 1u);
    EXPECT_EQ(service->calls[0].summary, "<t> & co");  // a summary is never markup
    EXPECT_EQ(service->calls[0].body, "a &lt; b &amp; c &gt; &quot;d&quot; 'e'");
}

TEST_F(Notify, AFailureGivesItsText) {
    service->fail = QStringLiteral("通知服务拒绝了");
    auto r = show_from_worker("t", "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "通知服务拒绝了");
}

// The plugin is built with a 500 ms limit, so a held reply ends in the bus's no-reply error.
TEST_F(Notify, ASilentServiceTimesOut) {
    service->silent = true;
    auto r = show_from_worker("t", "b");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Did not receive a reply")) << r.error();
    // The held messages are dropped after the test so none stay around for later tests.
    service->unanswered.clear();
}

// show called on the GUI thread, where the service lives, must still get its answer.
TEST_F(Notify, OnTheGuiThreadItselfTheCallDoesNotDeadlock) {
    ASSERT_TRUE(notifications(app())->show("gui", "thread"));
    ASSERT_EQ(service->calls.size(), 1u);
    EXPECT_EQ(service->calls[0].body, "thread");
}

// Connecting under the name "svc" gives back the connection the service registered on. Releasing
// its bus name makes the bus itself answer the call, and the name is registered again afterwards
// for later tests.
TEST_F(Notify, WithoutAServiceTheBusExplains) {
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromUtf8(std::getenv("DBUS_SESSION_BUS_ADDRESS")), "svc");
    ASSERT_TRUE(bus.unregisterService("org.freedesktop.Notifications"));
    auto r = show_from_worker("t", "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The name org.freedesktop.Notifications was not provided by any .service files");
    ASSERT_TRUE(bus.registerService("org.freedesktop.Notifications"));
}

}  // namespace

// The session bus address is pointed at a private bus before the app starts, so both the plugin
// and the service use that bus.
int run(int argc, char** argv) {
    PrivateBus bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    Builder b;
    b.plugin(notification_plugin({std::chrono::milliseconds(500)}));
    Service s;
    service = &s;
    // The service lives on the GUI thread, on a connection of its own.
    return run_tests_in_app(argc, argv, std::move(b), test_context(nullptr), [&s, &bus](App&) {
        // The connection is named "svc", which the test without a service reuses to release and
        // regain the bus name.
        QDBusConnection c = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "svc");
        if (!c.registerObject("/org/freedesktop/Notifications", &s, QDBusConnection::ExportScriptableSlots) ||
            !c.registerService("org.freedesktop.Notifications"))
            std::fprintf(stderr, "cannot register the test service: %s\n",
                         c.lastError().message().toUtf8().constData());
    });
}

}  // namespace dedu::desktop::qtest

int main(int argc, char** argv) { return dedu::desktop::qtest::run(argc, argv); }

#include "desktop_notify_test.moc"
