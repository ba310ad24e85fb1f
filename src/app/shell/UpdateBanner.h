#pragma once

#include "app/model/Updater.h"

#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPropertyAnimation;
class QPushButton;

namespace kestrovalen {

class AsyncButton;

// A small floating card in the bottom-right corner of its host (the root
// view) that offers a newer release until the user puts it off. It places
// itself and stays above the host's other children.
class UpdateBanner : public QWidget {
    Q_OBJECT
public:
    UpdateBanner(Updater* updater, QWidget* host);

    // Shown for an offered release, unless that release was put off and
    // the updater is idle.
    [[nodiscard]] static bool shows(bool offered, const QString& version, const QString& dismissed,
                                    Updater::State state);
    // "Kestrovalen 2.1 ist da", or, refused, that it was not installed.
    [[nodiscard]] static QString headline(const QString& version, bool refused);
    // The line under the headline.
    [[nodiscard]] static QString statusLine(Updater::State state, const QString& failure);

    // Off for still pictures: the banner then appears in place at once.
    void setAnimated(bool animated);

    static constexpr int margin = 18;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void place();
    void settle();
    [[nodiscard]] QPoint restingPoint() const;

    Updater* m_updater;
    QPointer<QWidget> m_host;
    QLabel* m_headline;
    QLabel* m_status;
    QWidget* m_progress;
    QPushButton* m_stop;
    QPushButton* m_later;
    AsyncButton* m_install;
    QPropertyAnimation* m_slide;
    bool m_animated = true;
    bool m_leaving = false;
};

} // namespace kestrovalen
