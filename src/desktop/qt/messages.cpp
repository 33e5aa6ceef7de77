/*
 * Routes Qt's diagnostics into the program's own log: write_message flattens each message to one
 * line, prefixes its category unless it is Qt's "default" one, and hands it to log_line. A fatal
 * message never returns: it stops the process with the start-failure prefix until start_finished
 * sets the shared started flag, and with the log tag after that. load_qt_translations installs
 * Qt's own translator for the current locale when one loads.
 */
#include "desktop/qt/messages.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QTranslator>

#include <atomic>
#include <cstring>
#include <string>

#include "config/identity.hpp"
#include "core/log.hpp"
#include "desktop/app.hpp"
#include "os/os.hpp"

namespace dedu::desktop::detail {

namespace {

// Atomic because Qt may call the message handler from any thread, while start_finished runs
// elsewhere.
std::atomic<bool> started{false};

// The message on one line: its lines trimmed and joined by blanks.
std::string one_line(const QString& message) {
    QStringList parts;
    // Blank and whitespace-only lines are dropped, so "a\n\n  b " becomes "a b".
    for (const QString& line : message.split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (!t.isEmpty()) parts << t;
    }
    return parts.join(QLatin1Char(' ')).toStdString();
}

void write_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    std::string text = one_line(message);
    if (type == QtFatalMsg) {
        if (!started.load()) os::fatal_stop(std::string(START_FAILED_PREFIX) + text);
        os::fatal_stop(std::string(LOG_TAG) + text);
    }
    // Messages of the "default" category get no prefix; any other reads as "category: text".
    if (context.category && std::strcmp(context.category, "default") != 0) text = context.category + (": " + text);
    log_line(text);
}

}  // namespace

void install_message_handler() {
    // The web engine reports its set-up (its sandbox, GL, switches) as
    // information.
    QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\nqt.webenginecontext.info=false"));
    qInstallMessageHandler(write_message);
}

void start_finished() { started.store(true); }

void load_qt_translations(QCoreApplication& app) {
    // Owned by app as its QObject parent, so only the failed-load path deletes it here.
    auto* qt = new QTranslator(&app);
    if (qt->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;
}

}  // namespace dedu::desktop::detail
