#pragma once

#include "kit/storage/CompanyLink.h"

#include <QFuture>
#include <QWidget>

#include <optional>
#include <vector>

namespace kestrovalen {

class AppModel;
class FormSection;

// "Arbeitgeber": the employers whose payslip inboxes this account joined,
// with the check code of the account's inbox key and the employer's host;
// "Verbindung beenden" after a confirmation. Documents already filed stay.
class EmployerSection : public QWidget {
    Q_OBJECT
public:
    explicit EmployerSection(AppModel* model, QWidget* parent = nullptr);

    const std::vector<CompanyLink>& companies() const { return m_companies; }
    const std::optional<QString>& checkCode() const { return m_checkCode; }

    QFuture<void> load();
    // Asks, then ends the connection and reloads; nothing when not confirmed.
    QFuture<void> leave(const CompanyLink& link);
    // Shows links without reading anything (screenshots).
    void preview(std::vector<CompanyLink> companies, std::optional<QString> checkCode);

    // "Verbindung zu <company> beenden?"
    static QString confirmTitle(const CompanyLink& link);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    bool confirm(const CompanyLink& link);

    AppModel* m_model;
    FormSection* m_section;
    std::vector<CompanyLink> m_companies;
    std::optional<QString> m_checkCode;
    bool m_previewed = false;
    // Only the newest load shows: an older one that ends later is stale.
    quint64 m_loadGeneration = 0;
};

} // namespace kestrovalen
