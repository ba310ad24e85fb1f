#pragma once

#include "kit/network/SharedLink.h"

#include <QFuture>
#include <QList>
#include <QWidget>

namespace kestrovalen {

class AppModel;
class FormSection;

// "Geteilte Links": the account's share links as the server lists them, each
// with its status, and "Zurückziehen" for those that still work. Loaded each
// time the section is shown and after each revocation.
class SharedLinksSection : public QWidget {
    Q_OBJECT
public:
    explicit SharedLinksSection(AppModel* model, QWidget* parent = nullptr);

    QFuture<void> load();
    // Shows links as if the server had listed them and keeps them (for previews).
    void preview(const QList<SharedLink>& links);

    [[nodiscard]] const QList<SharedLink>& links() const { return m_links; }
    [[nodiscard]] bool isLoaded() const { return m_loaded; }

Q_SIGNALS:
    void loaded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showLinks(const QList<SharedLink>& links);

    AppModel* m_model;
    FormSection* m_section;
    QList<SharedLink> m_links;
    bool m_loaded = false;
    bool m_pinned = false;
    // Only the newest load shows: an older one that ends later is stale.
    quint64 m_loadGeneration = 0;
};

} // namespace kestrovalen
