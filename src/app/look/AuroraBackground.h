#pragma once

#include <QWidget>

class QVariantAnimation;

namespace kestrovalen {

// The background of the full-window screens (lock screen, first run): the
// window colour with a violet and a teal glow that drift slowly back and
// forth while the widget is visible. Lay the screen's content on it.
class AuroraBackground : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal phase READ phase WRITE setPhase)
public:
    explicit AuroraBackground(QWidget* parent = nullptr);

    // 0 and 1 are the two resting places of the glows; the drift eases
    // between them over 9 seconds each way.
    [[nodiscard]] qreal phase() const { return m_phase; }
    void setPhase(qreal phase);

    // Off for screenshots, so the picture does not depend on timing.
    void setAnimated(bool animated);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation* m_drift;
    qreal m_phase = 0;
    bool m_animated = true;
};

} // namespace kestrovalen
