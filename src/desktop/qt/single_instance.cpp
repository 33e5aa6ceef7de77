// The single-instance guard: the running instance holds a lock file and
// listens on a local socket beside it, in a folder only the user can enter.
// A later start finds the lock taken, hands over its arguments and working
// folder, waits for the running instance's acknowledgement and exits 0.
// The lock dies with its process, so a socket left behind by a crash does not
// block the next start; the lock also decides between two simultaneous
// starts.
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "base/format.hpp"
#include "config/identity.hpp"
#include "desktop/plugins.hpp"
#include "desktop/qt/core.hpp"
#include "desktop/rules.hpp"
#include "os/os.hpp"

namespace dedu::desktop {

namespace {

// The one byte the running instance writes back after it has decoded a whole frame; hand_over
// counts a handover as done only when it reads exactly this byte.
constexpr char ACK = 'A';
constexpr std::size_t HEADER = 4;  // big-endian length of the message

// Puts the message length in front of the message as four big-endian bytes, the framing that
// accept reads back. For example, a 300-byte message gets the header 00 00 01 2C, since 300 is
// 0x012C.
QByteArray frame(const std::string& message) {
    QByteArray out;
    const auto n = static_cast<std::uint32_t>(message.size());
    // The shifts 24, 16, 8 and 0 take the length's bytes from most to least significant.
    for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((n >> shift) & 0xFF));
    out.append(message.data(), static_cast<qsizetype>(message.size()));
    return out;
}

// Hands the message to the instance listening at `path`; true once it has
// acknowledged.
bool hand_over(const QString& path, const QByteArray& message, QDeadlineTimer deadline) {
    // Every wait uses what is left of the one deadline passed in from init, so connecting, writing
    // and waiting for the reply all share the handshake timeout. A false return sends init back
    // round its retry loop.
    QLocalSocket s;
    s.connectToServer(path);
    // Fails quickly when nothing listens yet, such as when the lock holder has not reached listen;
    // init then sleeps and tries again.
    if (!s.waitForConnected(static_cast<int>(deadline.remainingTime()))) return false;
    // Sends nothing to a socket whose owner is not the same user.
    if (!os::local_peer_is_same_user(s.socketDescriptor())) return false;
    s.write(message);
    // Loops because a single waitForBytesWritten may write out only part of the buffer.
    while (s.bytesToWrite() > 0)
        if (!s.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return false;
    // The running instance answers only after the whole frame has arrived and decoded, so this
    // waits for at least that one byte.
    while (s.bytesAvailable() < 1)
        if (!s.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) return false;
    char c = 0;
    // Any other byte, or a close with no byte at all, counts as not handed over.
    return s.read(&c, 1) == 1 && c == ACK;
}

// Decides at init whether this process becomes the running instance or hands its arguments over
// and exits. The server's slots capture `this` and read callback_ and options_ later.
class SingleInstancePlugin final : public Plugin {
public:
    SingleInstancePlugin(SecondInstanceCallback callback, SingleInstanceOptions options)
        : callback_(std::move(callback)), options_(options) {}

    std::string_view name() const override { return "single-instance"; }

    Status<std::string> init(App& app) override {
        const std::string& id = app.context().identity.identifier;
        // An empty identifier falls back to APP_IDENTIFIER, so the lock and the socket always get
        // a folder.
        auto dir = os::private_runtime_dir(id.empty() ? std::string(APP_IDENTIFIER) : id);
        if (!dir) return unexpected("no private folder for the instance socket: " + dir.error().message);
        const auto lock_file = *dir / "instance.lock";
        const QString socket_path = QString::fromStdString((*dir / "instance.sock").native());

        std::error_code ec;
        // Uses the error_code overload so that an unreadable working folder does not throw; the
        // message then carries an empty folder.
        const auto cwd = std::filesystem::current_path(ec);
        // Framed once, before the loop, so every retry sends the same bytes.
        const QByteArray message =
            frame(encode_instance_message({app.core().args, ec ? std::string() : os::path_to_text(cwd)}));

        // A single deadline covers the whole loop, and each hand_over call draws on whatever is
        // left of it.
        const QDeadlineTimer deadline(options_.handshake_timeout);
        for (;;) {
            // An error ends init; a value of zero or more means this process now holds the lock; a
            // negative value means another process holds it.
            auto lock = os::try_lock_file(lock_file);
            if (!lock)
                return unexpected(text::fill("cannot lock {}: {}", os::path_to_text(lock_file), lock.error().message));
            // Only the process holding the lock listens, so of two simultaneous starts one listens
            // and the other hands over.
            if (*lock >= 0) return listen(app, socket_path);
            // Another instance holds the lock; it may still be starting.
            if (hand_over(socket_path, message, deadline)) {
                // std::_Exit runs no destructors or atexit handlers and need not flush stdio, so
                // output written so far is pushed out first.
                std::fflush(stdout);
                std::fflush(stderr);
                std::_Exit(0);
            }
            if (deadline.hasExpired())
                return unexpected(text::fill("another instance holds {} but did not take the arguments",
                                             os::path_to_text(lock_file)));
            // The 20 ms pause gives the lock holder time to open its socket; with a 1000 ms
            // timeout there are at most about 50 tries.
            QThread::msleep(20);
        }
    }

private:
    Status<std::string> listen(App& app, const QString& path) {
        // Reached only while this process holds the lock, so a socket file already at the path
        // belongs to no live instance.
        QLocalServer::removeServer(path);  // left by an instance that crashed
        // The server is parented to the GUI object, which deletes it.
        auto* server = new QLocalServer(app.core().gui.get());
        if (!server->listen(path))
            return unexpected(
                text::fill("cannot listen on {}: {}", path.toStdString(), server->errorString().toStdString()));
        // The slot keeps only a weak reference to the core, so a late connection neither keeps the
        // core alive nor runs the callback once the core is gone.
        std::weak_ptr<detail::AppCore> weak = app.core().weak_from_this();
        // Drains every pending connection, since a single newConnection signal can stand for
        // several of them.
        QObject::connect(server, &QLocalServer::newConnection, server, [this, server, weak] {
            while (QLocalSocket* peer = server->nextPendingConnection()) accept(peer, weak);
        });
        return Ok{};
    }

    // Each peer owns its timer, its buffer and its slots, and deleting the peer on disconnect or
    // error removes them all. The timer aborts a sender that stalls before its frame is complete.
    void accept(QLocalSocket* peer, std::weak_ptr<detail::AppCore> weak) {
        if (!os::local_peer_is_same_user(peer->socketDescriptor())) {
            peer->abort();
            peer->deleteLater();
            return;
        }
        // Parented to the peer, so the timer dies with the connection and never fires on a deleted
        // socket.
        auto* timer = new QTimer(peer);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, peer, [peer] { peer->abort(); });
        QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QObject::connect(peer, &QLocalSocket::errorOccurred, peer, [peer] { peer->deleteLater(); });
        timer->start(options_.handshake_timeout);
        // Shared by the slot across readyRead calls, since each call may bring only part of the
        // frame.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer, buffer, weak] {
            buffer->append(peer->readAll());
            // The four-byte length has to be complete before it can be read.
            if (static_cast<std::size_t>(buffer->size()) < HEADER) return;
            std::uint32_t n = 0;
            for (std::size_t i = 0; i < HEADER; ++i)
                n = (n << 8) | static_cast<unsigned char>((*buffer)[static_cast<qsizetype>(i)]);
            // A length over the limit, or more bytes than the header announces, aborts the
            // connection with no ACK, so the sender's hand_over returns false.
            if (n > MAX_INSTANCE_MESSAGE || static_cast<std::size_t>(buffer->size()) > HEADER + n) {
                peer->abort();
                return;
            }
            // For example, n = 300 waits until the buffer holds 304 bytes.
            if (static_cast<std::size_t>(buffer->size()) < HEADER + n) return;
            auto m = decode_instance_message(std::string_view(buffer->constData() + HEADER, n));
            if (!m) {
                peer->abort();
                return;
            }
            // The ACK goes out before the callback runs, so the second instance can exit without
            // waiting for the callback's work.
            peer->write(&ACK, 1);
            peer->flush();
            peer->disconnectFromServer();
            // The callback runs only while the app core still exists and only if a callback was
            // given.
            if (auto app = weak.lock(); app && callback_)
                callback_(app->handle(), std::move(m->args), std::move(m->cwd));
        });
    }

    SecondInstanceCallback callback_;
    SingleInstanceOptions options_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback, SingleInstanceOptions options) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback), options);
}

}  // namespace dedu::desktop
