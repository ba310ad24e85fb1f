/*
 * Drives real Qt dialogs through WidgetDialogs and checks what they show as well as what the calls
 * return. Such a call blocks in the dialog's own event loop, so a test first queues an answer with
 * whenShown() and then makes the call; the answer runs inside that loop, looks at the dialog and
 * closes it. An answer that left the dialog open would keep the call from returning. Covered are
 * the confirmation box, the file and folder panels with their starting folder and explanation, and
 * the names a screen reader gets for listed files.
 */
#include "app/platform/WidgetDialogs.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace kestrovalen;

namespace {

// Answers the next modal dialog of type T as soon as the event loop runs it.
template <typename T>
void whenShown(std::function<void(T*)> answer)
{
    // The timer fires once, so each dialog needs its own whenShown() right before the call that
    // opens it. The answer is copied into the lambda because this function has returned by the
    // time it runs; locals that the answer itself captures by reference live on, as the test is
    // still inside the blocking call.
    QTimer::singleShot(0, qApp, [answer] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<T*>(widget); dialog && dialog->isVisible()) {
                answer(dialog);
                // Stops at the first match, so one answer never closes two dialogs.
                return;
            }
        }
        ADD_FAILURE() << "no dialog shown";
    });
}

// Compares the complete text, so a label with a mnemonic ampersand would not match its plain
// wording. Returns null when no button carries the text.
QPushButton* buttonLabelled(QWidget* dialog, const QString& text)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

} // namespace

TEST(WidgetDialogs, ConfirmIsTrueOnlyForTheConfirmingButton)
{
    WidgetDialogs dialogs;
    QString shownText;
    bool cancelIsDefault = false;
    whenShown<QMessageBox>([&](QMessageBox* box) {
        shownText = box->informativeText();
        // Compared while the box is open, since the box need not exist any longer once confirm()
        // has returned.
        cancelIsDefault = box->defaultButton() == buttonLabelled(box, QStringLiteral("Abbrechen"));
        buttonLabelled(box, QStringLiteral("Abbrechen"))->click();
    });
    EXPECT_FALSE(dialogs.confirm(QStringLiteral("Dokument löschen?"), QStringLiteral("<b>Rechnung</b> & Co."),
                                 QStringLiteral("Löschen"), true));
    EXPECT_TRUE(cancelIsDefault) << "Return must not delete";
    // Message boxes can render their text as rich text. A title that contains tags must therefore
    // arrive escaped, so that the user sees it literally and not as formatting.
    EXPECT_TRUE(shownText.contains(QStringLiteral("&lt;b&gt;Rechnung&lt;/b&gt; &amp; Co."))) << qPrintable(shownText);

    // Dismissing the box without pressing a button has to count as no.
    whenShown<QMessageBox>([](QMessageBox* box) { box->reject(); });
    EXPECT_FALSE(dialogs.confirm(QStringLiteral("Abmelden?"), QString(), QStringLiteral("Abmelden"), false));

    whenShown<QMessageBox>([](QMessageBox* box) { buttonLabelled(box, QStringLiteral("Abmelden"))->click(); });
    EXPECT_TRUE(dialogs.confirm(QStringLiteral("Abmelden?"), QString(), QStringLiteral("Abmelden"), false));
}

TEST(WidgetDialogs, FilePanelsReturnTheChoiceAndNothingWhenCancelled)
{
    QTemporaryDir folder;
    const QString a = folder.filePath(QStringLiteral("a.pdf"));
    const QString b = folder.filePath(QStringLiteral("b.pdf"));
    QFile(a).open(QIODevice::WriteOnly);
    QFile(b).open(QIODevice::WriteOnly);
    WidgetDialogs dialogs;

    QString acceptLabel;
    whenShown<QFileDialog>([&](QFileDialog* dialog) {
        acceptLabel = dialog->labelText(QFileDialog::Accept);
        dialog->setDirectory(folder.path());
        // Several files are given the way a user would type them into the name field: each in
        // quotes, separated by a space.
        dialog->selectFile(QStringLiteral("\"a.pdf\" \"b.pdf\""));
        // QFileDialog declares accept() as protected, so it is called by name as the slot it is in
        // QDialog.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QStringList chosen = dialogs.openFiles(QStringLiteral("Importieren"), QStringLiteral("PDF (*.pdf)"), true);
    // Sorted so that the comparison does not depend on the order in which the dialog lists the
    // files.
    chosen.sort();
    EXPECT_EQ(chosen, QStringList({ a, b }));
    EXPECT_EQ(acceptLabel, QStringLiteral("Öffnen"));

    whenShown<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
    EXPECT_TRUE(dialogs.openFiles(QStringLiteral("Importieren"), QString(), true).isEmpty());

    whenShown<QFileDialog>([&](QFileDialog* dialog) {
        dialog->setDirectory(folder.path());
        // Accepted without typing anything: the suggested name must already be in the field and is
        // joined to the folder set just before.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    const std::optional<QString> target = dialogs.saveFile(QStringLiteral("Archiv exportieren"),
        QStringLiteral("Kestrovalen.kestrovalen"), QString(), QString());
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, folder.filePath(QStringLiteral("Kestrovalen.kestrovalen")));

    whenShown<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
    EXPECT_FALSE(dialogs.chooseFolder(QStringLiteral("Ordner wählen")));

    // A folder to save into says so on its button.
    whenShown<QFileDialog>([&](QFileDialog* dialog) {
        acceptLabel = dialog->labelText(QFileDialog::Accept);
        dialog->reject();
    });
    EXPECT_FALSE(dialogs.chooseFolder(QStringLiteral("Kestrovalen legt einen Ordner an.")));
    EXPECT_EQ(acceptLabel, QStringLiteral("Hier sichern"));
}

TEST(WidgetDialogs, PanelsStartInTheUsersDocumentsFolderAndExplainInsideTheDialog)
{
    QTemporaryDir home;
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    // Points the home and configuration folders at an empty place, so the result does not depend
    // on the user folders of the machine running the test.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
    // Restores both variables on every way out, including the early return of a failed ASSERT,
    // since they apply to the whole process.
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", oldHome);
        qputenv("XDG_CONFIG_HOME", oldConfig);
    });
    WidgetDialogs dialogs;
    // Holds copies of what the dialog displayed, taken while it was open, so the checks can run
    // after it has closed.
    struct Shown {
        QString folder;
        QString name;
        QString title;
        QString message;
    };
    auto shown = [](const std::function<void()>& open) {
        Shown seen;
        whenShown<QFileDialog>([&](QFileDialog* dialog) {
            // Canonical here and in the expected values, because the temporary folder may be
            // reached through a symbolic link.
            seen.folder = dialog->directory().canonicalPath();
            seen.name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
            seen.title = dialog->windowTitle();
            // A label that exists but is hidden leaves the message empty, so the checks compare
            // what the user can actually read.
            if (auto* message = dialog->findChild<QLabel*>(QStringLiteral("panelMessage")); message && message->isVisible())
                seen.message = message->text();
            dialog->reject();
        });
        open();
        return seen;
    };
    const auto openFiles = [&] { (void)dialogs.openFiles(QStringLiteral("Dokumente hinzufügen"), QString(), true); };

    // No documents folder: home, with nothing typed into the name field.
    Shown seen = shown(openFiles);
    EXPECT_EQ(seen.folder, QDir(home.path()).canonicalPath());
    EXPECT_EQ(seen.name, QString());

    // The desktop's user folders name the documents folder in German.
    QDir(home.path()).mkpath(QStringLiteral(".config"));
    QDir(home.path()).mkpath(QStringLiteral("Dokumente"));
    QFile dirs(home.filePath(QStringLiteral(".config/user-dirs.dirs")));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    // The documents entry comes second and uses $HOME, so it must be picked by its key and
    // expanded with the redirected home.
    dirs.write("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    dirs.close();
    const QString documents = QDir(home.filePath(QStringLiteral("Dokumente"))).canonicalPath();
    // The same object found no such file a moment ago, so the folder must be looked up for each
    // dialog and not remembered from the first.
    EXPECT_EQ(shown(openFiles).folder, documents);

    seen = shown([&] {
        (void)dialogs.saveFile(QStringLiteral("Archiv exportieren"), QStringLiteral("Kestrovalen-Archiv 2026-12-14.kestrovalen"),
            QStringLiteral("Kestrovalen-Archiv (*.kestrovalen)"),
            QStringLiteral("Verschlüsselt mit deinem Notfallschlüssel. Nur er öffnet das Archiv."));
    });
    EXPECT_EQ(seen.folder, documents);
    EXPECT_EQ(seen.name, QStringLiteral("Kestrovalen-Archiv 2026-12-14.kestrovalen"));
    EXPECT_EQ(seen.title, QStringLiteral("Archiv exportieren"));
    EXPECT_EQ(seen.message, QStringLiteral("Verschlüsselt mit deinem Notfallschlüssel. Nur er öffnet das Archiv."));

    seen = shown([&] { (void)dialogs.chooseFolder(QStringLiteral("Kestrovalen legt einen Ordner an.")); });
    EXPECT_EQ(seen.folder, documents);
    // For a folder, the caller's text becomes the explanation and the title is fixed, whereas
    // saveFile() takes both from its caller.
    EXPECT_EQ(seen.title, QStringLiteral("Ordner wählen"));
    EXPECT_EQ(seen.message, QStringLiteral("Kestrovalen legt einen Ordner an."));
}

TEST(WidgetDialogs, EveryCellOfAFileListHasASpokenName)
{
    // A folder's size is blank in the list; a screen reader must still hear
    // a name for that cell.
    QTemporaryDir folder;
    QDir(folder.path()).mkdir(QStringLiteral("Steuer"));
    QFile(folder.filePath(QStringLiteral("Lohn.pdf"))).open(QIODevice::WriteOnly);
    WidgetDialogs dialogs;
    // Collects the nameless cells instead of asserting on the spot, so one failure prints them
    // all. A view that cannot be found is added to the list as well.
    auto unnamedCells = [&](const std::function<void()>& open) {
        QStringList unnamed;
        QStringList names;
        whenShown<QFileDialog>([&](QFileDialog* dialog) {
            dialog->setDirectory(folder.path());
            for (const char* name : { "listView", "treeView" }) {
                auto* view = dialog->findChild<QAbstractItemView*>(QLatin1String(name));
                if (!view) {
                    unnamed << QStringLiteral("no %1").arg(QLatin1String(name));
                    continue;
                }
                // Until its file's details arrive, a folder lists as an empty file.
                const auto listed = [view] {
                    const QModelIndex root = view->rootIndex();
                    const int rows = view->model()->rowCount(root);
                    for (int row = 0; row < rows; ++row) {
                        // Column 2 of Qt's file model is the type, which stays empty until the
                        // details have been read.
                        if (view->model()->index(row, 2, root).data().toString().isEmpty())
                            return false;
                    }
                    // Two rows are expected, the folder "Steuer" and the file "Lohn.pdf"; adding
                    // anything to the test folder means changing this number, or the wait below
                    // does not end.
                    return rows == 2;
                };
                // The model reads the folder in the background and delivers its results through
                // this thread's events, so they have to be processed here, in slices of 20 ms, for
                // the list to fill.
                while (!listed())
                    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
                QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
                for (int i = 0; i < list->childCount(); ++i) {
                    QAccessibleInterface* cell = list->child(i);
                    // Headers are children of the accessible table too, but they are not cells of
                    // the file list.
                    if (cell->role() == QAccessible::ColumnHeader || cell->role() == QAccessible::RowHeader)
                        continue;
                    const QString text = cell->text(QAccessible::Name);
                    names << text;
                    if (text.trimmed().isEmpty())
                        unnamed << QStringLiteral("%1 cell %2").arg(QLatin1String(name)).arg(i);
                }
            }
            dialog->reject();
        });
        open();
        EXPECT_TRUE(names.contains(QStringLiteral("Steuer")));
        // This is the name given to the folder's blank size cell. Finding it shows that the blank
        // was replaced and that such a cell was really among those checked.
        EXPECT_TRUE(names.contains(QStringLiteral("keine Angabe")));
        return unnamed;
    };
    EXPECT_EQ(unnamedCells([&] { (void)dialogs.openFiles(QStringLiteral("Dokumente hinzufügen"), QString(), true); }),
              QStringList());
    EXPECT_EQ(unnamedCells([&] {
        (void)dialogs.saveFile(QStringLiteral("Notfall-Kit sichern"), QStringLiteral("Kestrovalen Notfall-Kit.pdf"),
            QStringLiteral("PDF (*.pdf)"), QStringLiteral("Bewahre es an einem sicheren Ort auf."));
    }), QStringList());
}
