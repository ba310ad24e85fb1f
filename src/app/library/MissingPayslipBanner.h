#pragma once

#include <QDateTime>
#include <QWidget>

namespace kestrovalen {

class AppModel;

// The overview's amber banner: names the month whose payslip is missing and
// opens the scan sheet.
class MissingPayslipBanner : public QWidget {
    Q_OBJECT
public:
    MissingPayslipBanner(AppModel* model, const QDateTime& month, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kestrovalen
