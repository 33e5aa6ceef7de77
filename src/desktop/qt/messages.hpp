#pragma once
// Qt's messages as the program's diagnostics, and Qt's own texts in the
// user's language.

class QCoreApplication;

namespace dedu::desktop::detail {

// From here on Qt's messages are written as single "[qvzu] " lines, and the
// web engine's informational output stays off unless logging rules
// (QT_LOGGING_RULES) turn it on. A fatal message stops the process: until
// start_finished() it is the start failure "dedu 启动失败: {message}".
// Call before the application object exists.
void install_message_handler();
void start_finished();

// Qt's translations ("qtbase") for the user's locale, when Qt has them; its
// dialogs and other texts stay English otherwise.
void load_qt_translations(QCoreApplication& app);

}  // namespace dedu::desktop::detail
