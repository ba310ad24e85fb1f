#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <memory>
#include <optional>

namespace kestrovalen {

// One fixed regular expression in ICU syntax with ICU semantics (Unicode \d,
// \s and \b, look-behind, UTF-16 offsets). Meant for constants: declare it as
// a function-local static so it is compiled once per process and shared
// read-only by every thread. Never build one from user or recognised text.
class FixedRegex {
public:
    // anchorsMatchLines: ^ and $ also match at the start and end of every line.
    enum Option { none = 0, caseInsensitive = 1, anchorsMatchLines = 2 };

    // A failing constant is a programming error: the process stops.
    explicit FixedRegex(QStringView pattern, int options = none);
    ~FixedRegex();
    FixedRegex(const FixedRegex&) = delete;
    FixedRegex& operator=(const FixedRegex&) = delete;

    // UTF-16 offsets of one match and its groups; a group that took no part
    // has start -1.
    struct Match {
        struct Span {
            qsizetype start = -1;
            qsizetype end = -1;
            bool matched() const { return start >= 0; }
        };
        QList<Span> groups; // groups[0] is the whole match

        qsizetype start() const { return groups[0].start; }
        qsizetype end() const { return groups[0].end; }
        bool has(int group) const { return group < groups.size() && groups[group].matched(); }
        QStringView captured(QStringView text, int group) const;
    };

    [[nodiscard]] bool search(QStringView text) const;
    [[nodiscard]] std::optional<Match> firstMatch(QStringView text) const;
    // Every match left to right, never overlapping.
    [[nodiscard]] QList<Match> allMatches(QStringView text) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace kestrovalen
