#pragma once

#include "kit/crypto/WebVault.h"
#include "kit/network/WebKeyInfo.h"

#include <QFuture>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QMessageBox;

namespace kestrovalen {

class AppModel;
class AsyncButton;
class FormSection;

// "Kestrovalen im Browser": the browsers with read access, each revocable,
// and the approval of a new one from the link its page shows, once its check
// code was compared and the owner authenticated.
class BrowserSection : public QWidget {
    Q_OBJECT
public:
    explicit BrowserSection(AppModel* model, QWidget* parent = nullptr);

    QFuture<void> load();
    QFuture<void> approve(const WebVault::Request& request);
    // Asks to revoke a key (what its "Widerrufen" does).
    void confirmRevoke(const WebKeyInfo& key);
    // Shows keys as if the server had listed them and keeps them (for previews).
    void preview(const QList<WebKeyInfo>& keys);

    [[nodiscard]] const QList<WebKeyInfo>& keys() const { return m_keys; }
    // "Browser" for a name of only blanks, else the name as typed.
    [[nodiscard]] static QString nameToSend(const QString& typed);
    // The confirmation's title: „name“ widerrufen?
    [[nodiscard]] static QString revokeTitle(const QString& name);

Q_SIGNALS:
    void loaded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showKeys(const QList<WebKeyInfo>& keys);
    void linkChanged();

    AppModel* m_model;
    QList<WebKeyInfo> m_keys;
    FormSection* m_list;
    FormSection* m_entry;
    QLineEdit* m_link;
    QLabel* m_hint;
    QWidget* m_request;
    QLabel* m_code;
    QLineEdit* m_name;
    AsyncButton* m_approve;
    QLabel* m_message;
    QPointer<QMessageBox> m_confirm;
    bool m_pinned = false;
};

} // namespace kestrovalen
