#pragma once

#include "app/look/Accessibility.h"

#include <QStringList>
#include <QWidget>

namespace kestrovalen {

class RecoveryKey;

// A recovery key as its 14 blocks in 7 columns, numbered (first run) or
// compact (settings). Painted, not made of labels: the key cannot be
// selected and copied past the self-clearing clipboard. A screen reader
// reads it block by block: Tab gives it the focus, the arrow keys move from
// block to block.
class RecoveryKeyGrid : public QWidget, public Accessibility::PartsSource {
    Q_OBJECT
public:
    RecoveryKeyGrid(const RecoveryKey& key, bool compact, QWidget* parent = nullptr);

    // The displayed text split at "-", empty pieces dropped.
    [[nodiscard]] static QStringList blocks(const QString& displayed);
    [[nodiscard]] const QStringList& blocks() const { return m_blocks; }
    [[nodiscard]] bool isCompact() const { return m_compact; }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;
    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;

    static constexpr int columns = 7;

    // "Block 1: ABCD" for each block; the whole key as the value.
    [[nodiscard]] QStringList accessibleParts() const override;
    [[nodiscard]] QString accessibleValue() const override;
    [[nodiscard]] int accessibleCurrentPart() const override { return m_current; }
    [[nodiscard]] int currentBlock() const { return m_current; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    [[nodiscard]] int cellHeight() const;
    [[nodiscard]] int rows() const;
    [[nodiscard]] QFont blockFont() const;
    [[nodiscard]] QFont numberFont() const;

    void setCurrentBlock(int index);

    QStringList m_blocks;
    bool m_compact;
    int m_current = 0;
};

} // namespace kestrovalen
