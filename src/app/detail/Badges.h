#pragma once

#include "kit/model/Document.h"
#include "kit/model/Field.h"

#include <QColor>
#include <QMap>
#include <QWidget>

#include <optional>

class QLabel;

namespace kestrovalen {

// A status text with its symbol, colour and tooltip, as the badges show it.
struct StatusLabel {
    QString text;
    QString symbol;
    QColor color;
    QString tooltip;
    friend bool operator==(const StatusLabel&, const StatusLabel&) = default;
};

// A small symbol-and-text label in one colour; hidden while it has nothing.
class StatusLabelView : public QWidget {
    Q_OBJECT
public:
    explicit StatusLabelView(QWidget* parent = nullptr);
    void setStatus(const std::optional<StatusLabel>& status);
    [[nodiscard]] QString text() const;

protected:
    QLabel* m_icon;
    QLabel* m_text;
    std::optional<StatusLabel> m_status;
};

// Whether a payslip's amounts add up: gross minus taxes minus social
// contributions against net.
class ConsistencyBadge : public StatusLabelView {
    Q_OBJECT
public:
    explicit ConsistencyBadge(QWidget* parent = nullptr);
    void setFields(const QMap<QString, Field>& fields) { setStatus(verdict(fields)); }

    // Gross minus taxes minus social minus net, in cents.
    [[nodiscard]] static qint64 difference(const QMap<QString, Field>& fields);
    // None while gross, net or every deduction is missing.
    [[nodiscard]] static std::optional<StatusLabel> verdict(const QMap<QString, Field>& fields);
};

// The employer-signature verdict of an inbox payslip, as a tinted banner.
class SignatureBadge : public QWidget {
    Q_OBJECT
public:
    explicit SignatureBadge(QWidget* parent = nullptr);
    void setDocument(const Document& document);

    struct Banner {
        QString symbol;
        QColor color;
        QString title;
        QString explanation;
        friend bool operator==(const Banner&, const Banner&) = default;
    };
    // None without a known status text in "signature".
    [[nodiscard]] static std::optional<Banner> banner(const Document& document);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_icon;
    QLabel* m_title;
    QLabel* m_text;
    std::optional<Banner> m_banner;
};

} // namespace kestrovalen
