#pragma once

#include "app/look/OpenDocument.h"

#include "kit/model/Document.h"

#include <QDateTime>
#include <QWidget>

#include <optional>

class QScrollArea;

namespace kestrovalen {

class AppModel;
class DeadlinesCard;

// The start page: greeting and count, the missing payslip, the deadlines,
// the payslip figures with the salary history, and the newest documents.
// Rebuilt from the model's documents whenever they change.
class OverviewView : public QWidget {
    Q_OBJECT
public:
    OverviewView(AppModel* model, OpenDocument open, QWidget* parent = nullptr);

    // The month the banner asks for, if any, at the model's present time.
    std::optional<QDateTime> missingPayslip() const;

private:
    void rebuild();

    AppModel* m_model;
    OpenDocument m_open;
    QScrollArea* m_scroll;
};

} // namespace kestrovalen
