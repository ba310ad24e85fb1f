#pragma once

#include "kit/model/Document.h"
#include "kit/model/DocumentKind.h"

#include <QWidget>

#include <optional>

class QHBoxLayout;
class QPushButton;

namespace kestrovalen {

class AppModel;

// The row of filter chips above the library grid: year, issuer and tag, as
// they occur among the documents of the library's kind. It writes the
// model's three filters and holds none itself.
class FilterBar : public QWidget {
    Q_OBJECT
public:
    FilterBar(AppModel* model, std::optional<DocumentKind> kind, QWidget* parent = nullptr);

    // What the bar offers: years newest first; issuers and tags without
    // canonical duplicates, in code-point order of their composed form.
    struct Options {
        QList<qint64> years;
        QStringList issuers;
        QStringList tags;
        friend bool operator==(const Options&, const Options&) = default;
    };
    [[nodiscard]] static Options offered(const QList<Document>& documents, std::optional<DocumentKind> kind);
    // More than one year, more than one issuer, or any tag.
    [[nodiscard]] static bool shows(const Options& options);
    // "Jahr" or "Jahr: 2024".
    [[nodiscard]] static QString chipLabel(const QString& title, const std::optional<QString>& value);

    void refresh();

private:
    QPushButton* chip(const QString& title, const std::optional<QString>& value, const QStringList& items,
                      const std::function<void(const QString&)>& choose, const std::function<void()>& clear);

    AppModel* m_model;
    std::optional<DocumentKind> m_kind;
    QHBoxLayout* m_row;
};

} // namespace kestrovalen
