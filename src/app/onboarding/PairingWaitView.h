#pragma once

#include <QImage>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;

namespace kestrovalen {

class PairingWait;
class RecoveryKey;
class Scheduler;

namespace SheetParts {
class StatusLine;
}

// The new computer's pairing screen: its request as a QR code and a check
// code, waiting for a device that holds the key to approve it. The key goes
// to onKey; "Abbrechen" withdraws the request and calls onCancel.
class PairingWaitView : public QWidget {
    Q_OBJECT
public:
    PairingWaitView(const QUrl& server, const QString& userToken, const QString& deviceName, Scheduler& scheduler,
        std::function<void(const RecoveryKey&)> onKey, std::function<void()> onCancel, QWidget* parent = nullptr);

    PairingWait* wait() const { return m_wait; }

    // One pixel per module, with a quiet zone of four modules, black on
    // white at error-correction level M; a null image when it cannot be made.
    [[nodiscard]] static QImage qrCode(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    PairingWait* m_wait;
    std::function<void()> m_onCancel;
    QWidget* m_codeBlock;
    QWidget* m_qr;
    QLabel* m_checkCode;
    QProgressBar* m_registering;
    SheetParts::StatusLine* m_error;
};

} // namespace kestrovalen
