/*
 * Builds the gallery's pictures of sharing, moving to another server and opening an archive. Each
 * page function gets a prepared stage and returns a new widget in the state to be shown, filled
 * through the widget's own preview and check calls or by setting its input fields directly. Most
 * pages borrow the stage's model; one makes its own and ties it to the sheet it returns.
 */
#include "Gallery.h"

#include "app/share/ArchiveViews.h"
#include "app/share/MoveServerSheet.h"
#include "app/share/ShareComposer.h"
#include "app/share/ShareSheet.h"
#include "kit/crypto/RecoveryKey.h"

#include <QLineEdit>
#include <QPlainTextEdit>

using namespace kestrovalen;

namespace {

AppModel::ForeignArchive foreignArchive()
{
    Archive::Header header;
    header.archiveID = QUuid::createUuid();
    header.accountID = QUuid::createUuid();
    // Counted back from galleryNow(), so the archive is twelve days old by the gallery's clock.
    header.createdAt = gallery::galleryNow().addDays(-12);
    header.documentCount = 23;
    return AppModel::ForeignArchive {QUuid::createUuid(), QStringLiteral("/tmp/demo.kestrovalen"), header};
}

} // namespace

GALLERY_PAGE("share-sheet", QSize(520, 600), false)
{
    return new ShareSheet(stage.model.get(), ShareComposer::lastPayslips(stage.model->documents()));
}

GALLERY_PAGE("share-sheet-empty", QSize(520, 600), true)
{
    return new ShareSheet(stage.model.get(), {});
}

// An archive on a server without Kestrovalen accounts: no link can be made.
GALLERY_PAGE("share-sheet-no-account", QSize(520, 600), true)
{
    // A second model on the rig's services, used instead of the stage's own model.
    auto* model = new AppModel(stage.rig.services());
    auto* sheet = new ShareSheet(model, {});
    // Parented only now because the sheet needs the model to be constructed. From here on the
    // sheet deletes the model together with itself.
    model->setParent(sheet);
    return sheet;
}

GALLERY_PAGE("share-sheet-done", QSize(520, 340), false)
{
    auto* sheet = new ShareSheet(stage.model.get(), ShareComposer::lastPayslips(stage.model->documents()));
    sheet->preview(QStringLiteral("https://kestro.example.org/s/5f0c9a4e-1b7d-4c2a-9e61-3d8b7f2a9c10#"
                                  "q8Zt3YH0vW1lO9xQk2mB7rN4sD6fJ5gA8hE1cU0pXyI"));
    return sheet;
}

GALLERY_PAGE("move-server", QSize(520, 260), false)
{
    return new MoveServerSheet(stage.model.get());
}

GALLERY_PAGE("move-server-error", QSize(520, 300), false)
{
    auto* sheet = new MoveServerSheet(stage.model.get());
    // findChild() looks the field up by object name, so this string has to match the name the
    // sheet gives it.
    sheet->findChild<QLineEdit*>(QStringLiteral("moveAddress"))->setText(QStringLiteral("http://example.org"));
    (void)sheet->check();
    return sheet;
}

GALLERY_PAGE("archive-key", QSize(520, 330), false)
{
    return new ForeignArchiveSheet(stage.model.get(), foreignArchive());
}

GALLERY_PAGE("archive-key-other-account", QSize(520, 330), false)
{
    auto* sheet = new ForeignArchiveSheet(stage.model.get(), foreignArchive());
    // A newly generated key, entered in the form that displayed() gives.
    sheet->findChild<QPlainTextEdit*>(QStringLiteral("archiveKey"))->setPlainText(RecoveryKey().displayed());
    return sheet;
}

GALLERY_PAGE("archive-progress", QSize(700, 420), false)
{
    // The 23 agrees with the document count in foreignArchive().
    return new ArchiveProgressOverlay({QStringLiteral("Archiv wird importiert …"), 9, 23});
}
