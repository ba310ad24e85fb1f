#pragma once

#include <QString>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

class QProcess;

namespace kestrovalen::test {

// Debian's Chromium, headless with a fresh profile, driven through
// chromedriver's WebDriver HTTP API: a real browser for the pages the server
// hands to people outside the application. Failures throw
// std::runtime_error with what the driver said.
class HeadlessBrowser {
public:
    // A phone is emulated (390 by 844 CSS pixels, touch, a phone's pixel
    // ratio): a headless window cannot be made that narrow.
    enum class Screen { desktop, phone };

    // The host names are resolved to 127.0.0.1, so that the browser reaches a
    // loopback server under a name that is not loopback to it (where, for
    // example, plain http is no secure origin). Any certificate is accepted.
    explicit HeadlessBrowser(Screen screen = Screen::desktop, const std::vector<std::string>& loopbackNames = {});
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    void open(const std::string& url);
    // Runs a function body in the page (its arguments as `arguments`) and
    // returns its value.
    nlohmann::json run(const std::string& body, const nlohmann::json& arguments = nlohmann::json::array());
    // Waits until the JavaScript expression is truthy, re-checking on every
    // change of the page, and returns its value. No time limit of its own
    // but a generous one: the test's own limit bounds a real hang.
    nlohmann::json waitFor(const std::string& expression);
    // Clicks the first element that matches the CSS selector, as a user would.
    void click(const std::string& selector);

    // The cookies the browser holds for the open page's address, HttpOnly
    // ones too, each as WebDriver describes it (name, value, path, domain,
    // secure, httpOnly, sameSite).
    nlohmann::json cookies();

    // Where downloads land; a file appears there under its final name once
    // it is complete.
    [[nodiscard]] QString downloadFolder() const;
    // The bytes of a finished download; waits for it like waitFor.
    [[nodiscard]] QByteArray downloaded(const QString& name) const;

private:
    nlohmann::json command(const char* method, const std::string& path, const nlohmann::json& body = nullptr);

    QTemporaryDir m_folder;
    std::unique_ptr<QProcess> m_driver;
    int m_port = 0;
    std::string m_session;
};

} // namespace kestrovalen::test
