#pragma once

#include <QImage>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kestrovalen {

class PairingWait;
class RecoveryKey;
class Scheduler;

namespace SheetParts {
class StatusLine;
}

// The new computer's pairing screen: its request as a QR code and a check
// code, waiting for a device that holds the key to approve it. The key goes
// to onKey; "Abbrechen" withdraws the request and calls onCancel. Once an
// attempt has failed (expired, declined, refused) its code is gone and
// "Neu starten" begins a new attempt with a new request and key.
class PairingWaitView : public QWidget {
    Q_OBJECT
public:
    PairingWaitView(const QUrl& server, const QString& userToken, const QString& deviceName, Scheduler& scheduler,
        std::function<void(const RecoveryKey&)> onKey, std::function<void()> onCancel, QWidget* parent = nullptr);

    PairingWait* wait() const { return m_wait; }
    // A new attempt in place of a failed one.
    void restart();

    // The line under the title; it asks to scan the code only while one is shown.
    [[nodiscard]] static QString intro(bool codeShown);

    // One pixel per module, with a quiet zone of four modules, black on
    // white at error-correction level M; a null image when it cannot be made.
    [[nodiscard]] static QImage qrCode(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void watch(PairingWait* wait);

    QUrl m_server;
    QString m_userToken;
    QString m_deviceName;
    Scheduler& m_scheduler;
    std::function<void(const RecoveryKey&)> m_onKey;
    PairingWait* m_wait;
    std::function<void()> m_onCancel;
    QLabel* m_intro;
    QPushButton* m_restart;
    QWidget* m_codeBlock;
    QWidget* m_qr;
    QLabel* m_checkCode;
    QProgressBar* m_registering;
    SheetParts::StatusLine* m_error;
};

} // namespace kestrovalen
