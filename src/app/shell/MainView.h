#pragma once

#include "app/model/ModelTypes.h"

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <QWidget>

class QDialog;
class QLineEdit;
class QMimeData;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace kestrovalen {

class AppModel;
class DropOverlay;
class Notice;
class RecognizingOverlay;
class Sidebar;

// The window's content once an account is open: the sidebar with search and
// account badge beside a navigation stack whose root follows the selection
// and whose pushed entries are documents; the toolbar; drops of files; the
// share, scan and review sheets.
class MainView : public QWidget {
    Q_OBJECT
public:
    explicit MainView(AppModel* model, QWidget* parent = nullptr);

    // Pushes a document's detail view on top of what is shown.
    void openDocument(const QUuid& id);
    // The documents pushed, the last on top.
    [[nodiscard]] QList<QUuid> path() const { return m_path; }
    // What the root of the stack shows for a selection and search text.
    enum class Route { overview, library, dashboard };
    [[nodiscard]] static Route route(const std::optional<SidebarItem>& selection, const QString& search,
        const QList<Document>& documents);
    // The local files among dropped URLs, in drop order.
    [[nodiscard]] static QList<QUrl> droppedFiles(const QList<QUrl>& urls);
    // A drop: one import of every local file it carries, in drop order.
    void drop(const QMimeData* data);
    // Gives the focus to the shown documents (else the sidebar) when no
    // control of the window holds it.
    void focusContent();

Q_SIGNALS:
    // The user dropped files or asked for the open panel.
    void filesDropped(const QList<QUrl>& urls);
    void importRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showRoot();
    // Closes the documents above `depth`. With `refocus` the focus goes to
    // what opened the lowest of them: the card of its document, else the
    // control, else the document now on top.
    void popTo(qsizetype depth, bool refocus = false);
    void updateOverlays();
    void presentSheets();
    // Closes the review sheet once no draft is left, the focus on the card
    // saved last.
    void closeReview();
    // Gives the focus to the card of document `id` in the page shown.
    bool focusCard(const QUuid& id);
    void followTitle();
    // Opens a sheet over the window; once it closes, the focus goes back to
    // what had it before, or to the documents.
    void present(QDialog* sheet);

    AppModel* m_model;
    Sidebar* m_sidebar;
    QLineEdit* m_search;
    QStackedWidget* m_stack;
    QPushButton* m_back;
    DropOverlay* m_dropOverlay;
    RecognizingOverlay* m_recognizing;
    Notice* m_saved;
    QTimer* m_savedShown;
    QList<QUuid> m_path;
    // For each document pushed, the control that opened it.
    QList<QPointer<QWidget>> m_openers;
    std::optional<std::pair<Route, QString>> m_shownRoute;
    QPointer<QWidget> m_reviewSheet;
    QUuid m_reviewDraft;
    QUuid m_lastSaved;
    QPointer<QWidget> m_scanSheet;
    QPointer<QWidget> m_shareSheet;
    QPointer<QWidget> m_titled;
};

} // namespace kestrovalen
