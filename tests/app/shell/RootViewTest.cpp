// The root view, the lock screen and the return to the foreground, on a real
// account over loopback and on the widgets themselves.
#include "AccountFixture.h"
#include "support/RecognitionFixtures.h"

#include "app/detail/DocumentDetailView.h"
#include "app/employer/JoinSheet.h"
#include "app/look/AsyncButton.h"
#include "app/look/PDFKitView.h"
#include "app/onboarding/PairingRequestSheet.h"
#include "app/shell/MainView.h"
#include "app/shell/MainWindow.h"
#include "app/shell/RootView.h"
#include "kit/extraction/RecognizerError.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace kestrovalen;
using namespace kestrovalen::test;
using namespace std::chrono_literals;

namespace {

// The shown alert of the root view, if any.
QMessageBox* shownAlert(QWidget& root)
{
    for (QMessageBox* box : root.findChildren<QMessageBox*>(QStringLiteral("alert"))) {
        if (box->isVisible())
            return box;
    }
    return nullptr;
}

template <typename Sheet>
Sheet* shownSheet(QWidget& root)
{
    for (Sheet* sheet : root.findChildren<Sheet*>()) {
        if (sheet->isVisible())
            return sheet;
    }
    return nullptr;
}

class RootViewTest : public AccountTest {
protected:
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_files.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write a test file");
        file.write(bytes);
        return path;
    }

    QTemporaryDir m_files;
};

} // namespace

TEST(RootViewAlerts, TheErrorAlertFollowsTheLastErrorAndClosingClearsOnlyWhatItShowed)
{
    ModelRig rig;
    AppModel model(rig.services());
    RootView root(&model);
    root.resize(1000, 700);
    root.show();

    model.setError(QStringLiteral("Erster Fehler"));
    QMessageBox* alert = shownAlert(root);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Etwas ist schiefgelaufen"));
    EXPECT_EQ(alert->text(), QStringLiteral("Erster Fehler"));
    // Each failure overwrites the last: the alert shows the newest.
    model.setError(QStringLiteral("Zweiter Fehler"));
    EXPECT_EQ(shownAlert(root), alert);
    EXPECT_EQ(alert->text(), QStringLiteral("Zweiter Fehler"));

    // Closing it clears the error only; the archive's message follows in its own alert.
    model.setArchiveMessage(QStringLiteral("Archiv exportiert."));
    EXPECT_EQ(shownAlert(root), alert);
    alert->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(model.error());
    EXPECT_EQ(model.archiveMessage(), QStringLiteral("Archiv exportiert."));
    waitUntil([&] { return shownAlert(root) && shownAlert(root)->windowTitle() == QStringLiteral("Archiv"); });
    QMessageBox* archive = shownAlert(root);
    EXPECT_EQ(archive->text(), QStringLiteral("Archiv exportiert."));

    // An error while the archive's alert is open waits for it.
    model.setError(QStringLiteral("Dritter Fehler"));
    EXPECT_EQ(shownAlert(root), archive);
    archive->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(model.archiveMessage());
    waitUntil([&] { return shownAlert(root) && shownAlert(root)->windowTitle() == QStringLiteral("Etwas ist schiefgelaufen"); });
    EXPECT_EQ(shownAlert(root)->text(), QStringLiteral("Dritter Fehler"));

    // An error cleared elsewhere takes its alert away.
    model.setError(std::nullopt);
    waitUntil([&] { return !shownAlert(root); });

    // Closing what was shown leaves a newer message standing.
    model.setError(QStringLiteral("Neu"));
    model.dismissError(QStringLiteral("Alt"));
    EXPECT_EQ(model.error(), QStringLiteral("Neu"));
    model.setError(std::nullopt);
    waitUntil([&] { return !shownAlert(root); });

    // Forty refused files: the alert stays within the screen, and the whole
    // list is in its details; closing it clears them all.
    for (int i = 1; i <= 40; ++i)
        model.refuseImport(QStringLiteral("Seite %1.png").arg(i), std::make_exception_ptr(RecognizerError(RecognizerError::Case::unreadableImage)));
    QMessageBox* listed = shownAlert(root);
    ASSERT_TRUE(listed);
    EXPECT_LT(listed->sizeHint().height(), 700);
    EXPECT_TRUE(listed->text().endsWith(QStringLiteral("… und 29 weitere, siehe Details."))) << listed->text().toStdString();
    EXPECT_EQ(listed->detailedText(), *model.error());
    EXPECT_TRUE(listed->detailedText().contains(QStringLiteral("• „Seite 40.png“: Die Datei ist kein lesbares Bild.")));
    listed->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(model.error());
    EXPECT_TRUE(model.refusals().isEmpty());
}

// Four files dropped, three refused: one alert names each with its reason,
// in the order dropped, and closing it clears them all.
TEST_F(RootViewTest, RefusedFilesOfADropAreNamedTogetherInOneAlert)
{
    (void)createAccount();
    auto model = startedModel();
    RootView root(model.get());
    root.resize(1000, 700);
    root.show();
    auto* main = qobject_cast<MainView*>(root.currentScreen());
    ASSERT_TRUE(main);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(writeFile(QStringLiteral("Brief.pdf"), textPdf({{QStringLiteral("Brief")}}))),
        QUrl::fromLocalFile(writeFile(QStringLiteral("Foto.png"), "kein Bild")),
        QUrl::fromLocalFile(m_files.filePath(QStringLiteral("Weg.pdf"))),
        QUrl::fromLocalFile(writeFile(QStringLiteral("Kaputt.pdf"), "%PDF-1.4\nkein echtes PDF"))});
    main->drop(&data);
    waitUntil([&] { return model->pendingImports() == 0; });
    EXPECT_EQ(model->drafts().size(), 1);
    QMessageBox* alert = shownAlert(root);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text().toStdString(),
        QStringLiteral("3 Dateien wurden nicht importiert:\n"
                       "• „Foto.png“: Die Datei ist kein lesbares Bild.\n"
                       "• „Weg.pdf“: Die Datei gibt es nicht.\n"
                       "• „Kaputt.pdf“: Die Datei ist kein lesbares PDF.")
            .toStdString());
    alert->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(model->error());
    EXPECT_TRUE(model->refusals().isEmpty());

    // A refusal after that stands alone, named as well.
    model->importFiles({m_files.filePath(QStringLiteral("Auch weg.png"))});
    waitUntil([&] { return model->pendingImports() == 0; });
    EXPECT_EQ(model->error(), QStringLiteral("„Auch weg.png“: Die Datei gibt es nicht."));
}

TEST_F(RootViewTest, TheLockScreenAsksAtOnceAndGivesWayOnlyToTheOwner)
{
    (void)createAccount();
    m_rig.settings.setValue(QStringLiteral("lock.enabled"), true);
    m_rig.authenticator.answer = false;
    auto model = startedModel();
    ASSERT_EQ(model->phase(), AppModel::Phase::locked);
    RootView root(model.get());
    root.resize(1000, 700);
    root.show();
    ASSERT_TRUE(qobject_cast<LockView*>(root.currentScreen()));

    // Asked at once, without a press.
    waitUntil([&] { return m_rig.authenticator.reasons.size() == 1; });
    EXPECT_EQ(m_rig.authenticator.reasons.first(), QStringLiteral("Kestrovalen entsperren"));
    QStringList texts;
    for (const QLabel* label : root.currentScreen()->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Kestrovalen ist gesperrt")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Deine Dokumente sind verschlüsselt.")));
    auto* button = root.currentScreen()->findChild<AsyncButton*>(QStringLiteral("unlockButton"));
    ASSERT_TRUE(button);
    waitUntil([&] { return button->text() == QStringLiteral("Mit Passwort entsperren"); });
    EXPECT_TRUE(button->isDefault());

    // A refusal leaves the lock screen with the button ready for another try.
    QTest::mouseClick(button, Qt::LeftButton);
    waitUntil([&] { return m_rig.authenticator.reasons.size() == 2 && !button->isRunning(); });
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(model->phase(), AppModel::Phase::locked);
    EXPECT_TRUE(qobject_cast<LockView*>(root.currentScreen()));

    m_rig.authenticator.answer = true;
    QTest::mouseClick(button, Qt::LeftButton);
    waitUntil([&] { return model->phase() == AppModel::Phase::ready; });
    EXPECT_TRUE(qobject_cast<MainView*>(root.currentScreen()));

    // Locked again, the new lock screen asks again at once.
    model->lockNow();
    ASSERT_TRUE(qobject_cast<LockView*>(root.currentScreen()));
    waitUntil([&] { return model->phase() == AppModel::Phase::ready; });
    EXPECT_EQ(m_rig.authenticator.reasons.size(), 4);
}

// The lock takes the main view away; once the owner is back, the document
// that was open is open again, not the list it was opened from.
TEST_F(RootViewTest, UnlockingReturnsToTheDocumentThatWasOpen)
{
    (void)createAccount();
    auto model = startedModel();
    Document letter;
    letter.id = QUuid::createUuid();
    letter.kind = DocumentKind::other;
    letter.title = QStringLiteral("Brief");
    letter.fileType = QStringLiteral("application/pdf");
    letter.pageCount = 1;
    letter.createdAt = m_rig.clock.now();
    letter.modifiedAt = letter.createdAt;
    const Document stored = model->vault()->add(letter, textPdf({{QStringLiteral("Brief")}}));
    await(model->reload());
    RootView root(model.get());
    root.resize(1000, 700);
    root.show();
    auto* main = qobject_cast<MainView*>(root.currentScreen());
    ASSERT_TRUE(main);
    main->openDocument(stored.id);
    // The decrypted file, as the document view holds it: wiped, in the
    // buffer that held it, once the view goes.
    const auto shownFile = [&] {
        PDFKitView* view = nullptr;
        waitUntil([&] {
            view = root.findChild<PDFKitView*>();
            return view && view->status() != PDFKitView::Status::empty;
        });
        return view->data();
    };
    // Closed views go as the event loop deletes them.
    const auto wiped = [](const QByteArray& bytes) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return c == 0; });
    };
    const QByteArray beforeLock = shownFile();
    ASSERT_TRUE(beforeLock.startsWith("%PDF"));

    m_rig.settings.setValue(QStringLiteral("lock.enabled"), true);
    m_rig.authenticator.answer = false;
    model->lockNow();
    ASSERT_TRUE(qobject_cast<LockView*>(root.currentScreen()));
    waitUntil([&] { return wiped(beforeLock); });
    // The password is asked in a window of its own, which has the focus
    // until it closes.
    root.activateWindow();
    QDialog prompt;
    prompt.setWindowModality(Qt::ApplicationModal);
    prompt.show();
    prompt.activateWindow();
    m_rig.authenticator.answer = true;
    await(model->unlock());
    waitUntil([&] { return qobject_cast<MainView*>(root.currentScreen()) != nullptr; });
    EXPECT_EQ(qobject_cast<MainView*>(root.currentScreen())->path(), QList<QUuid> {stored.id});
    prompt.hide();
    // The focus is back in the document, not at the window's first control.
    root.activateWindow();
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), &root);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(root.findChild<DocumentDetailView*>()->isAncestorOf(focus)) << focus->metaObject()->className();
    // Closed, the document leaves no trace either.
    const QByteArray beforeClose = shownFile();
    model->setSelection(SidebarItem::ofKind(DocumentKind::payslip));
    waitUntil([&] { return wiped(beforeClose); });

    // A lock while the list shows brings the list back.
    qobject_cast<MainView*>(root.currentScreen())->openDocument(stored.id);
    model->setSelection(SidebarItem::all());
    model->lockNow();
    await(model->unlock());
    waitUntil([&] { return qobject_cast<MainView*>(root.currentScreen()) != nullptr; });
    EXPECT_TRUE(qobject_cast<MainView*>(root.currentScreen())->path().isEmpty());
}

TEST_F(RootViewTest, SheetsWaitUntilTheArchiveIsOpen)
{
    (void)createAccount();
    m_rig.settings.setValue(QStringLiteral("lock.enabled"), true);
    m_rig.authenticator.answer = false;
    auto model = startedModel();
    RootView root(model.get());
    root.resize(1000, 700);
    root.show();

    model->open(QStringLiteral("kestrovalen://join?s=") + QString::fromLatin1(QUrl::toPercentEncoding(m_server.baseUrl()))
        + QStringLiteral("&t=inv_abc"));
    model->setPairingRequest(
        PairingRequest {QStringLiteral("p1"), QStringLiteral("Neuer Rechner"), QStringLiteral("AAAA"), std::nullopt});
    ASSERT_TRUE(model->pendingJoin());
    QCoreApplication::processEvents();
    EXPECT_FALSE(shownSheet<JoinSheet>(root));
    EXPECT_FALSE(shownSheet<PairingRequestSheet>(root));

    m_rig.authenticator.answer = true;
    await(model->unlock());
    waitUntil([&] { return shownSheet<JoinSheet>(root) && shownSheet<PairingRequestSheet>(root); });

    // Closing a sheet lets go of what it showed.
    shownSheet<JoinSheet>(root)->reject();
    EXPECT_FALSE(model->pendingJoin());
    // Closing the pairing sheet declines on the server first.
    shownSheet<PairingRequestSheet>(root)->reject();
    waitUntil([&] { return !model->pairingRequest(); });
}

TEST_F(RootViewTest, ComingBackLocksOnlyAfterTheTimeoutAndOtherwiseSyncs)
{
    (void)createAccount();
    auto model = startedModel();
    ASSERT_EQ(model->phase(), AppModel::Phase::ready);
    m_rig.settings.setValue(QStringLiteral("lock.enabled"), true);
    m_rig.settings.setValue(QStringLiteral("lock.timeout"), 5);
    MainWindow window(model.get());
    int syncs = 0;
    QObject::connect(model.get(), &AppModel::syncStateChanged, model.get(), [&] {
        if (model->syncState() == SyncState::syncing())
            ++syncs;
    });

    // Away exactly the timeout: no lock, and a sync at once.
    window.applicationStateChanged(Qt::ApplicationInactive);
    m_rig.clock.advance(5min);
    window.applicationStateChanged(Qt::ApplicationHidden);
    window.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(model->phase(), AppModel::Phase::ready);
    EXPECT_EQ(syncs, 1);
    waitUntil([&] { return model->syncState() != SyncState::syncing(); });

    // A moment longer: locked, and no sync starts behind the lock.
    window.applicationStateChanged(Qt::ApplicationInactive);
    m_rig.clock.advance(5min + 1ms);
    window.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(model->phase(), AppModel::Phase::locked);
    EXPECT_TRUE(qobject_cast<LockView*>(window.rootView()->currentScreen()));
    window.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(syncs, 1);
}

// A start with an account: the window is on screen (and given the keyboard
// by a window manager) while the archive still loads, when it has no control
// to take the focus. The main view, once there, takes it where its work is,
// as do the lock screen and the main view after it.
TEST_F(RootViewTest, TheScreenThatReplacesTheLoadingOneTakesTheKeyboard)
{
    (void)createAccount();
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "open");
        m_rig.settings.setValue(QStringLiteral("lock.enabled"), locked);
        m_rig.authenticator.answer = false;
        AppModel model(m_rig.services());
        MainWindow window(&model);
        window.show();
        window.activateWindow();
        runPendingEvents();
        ASSERT_EQ(QApplication::activeWindow(), &window);
        EXPECT_EQ(model.phase(), AppModel::Phase::loading);
        model.start();
        waitUntil([&] { return model.phase() != AppModel::Phase::loading; });
        runPendingEvents();
        QWidget* screen = window.rootView()->currentScreen();
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_TRUE(screen->isAncestorOf(focus)) << focus->metaObject()->className();
        if (!locked)
            continue;
        EXPECT_EQ(focus, screen->findChild<AsyncButton*>(QStringLiteral("unlockButton")));
        m_rig.authenticator.answer = true;
        await(model.unlock());
        runPendingEvents();
        screen = window.rootView()->currentScreen();
        ASSERT_TRUE(qobject_cast<MainView*>(screen));
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_TRUE(screen->isAncestorOf(QApplication::focusWidget()));
    }
}

TEST_F(RootViewTest, FilesOpenedAtAColdStartAreImportedOnceTheArchiveIsOpen)
{
    (void)createAccount();
    m_rig.settings.setValue(QStringLiteral("lock.enabled"), true);
    m_rig.authenticator.answer = false;
    AppServices services = m_rig.services();
    services.dialogs = &m_dialogs;
    AppModel model(services);
    RootView root(&model);
    const QByteArray earlyBytes
        = textPdf({{QStringLiteral("Mietvertrag"), QStringLiteral("Vermieter Muster"), QStringLiteral("Kaltmiete 700,00")}});
    const QString early = writeFile(QStringLiteral("Kaltstart.pdf"), earlyBytes);
    const QString late = writeFile(QStringLiteral("Gesperrt.pdf"), textPdf({{QStringLiteral("Rechnung")}}));

    // The program started with a file: the model does not know its phase yet.
    model.start();
    ASSERT_EQ(model.phase(), AppModel::Phase::loading);
    root.openFiles({early});
    waitUntil([&] { return model.phase() != AppModel::Phase::loading; });
    ASSERT_EQ(model.phase(), AppModel::Phase::locked);
    EXPECT_EQ(model.pendingImports(), 0);
    // Opened while locked: dropped.
    root.openFiles({late});
    EXPECT_EQ(model.pendingImports(), 0);

    m_rig.authenticator.answer = true;
    await(model.unlock());
    waitUntil([&] { return model.pendingImports() == 0 && !model.drafts().isEmpty(); });
    ASSERT_EQ(model.drafts().size(), 1);
    EXPECT_EQ(model.drafts().first().pdf, earlyBytes);
}

// A backup made while the server is out of reach, on a computer without one
// document's file: the alert says how many of how many it holds, names the
// one left out with why, and offers to try again; tried again once the
// server is back, the backup is whole and nothing more is offered.
TEST_F(RootViewTest, ABackupThatLacksAFileSaysSoAndIsMadeAgainFromItsAlert)
{
    (void)createAccount();
    auto model = startedModel();
    (void)model->vault()->add(letter(QStringLiteral("Mietvertrag")), "%PDF-1.4 Miete");
    const Document elsewhere = model->vault()->add(letter(QStringLiteral("Lohn März")), "%PDF-1.4 Lohn");
    syncFully(*model);
    ASSERT_TRUE(QFile::remove(model->vault()->blobPath(elsewhere.id)));
    model->vault()->setPause([](std::chrono::milliseconds) { });
    RootView root(model.get());
    root.resize(1000, 700);
    root.show();

    m_server.stop();
    const QString path = m_files.filePath(QStringLiteral("sicherung.kestrovalen"));
    m_dialogs.saves.push_back(path);
    const QFuture<bool> made = model->exportArchivePanel();
    await(made);
    EXPECT_FALSE(made.result());
    waitUntil([&] { return shownAlert(root) != nullptr; });
    QMessageBox* alert = shownAlert(root);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Archiv"));
    EXPECT_TRUE(alert->text().startsWith(QStringLiteral("1 von 2 Dokumenten gesichert ("))) << alert->text().toStdString();
    EXPECT_TRUE(alert->text().endsWith(
        QStringLiteral("Nicht darin: „Lohn März“. Seine Datei ist nicht auf diesem Computer, und der Server ist gerade "
                       "nicht erreichbar. Versuche es noch einmal.")))
        << alert->text().toStdString();
    auto* again = alert->findChild<QPushButton*>(QStringLiteral("exportAgain"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text(), QStringLiteral("Erneut versuchen"));
    EXPECT_EQ(again->focusPolicy() & Qt::TabFocus, Qt::TabFocus);

    m_server.restart();
    again->click();
    // The new alert may take the closed one's place in memory: told apart by
    // what it says.
    const auto saysWhole = [&] {
        return shownAlert(root) && shownAlert(root)->text().startsWith(QStringLiteral("2 Dokumente gesichert ("));
    };
    waitUntil([&] { return !model->archiveProgress() && saysWhole(); });
    QMessageBox* whole = shownAlert(root);
    EXPECT_TRUE(whole->text().endsWith(QStringLiteral("Das Archiv öffnet nur dein Notfallschlüssel.")));
    EXPECT_FALSE(whole->findChild<QPushButton*>(QStringLiteral("exportAgain")));
    EXPECT_FALSE(model->canExportAgain());
    EXPECT_EQ(model->vault()->importArchive(path, std::nullopt, [](qint64, qint64) { }),
        (Vault::ImportResult { 0, 2 }));
}
