#pragma once

#include "kit/network/ServerStats.h"

#include <QColor>
#include <QDateTime>
#include <QString>
#include <QWidget>

namespace kestrovalen {

// A server's published totals as one row of four tiles: availability, age,
// accounts, documents. Only displays.
class ServerStatsRow : public QWidget {
    Q_OBJECT
public:
    ServerStatsRow(const ServerStats& stats, const QDateTime& now, QWidget* parent = nullptr);

    // "100 %" from 0.9995 up, else one decimal ("99,9 %").
    [[nodiscard]] static QString availabilityText(double availability);
    [[nodiscard]] static QColor availabilityTint(double availability);
    // The period the availability was measured over: the server counts from
    // its first start, at most the last 30 days. "verfügbar seit heute",
    // "verfügbar, 1 Tag", "verfügbar, N Tage", "verfügbar, 30 Tage".
    [[nodiscard]] static QString availabilityCaption(const QDateTime& onlineSince, const QDateTime& now);
    // "seit heute", "seit 1 Tag", "seit N Tagen", "seit N Mon.", "seit N J.".
    [[nodiscard]] static QString ageText(const QDateTime& onlineSince, const QDateTime& now);
    [[nodiscard]] static QString countText(qint64 count);

    static constexpr const char* toolTipText = "Vom Server veröffentlichte Summen. Über einzelne Konten verrät er nichts.";

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kestrovalen
