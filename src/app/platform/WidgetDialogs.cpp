#include "app/platform/WidgetDialogs.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextDocument>

namespace kestrovalen {

namespace {

// Qt's file list leaves a folder's size blank, and a screen reader announces
// such a cell as an unnamed one: it gets a spoken text of its own.
class NamedBlankCells final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role == Qt::AccessibleTextRole && index.isValid()
            && QIdentityProxyModel::data(index, Qt::DisplayRole).toString().trimmed().isEmpty())
            return QStringLiteral("keine Angabe");
        return QIdentityProxyModel::data(index, role);
    }
};

// Labels of Qt's own file dialog; a desktop's native dialog brings its own.
void germanLabels(QFileDialog& dialog, const QString& accept)
{
    dialog.setLabelText(QFileDialog::Accept, accept);
    dialog.setLabelText(QFileDialog::Reject, QStringLiteral("Abbrechen"));
    dialog.setLabelText(QFileDialog::LookIn, QStringLiteral("Suchen in:"));
    dialog.setLabelText(QFileDialog::FileName, QStringLiteral("Dateiname:"));
    dialog.setLabelText(QFileDialog::FileType, QStringLiteral("Dateityp:"));
    // Does nothing when a native dialog is used.
    dialog.setProxyModel(new NamedBlankCells(&dialog));
}

// Where the panels start: the documents folder the desktop's user folders
// name ("Dokumente"), else the home folder. Never a path that is missing: the
// dialog would open its parent and put the missing name in the name field.
QString documentsFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

// The explanation as a line in the dialog itself, not in its title. A
// desktop's own dialog has no room for one, so Qt's dialog shows it.
void explain(QFileDialog& dialog, const QString& message)
{
    if (message.isEmpty())
        return;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
    if (!grid)
        return;
    auto* label = new QLabel(message, &dialog);
    label->setObjectName(QStringLiteral("panelMessage"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
}

} // namespace

WidgetDialogs::WidgetDialogs(QWidget* parent)
    : m_parent(parent)
{
}

int WidgetDialogs::run(QDialog& dialog)
{
    QEventLoop waiting;
    int answer = QDialog::Rejected;
    QObject::connect(&dialog, &QDialog::finished, &waiting, [&waiting, &answer](int result) {
        answer = result;
        waiting.exit();
    });
    // Its owner may close it by deleting it: that is a no.
    QObject::connect(&dialog, &QObject::destroyed, &waiting, [&waiting] { waiting.exit(); });
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setResult(QDialog::Rejected);
    dialog.show();
    waiting.exec(QEventLoop::DialogExec);
    return answer;
}

QWidget* WidgetDialogs::parentWidget() const
{
    return m_parent ? m_parent : QApplication::activeWindow();
}

QStringList WidgetDialogs::openFiles(const QString& title, const QString& filters, bool multiple)
{
    QFileDialog dialog(parentWidget(), title, documentsFolder(), filters);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    germanLabels(dialog, QStringLiteral("Öffnen"));
    if (run(dialog) != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

std::optional<QString> WidgetDialogs::saveFile(const QString& title, const QString& suggestedName,
                                               const QString& filters, const QString& message)
{
    QFileDialog dialog(parentWidget(), title, documentsFolder(), filters);
    explain(dialog, message);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.selectFile(suggestedName);
    germanLabels(dialog, QStringLiteral("Sichern"));
    if (run(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> WidgetDialogs::chooseFolder(const QString& title)
{
    // What is written there is said in the dialog; the title stays short.
    QFileDialog dialog(parentWidget(), QStringLiteral("Ordner wählen"), documentsFolder());
    explain(dialog, title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    // The folder is where something is written.
    germanLabels(dialog, QStringLiteral("Hier sichern"));
    if (run(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

bool WidgetDialogs::confirm(const QString& title, const QString& text, const QString& confirmLabel, bool destructive)
{
    QMessageBox box(parentWidget());
    box.setWindowTitle(title);
    box.setText(title);
    box.setTextFormat(Qt::PlainText);
    // The informative line has no format of its own: escape it, so text that
    // came from a document or a server is never read as markup.
    box.setInformativeText(Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
    box.setIcon(destructive ? QMessageBox::Warning : QMessageBox::Question);
    QPushButton* confirmButton =
        box.addButton(confirmLabel, destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    QPushButton* cancelButton = box.addButton(QStringLiteral("Abbrechen"), QMessageBox::RejectRole);
    // Return must never destroy something by accident.
    box.setDefaultButton(destructive ? cancelButton : confirmButton);
    box.setEscapeButton(cancelButton);
    run(box);
    return box.clickedButton() == confirmButton;
}

void WidgetDialogs::inform(const QString& title, const QString& text)
{
    QMessageBox box(parentWidget());
    box.setWindowTitle(title);
    box.setText(title);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
    box.setIcon(QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Ok);
    run(box);
}

} // namespace kestrovalen
