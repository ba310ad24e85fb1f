#pragma once

#include <QProxyStyle>

class QPushButton;

namespace kestrovalen {

// The look of a sheet's or screen's primary action: white bold text on the
// accent gradient in a capsule with a soft violet shadow; greyed and faded
// without shadow when disabled, slightly smaller while pressed. `apply`
// gives a button this style; every other widget keeps the application's.
// The capsule fills the button, so it lines up with the layout around it;
// the shadow is drawn outside, over the parent.
class PrimaryButtonStyle : public QProxyStyle {
    Q_OBJECT
public:
    PrimaryButtonStyle();

    static void apply(QPushButton* button);

    static constexpr int paddingX = 22;
    static constexpr int paddingY = 11;
    static constexpr int iconSpacing = 6;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                           const QWidget* widget = nullptr) const override;
    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace kestrovalen
