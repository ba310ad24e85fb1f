#pragma once

#include "app/look/OpenDocument.h"
#include "kit/model/Document.h"
#include "kit/model/DocumentKind.h"

#include <optional>
#include <QWidget>

class QLabel;
class QStackedWidget;

namespace kestrovalen {

class AppModel;
class DocumentGrid;
class EmptyLibrary;
class FilterBar;

// The library page: heading, count line, filter bar and the grid of cards,
// or the empty state. Follows the model's documents, selection, search and
// filters.
class LibraryView : public QWidget {
    Q_OBJECT
public:
    LibraryView(AppModel* model, const QString& title, std::optional<DocumentKind> kind, OpenDocument open, QWidget* parent = nullptr);

    // "Suche: „text“" while searching, else the title.
    [[nodiscard]] static QString heading(const QString& title, const QString& search);
    // "1 Dokument", "0 Dokumente", "12 Dokumente".
    [[nodiscard]] static QString countLine(qsizetype count);

    [[nodiscard]] DocumentGrid* grid() const { return m_grid; }
    void refresh();

private:
    AppModel* m_model;
    QString m_title;
    QLabel* m_heading;
    QLabel* m_count;
    FilterBar* m_filters;
    QStackedWidget* m_stack;
    DocumentGrid* m_grid;
    EmptyLibrary* m_empty;
    bool m_pending = false;
};

} // namespace kestrovalen
