#pragma once

#include "app/look/OpenDocument.h"
#include "kit/model/Document.h"
#include "kit/model/PayslipSummary.h"

#include <QAbstractButton>
#include <QList>
#include <QWidget>

class QHBoxLayout;

namespace kestrovalen {

class AppModel;

// Twelve month cells of a year: a recorded month opens its payslip, a missing
// past month opens the scanner, future months are dimmed and disabled.
class MonthStrip : public QWidget {
    Q_OBJECT
public:
    MonthStrip(AppModel* model, OpenDocument open, int year, const QList<PayslipSummary>& slips, QWidget* parent = nullptr);
    QAbstractButton* cell(int month) const { return m_cells.value(month - 1); }

private:
    QList<QAbstractButton*> m_cells;
};

// The year's months newest first with their amounts and a consistency check;
// a row opens its payslip.
class MonthTable : public QWidget {
    Q_OBJECT
public:
    MonthTable(OpenDocument open, const QList<PayslipSummary>& slips, QWidget* parent = nullptr);
    QList<QAbstractButton*> rows() const { return m_rows; }

private:
    QWidget* row(bool header, const std::array<std::optional<QString>, 6>& cells, const std::optional<bool>& check,
                 QWidget* rowWidget, QHBoxLayout* layout);
    QList<QAbstractButton*> m_rows;
};

// One wage-tax certificate held against the year's payslips, in one line;
// absent (hidden) when it cannot be reconciled. Pressing it opens the
// certificate.
class CertificateBanner : public QAbstractButton {
    Q_OBJECT
public:
    CertificateBanner(AppModel* model, OpenDocument open, const Document& certificate, QWidget* parent = nullptr);
    QString title() const { return m_title; }
    QString verdict() const { return m_verdict; }
    bool matches() const { return m_matches; }

protected:
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override;

private:
    QString m_title;
    QString m_verdict;
    bool m_matches = false;
};

} // namespace kestrovalen
