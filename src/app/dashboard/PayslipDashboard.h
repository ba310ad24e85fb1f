#pragma once

#include "app/look/OpenDocument.h"

#include <QWidget>

class QScrollArea;
class QButtonGroup;

namespace kestrovalen {

class AppModel;

// One calendar year of payslips: coverage and year picker, the month strip,
// totals, certificate banners, charts and the table of months. Rebuilt from
// the model's documents whenever they change.
class PayslipDashboard : public QWidget {
    Q_OBJECT
public:
    PayslipDashboard(AppModel* model, OpenDocument open, QWidget* parent = nullptr);

    int year() const { return m_year; }
    void setYear(int year);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();

    AppModel* m_model;
    OpenDocument m_open;
    QScrollArea* m_scroll;
    int m_year = 0;
};

} // namespace kestrovalen
