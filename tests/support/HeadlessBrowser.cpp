/*
 * Controls a headless Chromium through chromedriver's WebDriver interface over loopback HTTP. The
 * constructor starts the driver, reads its port from its output and opens a session; the port and
 * the session id then form the address of every later request. The page operations all go through
 * command(), which turns a missing, malformed or refusing answer into an exception, so callers
 * only see successful values. Downloads are the exception: they are read straight from a folder
 * that the browser was told to use.
 */
#include "HeadlessBrowser.h"

#include "HttpClient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <stdexcept>

namespace kestrovalen::test {

namespace {

using nlohmann::json;

// Generous bounds for a busy machine; a page that works answers in moments.
constexpr int waitLimitMs = 300 * 1000;

// The W3C name under which an element reference travels.
constexpr char elementKey[] = "element-6066-11e4-a52e-4f735466cecf";

} // namespace

HeadlessBrowser::HeadlessBrowser(Screen screen, const std::vector<std::string>& loopbackNames)
{
    if (!m_folder.isValid() || !QDir().mkpath(downloadFolder()))
        throw std::runtime_error("cannot create a folder for the browser");
    // Port 0: the driver picks a free port and says which. It takes the
    // port it got for IPv6 for IPv4 as well, which another process may hold
    // already: it then ends, and a new driver picks anew.
    static const QRegularExpression started(QStringLiteral("started successfully on port (\\d+)"));
    QRegularExpressionMatch match;
    for (int attempt = 1; !match.hasMatch(); ++attempt) {
        m_driver = std::make_unique<QProcess>();
        m_driver->setProgram(QStringLiteral("/usr/bin/chromedriver"));
        m_driver->setArguments({QStringLiteral("--port=0")});
        m_driver->setProcessChannelMode(QProcess::MergedChannels);
        // Runs in the child before chromedriver starts, so the kernel kills the driver even if the
        // tests crash and no destructor runs. Linux ties this signal to the thread that started
        // the child, so that thread has to outlive the browser.
        m_driver->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_driver->start();
        if (!m_driver->waitForStarted(-1))
            throw std::runtime_error("chromedriver did not start: " + m_driver->errorString().toStdString());
        QByteArray output;
        // The whole output so far is matched again after each read, because the message may arrive
        // split over two reads.
        while (!(match = started.match(QString::fromUtf8(output))).hasMatch()) {
            if (!m_driver->waitForReadyRead(waitLimitMs))
                break;
            output += m_driver->readAll();
        }
        if (match.hasMatch())
            break;
        // Lets the driver end and collects its last words, since the reason for the failure may
        // come after the loop above gave up.
        m_driver->waitForFinished(waitLimitMs);
        output += m_driver->readAll();
        // Only a taken port is worth another try, and the fifth failure is final; anything else is
        // reported at once with the output.
        if (attempt == 5 || !output.contains("port not available"))
            throw std::runtime_error("chromedriver did not come up: " + output.toStdString());
    }
    m_port = match.captured(1).toInt();

    json options = {
        {"binary", "/usr/bin/chromium"},
        {"args",
         {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--disable-dev-shm-usage", "--lang=de-DE",
          "--window-size=1280,900", "--user-data-dir=" + m_folder.filePath(QStringLiteral("profile")).toStdString()}},
        {"prefs",
         {{"download.default_directory", downloadFolder().toStdString()},
          {"download.prompt_for_download", false},
          {"intl.accept_languages", "de-DE,de"}}},
    };
    std::string rules;
    for (const std::string& name : loopbackNames)
        rules += (rules.empty() ? "" : ",") + ("MAP " + name + " 127.0.0.1");
    if (!rules.empty())
        options["args"].push_back("--host-resolver-rules=" + rules);
    if (screen == Screen::phone)
        options["mobileEmulation"] = {{"deviceMetrics", {{"width", 390}, {"height", 844}, {"pixelRatio", 3}, {"touch", true}}}};
    // Only the tests' own throw-away certificates are met.
    const json capabilities = {{"browserName", "chrome"}, {"acceptInsecureCerts", true}, {"goog:chromeOptions", options}};
    const json session = command("POST", "/session", {{"capabilities", {{"alwaysMatch", capabilities}}}});
    m_session = session.value("sessionId", "");
    if (m_session.empty())
        throw std::runtime_error("chromedriver opened no session: " + session.dump());
    // The script limit also bounds waitFor(), which would otherwise end after WebDriver's default
    // of 30 seconds.
    command("POST", "/session/" + m_session + "/timeouts", {{"script", waitLimitMs}, {"pageLoad", waitLimitMs}});
}

// Closes the session first, so that the driver can shut the browser down, and then ends the
// driver, by force if it does not react. Errors are swallowed because an exception leaving a
// destructor would end the test program.
HeadlessBrowser::~HeadlessBrowser()
{
    if (!m_session.empty()) {
        try {
            command("DELETE", "/session/" + m_session);
        } catch (const std::exception&) {
            // Ending the driver below is all that is left to do.
        }
    }
    if (m_driver && m_driver->state() != QProcess::NotRunning) {
        m_driver->terminate();
        if (!m_driver->waitForFinished(waitLimitMs)) {
            m_driver->kill();
            m_driver->waitForFinished();
        }
    }
}

void HeadlessBrowser::open(const std::string& url)
{
    command("POST", "/session/" + m_session + "/url", {{"url", url}});
}

// The body is that of a function: it needs its own return to give a value, and it finds the
// entries of the JSON array as arguments[0] and so on.
json HeadlessBrowser::run(const std::string& body, const json& arguments)
{
    return command("POST", "/session/" + m_session + "/execute/sync", {{"script", body}, {"args", arguments}});
}

// Takes an expression, not statements, and returns its first truthy value; 0, false, an empty
// string or a thrown error mean waiting on. Only changes of the document cause a new check, so a
// value that changes without one goes unnoticed. When the script limit passes, the driver's error
// becomes an exception.
json HeadlessBrowser::waitFor(const std::string& expression)
{
    // Checked once and then after each change of the document, so the wait
    // ends as soon as the page shows the result.
    const std::string script = "const done = arguments[arguments.length - 1];\n"
                               "const probe = () => { try { return (" + expression + "); } catch (e) { return null; } };\n"
                               "const first = probe();\n"
                               "if (first) { done(first); return; }\n"
                               "const watcher = new MutationObserver(() => {\n"
                               "  const value = probe();\n"
                               "  if (value) { watcher.disconnect(); done(value); }\n"
                               "});\n"
                               "watcher.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});\n";
    // With no arguments of its own, the script's last argument is the callback that WebDriver
    // appends, and calling it ends the request.
    return command("POST", "/session/" + m_session + "/execute/async", {{"script", script}, {"args", json::array()}});
}

void HeadlessBrowser::click(const std::string& selector)
{
    // A selector that matches nothing already throws inside command(); the check below catches an
    // answer without an element reference.
    const json element = command("POST", "/session/" + m_session + "/element", {{"using", "css selector"}, {"value", selector}});
    const std::string id = element.value(elementKey, "");
    if (id.empty())
        throw std::runtime_error("no element " + selector + ": " + element.dump());
    // WebDriver expects a JSON object with each POST, so an empty one is sent; a null body would
    // go out as empty text.
    command("POST", "/session/" + m_session + "/element/" + id + "/click", json::object());
}

json HeadlessBrowser::cookies()
{
    return command("GET", "/session/" + m_session + "/cookie");
}

QString HeadlessBrowser::downloadFolder() const
{
    return m_folder.filePath(QStringLiteral("downloads"));
}

QByteArray HeadlessBrowser::downloaded(const QString& name) const
{
    // The browser writes under a temporary name and renames the file once
    // it is whole; nothing signals that but the folder itself.
    QFile file(QDir(downloadFolder()).filePath(name));
    // The steady clock keeps the limit right even if the system time is set during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
    while (!file.exists()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // Listing the folder shows whether the file came under another name or is still
            // unfinished.
            throw std::runtime_error("no download " + name.toStdString() + " in "
                                     + QDir(downloadFolder()).entryList(QDir::Files).join(u',').toStdString());
        }
        QThread::msleep(20);
    }
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the download " + name.toStdString());
    return file.readAll();
}

// Sends one WebDriver request and returns the "value" of its answer. Any method other than DELETE
// and GET is sent as a POST.
json HeadlessBrowser::command(const char* method, const std::string& path, const json& body)
{
    httplib::Client client = httpClient("127.0.0.1", m_port);
    const std::string text = body.is_null() ? std::string() : body.dump();
    const httplib::Result result = std::string(method) == "DELETE" ? client.Delete(path.c_str())
        : std::string(method) == "GET"                              ? client.Get(path.c_str())
                                                                    : client.Post(path.c_str(), text, "application/json");
    if (!result)
        throw std::runtime_error("chromedriver did not answer " + path);
    // Parsing without exceptions yields a discarded value for text that is not JSON, so the error
    // below can quote the raw answer.
    const json answer = json::parse(result->body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("value"))
        throw std::runtime_error("chromedriver answered " + path + " with " + result->body);
    const json& value = answer["value"];
    // An object with an "error" key counts as a refusal even with status 200, so scripts given to
    // run() or waitFor() cannot return such an object.
    if (result->status != 200 || (value.is_object() && value.contains("error")))
        throw std::runtime_error("chromedriver refused " + path + ": " + value.dump());
    return value;
}

} // namespace kestrovalen::test
