/*
 * Keeps the reminders that are still to come in a list sorted by time, with one timer for the
 * first of them. The constructor reads back the stored schedule, and reschedule delivers what was
 * missed and rebuilds the rest from the documents. When the timer ends, fireDue shows what is due
 * and remembers it in m_shown, where answer looks it up when the user responds, perhaps to put a
 * snooze back into the list. Whatever changes the list has to arm the timer again and store the
 * schedule afterwards, as add and removeIf do neither.
 */
#include "app/model/ReminderScheduler.h"

#include "app/model/Formatters.h"
#include "app/platform/Clock.h"

#include "kit/core/Calendar.h"
#include "kit/model/Deadlines.h"

#include <QSet>
#include <QSettings>

#include <algorithm>
#include <utility>

namespace kestrovalen {

namespace {

constexpr qint64 daySeconds = 86'400;
constexpr qint64 weekSeconds = 604'800;
// The loop in reschedule includes both ends, 0 and 12, which makes 13 months.
constexpr int monthsAhead = 12;
// A long wait is cut into pieces, so a clock changed or a computer woken from
// sleep is noticed within the hour.
constexpr std::chrono::milliseconds longestWait = std::chrono::hours(1);

const QString payslipPrefix = QStringLiteral("payslip.");
// This begins with payslipPrefix too, so a test for the prefix alone also matches the snooze.
const QString snoozeId = QStringLiteral("payslip.snooze");
const QString deadlinePrefix = QStringLiteral("deadline.");
const QString scheduleKey = QStringLiteral("reminder.schedule");
// The desktop's sound for a message that wants attention now.
const QString reminderSound = QStringLiteral("message-new-instant");

// One stored reminder: "<id> <fire, ms since 1970> <month yyyy-MM or ->".
QString storedText(const ReminderScheduler::Pending& pending)
{
    // The month is written in the calendar's zone. Midnight on 1 March in Berlin is 23:00 on 28
    // February in UTC, which would be stored as February.
    const QString month = pending.month ? pending.month->toTimeZone(Calendar::timeZone()).toString(QStringLiteral("yyyy-MM"))
                                        : QStringLiteral("-");
    return pending.id + u' ' + QString::number(pending.fire.toMSecsSinceEpoch()) + u' ' + month;
}

std::optional<ReminderScheduler::Pending> fromStored(const QString& text)
{
    // An identifier must not contain a space: the entry would split into more than three parts and
    // be dropped.
    const QStringList parts = text.split(u' ');
    if (parts.size() != 3)
        return std::nullopt;
    const QString& id = parts[0];
    bool ok = false;
    const qint64 fire = parts[1].toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    ReminderScheduler::Pending pending {id, QDateTime::fromMSecsSinceEpoch(fire, Calendar::timeZone()), {}, std::nullopt};
    // A deadline comes back without content, because its title is not stored; deliverMissed fills
    // it in from the documents.
    if (id.startsWith(deadlinePrefix) && id.size() > deadlinePrefix.size() && parts[2] == QLatin1String("-"))
        return pending;
    if (!id.startsWith(payslipPrefix))
        return std::nullopt;
    // Without a day in the format the date is the first of the month. A payslip entry with "-" for
    // its month fails here and is dropped.
    const QDate month = QDate::fromString(parts[2], QStringLiteral("yyyy-MM"));
    if (!month.isValid())
        return std::nullopt;
    pending.month = Calendar::date(month.year(), month.month(), 1, 0);
    if (!pending.month)
        return std::nullopt;
    pending.content = ReminderScheduler::payslipContent(*pending.month);
    return pending;
}

} // namespace

Notifier::Notification ReminderScheduler::deadlineContent(const Deadline& deadline)
{
    return {deadline.title,
            QStringLiteral("Am ") + Formatters::longDate(deadline.date.toTimeZone(Calendar::timeZone()).date()) + QLatin1Char('.'),
            {{QStringLiteral("default"), QStringLiteral("Öffnen")}},
            reminderSound};
}

ReminderScheduler::ReminderScheduler(QSettings& settings, Clock& clock, Scheduler& scheduler, Notifier* notifier,
                                     QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_clock(clock)
    , m_scheduler(scheduler)
    , m_notifier(notifier)
{
    if (m_notifier)
        connect(m_notifier, &Notifier::actionInvoked, this, &ReminderScheduler::answer);
    // The documents are not known yet, so this arms the timer for a waiting snooze at most; the
    // rest waits for reschedule.
    restore();
}

ReminderScheduler::~ReminderScheduler()
{
    // The timer's function uses this object, so it must not run after the object is gone.
    if (m_timer)
        m_scheduler.cancel(m_timer);
}

std::optional<int> ReminderScheduler::intSetting(const char* key) const
{
    const QVariant value = m_settings.value(QLatin1String(key));
    if (!value.isValid())
        return std::nullopt;
    // A stored value of another type counts as absent; settings files keep
    // numbers as text, so text that is a whole number counts.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
        bool ok = false;
        const int number = value.toInt(&ok);
        return ok ? std::optional<int>(number) : std::nullopt;
    }
    case QMetaType::QString: {
        // "18" gives 18, while "18.5", an empty text or a number too large for int gives nothing,
        // and the caller's default applies.
        bool ok = false;
        const int number = value.toString().toInt(&ok);
        return ok ? std::optional<int>(number) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

bool ReminderScheduler::isEnabled() const
{
    // Only a stored false or the exact text "false" switches the reminders off. A missing key, "0"
    // or "False" leaves them on.
    const QVariant value = m_settings.value(QStringLiteral("reminder.enabled"));
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == QLatin1String("false"))
            return false;
    }
    return true;
}

int ReminderScheduler::day() const { return intSetting("reminder.day").value_or(28); }

int ReminderScheduler::hour() const { return intSetting("reminder.hour").value_or(18); }

int ReminderScheduler::lag() const
{
    if (const auto stored = intSetting("reminder.lag"))
        return *stored;
    // A reminder early in the month asks for the month before: day 5 gives a lag of 1, day 28 a
    // lag of 0.
    return day() < 15 ? 1 : 0;
}

QDateTime ReminderScheduler::targetMonth(const QDateTime& date, int lag)
{
    // Going to the first day before subtracting keeps the length of the months out of it: 31 May
    // with a lag of 1 becomes 1 May, then 1 April.
    const QDateTime first = Calendar::startOfMonth(date);
    // An absurd lag the calendar cannot form falls back to the date's month.
    return Calendar::adding(Calendar::Component::month, -qint64(lag), first).value_or(first);
}

QDateTime ReminderScheduler::expectedMonth(const QDateTime& now) const
{
    QDateTime base = now;
    // Before the reminder day, last month's reminder is the latest one. With day 28 and lag 0, 10
    // April gives March; with day 5 and lag 1 it gives March too, since April's reminder has
    // passed and asks for the month before.
    if (Calendar::day(now) < day())
        base = Calendar::adding(Calendar::Component::month, -1, now).value_or(now);
    return targetMonth(base, lag());
}

Notifier::Notification ReminderScheduler::payslipContent(const QDateTime& target)
{
    return {QStringLiteral("Lohnabrechnung ") + Formatters::monthYear(target),
            QStringLiteral("Zeit, die Abrechnung einzuscannen. Dauert zehn Sekunden."),
            {{QStringLiteral("default"), QStringLiteral("Öffnen")},
             {QStringLiteral("scan"), QStringLiteral("Jetzt scannen")},
             {QStringLiteral("later"), QStringLiteral("Morgen erinnern")},
             {QStringLiteral("week"), QStringLiteral("In einer Woche erinnern")}},
            reminderSound};
}

void ReminderScheduler::reschedule(const QList<Document>& documents)
{
    // This has to come before persist, which also writes m_restored: entries left in there would
    // be stored again.
    deliverMissed(documents);
    // The monthly reminders go even when they are switched off, so that switching them off and
    // rescheduling clears them.
    removeIf([](const Pending& pending) {
        return pending.id.startsWith(payslipPrefix) && pending.id != snoozeId;
    });
    // Deadline reminders do not depend on isEnabled; that switch governs the monthly ones.
    scheduleDeadlines(documents);
    if (isEnabled()) {
        QSet<std::pair<int, int>> covered;
        for (const Document& document : documents) {
            if (document.kind == DocumentKind::payslip && document.date)
                covered.insert({Calendar::year(*document.date), Calendar::month(*document.date)});
        }
        const QDateTime now = m_clock.now();
        const int reminderDay = day();
        const int reminderHour = hour();
        const int reminderLag = lag();
        for (int i = 0; i <= monthsAhead; ++i) {
            const std::optional<QDateTime> month = Calendar::adding(Calendar::Component::month, i, now);
            if (!month)
                continue;
            const Calendar::Parts parts = Calendar::parts(*month);
            const std::optional<QDateTime> fire = Calendar::date(parts.year, parts.month, reminderDay, reminderHour);
            // A time equal to now counts as past. With day 28 and hour 18, a call on 28 April at
            // 18:00 sharp skips April and starts with May.
            if (!fire || *fire <= now)
                continue;
            // The target follows from the firing time, not from today. With day 5 and lag 1, a
            // call on 10 April plans 5 May for the payslip of April.
            const QDateTime target = targetMonth(*fire, reminderLag);
            if (covered.contains({Calendar::year(target), Calendar::month(target)}))
                continue;
            // The number counts from the current month, so the same identifier can stand for
            // another month after a later rebuild.
            add({payslipPrefix + QString::number(i), *fire, payslipContent(target), target});
        }
    }
    arm();
    persist();
    Q_EMIT scheduleChanged();
}

void ReminderScheduler::scheduleDeadlines(const QList<Document>& documents)
{
    const QList<Deadline> deadlines = Deadlines::all(documents, m_clock.now());
    QSet<QString> wanted;
    for (const Deadline& deadline : deadlines)
        wanted.insert(deadlinePrefix + deadline.id());
    // Reminders of deadlines that are no longer in the list go first; for those that stay, add
    // replaces the entry under the same identifier.
    removeIf([&](const Pending& pending) {
        return pending.id.startsWith(deadlinePrefix) && !wanted.contains(pending.id);
    });
    const int reminderHour = hour();
    for (const Deadline& deadline : deadlines) {
        // The reminder comes `lead` days ahead at the reminder hour: a deadline on 20 May with a
        // lead of 7 and hour 18 fires on 13 May at 18:00.
        const std::optional<QDateTime> day = Calendar::adding(Calendar::Component::day, -deadline.lead, deadline.date);
        if (!day)
            continue;
        const Calendar::Parts parts = Calendar::parts(*day);
        const QDateTime fire = Calendar::date(parts.year, parts.month, parts.day, reminderHour).value_or(*day);
        if (fire <= m_clock.now())
            continue;
        add({deadlinePrefix + deadline.id(), fire, deadlineContent(deadline), std::nullopt});
    }
}

void ReminderScheduler::cancelAll()
{
    m_pending.clear();
    // All three lists must be emptied. Entries left in m_restored would be stored again by
    // persist, and with m_shown empty an answer to a notification still on screen does nothing.
    m_restored.clear();
    m_shown.clear();
    arm();
    persist();
    Q_EMIT scheduleChanged();
}

void ReminderScheduler::restore()
{
    const QDateTime now = m_clock.now();
    // Entries that go to m_restored are still written by persist, so a snooze that fires before
    // the first rescheduling does not erase them from the settings.
    for (const QString& text : m_settings.value(scheduleKey).toStringList()) {
        std::optional<Pending> stored = fromStored(text);
        if (!stored)
            continue;
        // A snooze that is still ahead waits on its own; everything else
        // is rebuilt or delivered by the first rescheduling.
        if (stored->id == snoozeId && stored->fire > now)
            add(std::move(*stored));
        else
            m_restored.append(std::move(*stored));
    }
    arm();
}

void ReminderScheduler::deliverMissed(const QList<Document>& documents)
{
    if (m_restored.isEmpty())
        return;
    // Emptying the list here is what makes the delivery happen once; later calls return at the
    // test above.
    const QList<Pending> restored = std::exchange(m_restored, {});
    const QDateTime now = m_clock.now();
    QSet<std::pair<int, int>> covered;
    for (const Document& document : documents) {
        if (document.kind == DocumentKind::payslip && document.date)
            covered.insert({Calendar::year(*document.date), Calendar::month(*document.date)});
    }
    const QList<Deadline> deadlines = Deadlines::all(documents, now);
    for (Pending missed : restored) {
        // What still lies ahead is dropped, because reschedule plans it anew from the documents.
        if (missed.fire > now)
            continue;
        if (missed.id.startsWith(deadlinePrefix)) {
            const auto deadline = std::find_if(deadlines.cbegin(), deadlines.cend(), [&](const Deadline& candidate) {
                return deadlinePrefix + candidate.id() == missed.id;
            });
            // A deadline that is gone or already over is not announced any more.
            if (deadline == deadlines.cend() || deadline->date < now)
                continue;
            missed.content = deadlineContent(*deadline);
        } else {
            if (!missed.month || covered.contains({Calendar::year(*missed.month), Calendar::month(*missed.month)}))
                continue;
            // A missed snooze is shown even when the monthly reminders are switched off.
            if (missed.id != snoozeId && !isEnabled())
                continue;
        }
        // Without this entry answer would not know the key and would ignore the user's response.
        m_shown.insert(missed.id, missed);
        if (m_notifier)
            m_notifier->show(missed.id, missed.content);
    }
}

void ReminderScheduler::persist()
{
    QStringList stored;
    for (const Pending& pending : std::as_const(m_pending))
        stored << storedText(pending);
    for (const Pending& pending : std::as_const(m_restored))
        stored << storedText(pending);
    // An unchanged schedule causes no write; an absent key reads as an empty list and equals an
    // empty schedule.
    if (m_settings.value(scheduleKey).toStringList() == stored)
        return;
    if (stored.isEmpty())
        m_settings.remove(scheduleKey);
    else
        m_settings.setValue(scheduleKey, stored);
    m_settings.sync();
}

QList<ReminderScheduler::Pending> ReminderScheduler::pending() const { return m_pending; }

void ReminderScheduler::add(Pending pending)
{
    // A reminder under an identifier that is pending replaces it.
    removeIf([&](const Pending& other) { return other.id == pending.id; });
    // Keeps the list sorted by time, on which arm and fireDue rely when they look only at its
    // first entry. A reminder with the same time as another goes after it.
    const auto at = std::upper_bound(m_pending.begin(), m_pending.end(), pending.fire,
                                     [](const QDateTime& fire, const Pending& other) { return fire < other.fire; });
    m_pending.insert(at, std::move(pending));
}

void ReminderScheduler::removeIf(const std::function<bool(const Pending&)>& predicate)
{
    m_pending.removeIf(predicate);
}

void ReminderScheduler::arm()
{
    if (m_timer) {
        m_scheduler.cancel(m_timer);
        m_timer = 0;
    }
    if (m_pending.isEmpty())
        return;
    // An overdue reminder gives a negative difference, which becomes 0 and fires at once.
    const qint64 wait = std::max<qint64>(0, m_clock.now().msecsTo(m_pending.first().fire));
    // A reminder three days away gets a timer of one hour; fireDue then finds nothing due and arms
    // the next piece.
    const auto delay = std::min(std::chrono::milliseconds(wait), longestWait);
    m_timer = m_scheduler.after(delay, this, [this] {
        // The handle belongs to a timer that has already run; arm, called from fireDue, would
        // otherwise try to cancel it.
        m_timer = 0;
        fireDue();
    });
}

void ReminderScheduler::fireDue()
{
    const QDateTime now = m_clock.now();
    bool changed = false;
    while (!m_pending.isEmpty() && m_pending.first().fire <= now) {
        const Pending due = m_pending.takeFirst();
        changed = true;
        m_shown.insert(due.id, due);
        if (m_notifier)
            m_notifier->show(due.id, due.content);
    }
    arm();
    // After a mere piece of a long wait nothing has changed, so nothing is stored or announced.
    if (changed) {
        persist();
        Q_EMIT scheduleChanged();
    }
}

void ReminderScheduler::answer(const QString& key, const QString& action)
{
    const auto shown = m_shown.constFind(key);
    if (shown == m_shown.constEnd())
        return;
    if (action == QLatin1String("later") || action == QLatin1String("week")) {
        const qint64 seconds = action == QLatin1String("later") ? daySeconds : weekSeconds;
        // The snooze takes over the content and month of what was shown. Its identifier is fixed,
        // so a second snooze replaces the first. The wait is counted in seconds: across a change
        // to summer time, 18:00 becomes 19:00 the next day.
        add({snoozeId, m_clock.now().addSecs(seconds), shown->content, shown->month});
        if (m_notifier)
            m_notifier->withdraw(key);
        arm();
        persist();
        Q_EMIT scheduleChanged();
        return;
    }
    // Calling an empty std::function throws, so an unset onScan is passed over.
    if (onScan)
        onScan();
}

} // namespace kestrovalen
