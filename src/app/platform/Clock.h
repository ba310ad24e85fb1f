#pragma once

#include <QDateTime>

namespace kestrovalen {

// The wall clock, injectable so that lock timeouts, reminders and "now" in
// texts can be tested on virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

} // namespace kestrovalen
