#pragma once

#include "app/look/Card.h"
#include "app/look/OpenDocument.h"

#include <QUuid>

namespace kestrovalen {

class AppModel;

// The overview's upcoming dates of the archive's forms, soonest first; absent
// (hidden) when there is none within 180 days. A row opens its document.
class DeadlinesCard : public Card {
    Q_OBJECT
public:
    DeadlinesCard(AppModel* model, OpenDocument open, QWidget* parent = nullptr);

    // Rebuilds the rows from the model's documents and the clock.
    void refresh();
    int rowCount() const { return m_rows; }

private:
    AppModel* m_model;
    OpenDocument m_open;
    int m_rows = 0;
};

} // namespace kestrovalen
