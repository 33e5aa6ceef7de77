// Qt's own texts follow the user's locale: the folder dialog's buttons and
// labels, read from Qt's object tree. Run once per locale (LANG and LC_ALL
// from ctest); the expected texts are chosen by the locale Qt sees.
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "desktop/plugins.hpp"
#include "qt_test_app.hpp"

namespace dedu::desktop::qtest {
namespace {

QFileDialog* open_file_dialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
    return nullptr;
}

// The visible texts of one kind of widget in the dialog, mnemonics removed.
template <class W>
QStringList texts_of(QFileDialog* d) {
    QStringList out;
    for (W* w : d->findChildren<W*>())
        if (w->isVisibleTo(d) && !w->text().isEmpty()) out << w->text().remove(QLatin1Char('&'));
    return out;
}

TEST(Language, TheFolderDialogSpeaksTheUsersLanguage) {
    struct Row {
        const char* locale;
        QStringList buttons;
        QStringList labels;
    } rows[] = {
        {"zh_CN", {"选择(C)", "取消"}, {"查找范围：", "目录："}},
        {"en_US", {"Choose", "Cancel"}, {"Look in:", "Directory:"}},
    };
    const QString locale = QLocale().name();
    auto row = std::find_if(std::begin(rows), std::end(rows), [&](const Row& r) { return locale == r.locale; });
    ASSERT_NE(row, std::end(rows)) << "run under one of the table's locales, not " << locale.toStdString();
    SCOPED_TRACE(row->locale);

    std::optional<FolderPick> answer;
    dialogs(app())->pick_folder("选择素材保存位置", std::nullopt, "", {}, [&](FolderPick p) { answer = std::move(p); });
    ASSERT_TRUE(wait_for([] { return open_file_dialog() != nullptr; }));
    QFileDialog* d = open_file_dialog();
    const QStringList buttons = texts_of<QPushButton>(d), labels = texts_of<QLabel>(d);
    for (const QString& b : row->buttons)
        EXPECT_TRUE(buttons.contains(b)) << b.toStdString() << " not in " << buttons.join(" | ").toStdString();
    for (const QString& l : row->labels)
        EXPECT_TRUE(labels.contains(l)) << l.toStdString() << " not in " << labels.join(" | ").toStdString();

    d->reject();
    ASSERT_TRUE(wait_for([&] { return answer.has_value(); }));
    EXPECT_TRUE(std::holds_alternative<FolderDismissed>(*answer));
}

}  // namespace
}  // namespace dedu::desktop::qtest

int main(int argc, char** argv) {
    dedu::desktop::Builder b;
    b.plugin(dedu::desktop::dialog_plugin());
    return dedu::desktop::qtest::run_tests_in_app(argc, argv, std::move(b),
                                                  dedu::desktop::qtest::test_context(nullptr));
}
