/*
 * Shows a rounded amber box with a bell, a title naming the given month, a hint and a button. The
 * constructor lays out the contents once and paintEvent() draws the box behind them. The month is
 * fixed at construction, so another month needs a new banner.
 */
#include "app/library/MissingPayslipBanner.h"

#include "app/look/DashLook.h"
#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovalen {

MissingPayslipBanner::MissingPayslipBanner(AppModel* model, const QDateTime& month, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("missingPayslip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(14);
    row->addWidget(DashLook::symbol(QStringLiteral("bell.badge.fill"), Theme::amber(), 24, this));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = DashLook::label(QStringLiteral("Lohnabrechnung ") + Formatters::monthYear(month) + QStringLiteral(" fehlt noch"),
                                  DashLook::headline(), palette().color(QPalette::WindowText), this);
    title->setObjectName(QStringLiteral("bannerTitle"));
    texts->addWidget(title);
    texts->addWidget(DashLook::secondary(QStringLiteral("Scanne sie jetzt, dann ist dein Verlauf vollständig."), DashLook::callout(), this));
    row->addLayout(texts);
    row->addStretch(1);
    auto* scan = new QPushButton(Icons::icon(QStringLiteral("scanner"), Qt::white), QStringLiteral("Jetzt scannen"), this);
    scan->setObjectName(QStringLiteral("scanNow"));
    PrimaryButtonStyle::apply(scan);
    // The click only sets the model's scanner flag; the month is not passed along.
    connect(scan, &QPushButton::clicked, this, [model] { model->setShowScanner(true); });
    row->addWidget(scan);
}

void MissingPayslipBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen one pixel wide is centred on its path. Moved in by half a pixel, the outline of a box
    // 200 wide runs from 0.5 to 199.5 and fills whole pixels at both edges without being cut off.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = Theme::continuousRoundedRect(box, 16);
    // Both ends have the same height, so the colour changes from left to right only, from 16 to 4
    // percent opacity.
    QLinearGradient fill(box.topLeft(), box.topRight());
    QColor strong = Theme::amber();
    strong.setAlphaF(0.16);
    QColor faint = Theme::amber();
    faint.setAlphaF(0.04);
    fill.setColorAt(0, strong);
    fill.setColorAt(1, faint);
    painter.fillPath(shape, fill);
    QColor border = Theme::amber();
    border.setAlphaF(0.3);
    painter.setPen(QPen(border, 1));
    painter.drawPath(shape);
}

} // namespace kestrovalen
