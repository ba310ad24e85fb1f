/*
 * Compiles an ICU pattern once and runs it over UTF-16 text without copying that text. Each search
 * makes its own matcher from the shared pattern, so the const methods keep no state between calls.
 * An ICU error while matching is not reported: the caller gets no match, or just the matches found
 * before it.
 */
#include "kit/core/FixedRegex.h"

#include <QtGlobal>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace kestrovalen {

struct FixedRegex::Private {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// A read-only alias of the text, no copy.
icu::UnicodeString alias(QStringView text)
{
    // The matcher keeps a reference to this string, so callers hold it in a local declared before
    // the matcher. The false says that the text need not end in a null character.
    return icu::UnicodeString(false, reinterpret_cast<const char16_t*>(text.utf16()), int32_t(text.size()));
}

// Needs a matcher whose last find succeeded.
FixedRegex::Match matchOf(const icu::RegexMatcher& matcher)
{
    FixedRegex::Match match;
    const int32_t count = matcher.groupCount();
    match.groups.reserve(count + 1);
    // groupCount leaves out group 0, the whole match, hence <=.
    for (int32_t group = 0; group <= count; ++group) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t start = matcher.start(group, status);
        const int32_t end = matcher.end(group, status);
        // With (a)|(b) on "b", group 1 reports -1 and stays an empty span, while group 2 spans 0
        // to 1.
        if (U_FAILURE(status) || start < 0)
            match.groups.append(FixedRegex::Match::Span {});
        else
            match.groups.append(FixedRegex::Match::Span { start, end });
    }
    return match;
}

} // namespace

FixedRegex::FixedRegex(QStringView pattern, int options)
    : d(std::make_unique<Private>())
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    uint32_t flags = (options & caseInsensitive) ? UREGEX_CASE_INSENSITIVE : 0;
    if (options & anchorsMatchLines)
        flags |= UREGEX_MULTILINE;
    // This constructor copies the pattern, unlike alias, because the compiled pattern outlives the
    // view passed in.
    d->pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString(reinterpret_cast<const char16_t*>(pattern.utf16()), int32_t(pattern.size())), flags,
        parseError, status));
    if (U_FAILURE(status) || !d->pattern)
        qFatal("fixed expression does not compile: %s", qPrintable(pattern.toString()));
}

// Defined here because unique_ptr needs the complete Private to delete it.
FixedRegex::~FixedRegex() = default;

// Pass the same text that was searched; the match stores offsets only.
QStringView FixedRegex::Match::captured(QStringView text, int group) const
{
    if (!has(group))
        return {};
    return text.mid(groups[group].start, groups[group].end - groups[group].start);
}

bool FixedRegex::search(QStringView text) const
{
    const icu::UnicodeString input = alias(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(d->pattern->matcher(input, status));
    if (U_FAILURE(status))
        return false;
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

std::optional<FixedRegex::Match> FixedRegex::firstMatch(QStringView text) const
{
    const icu::UnicodeString input = alias(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(d->pattern->matcher(input, status));
    if (U_FAILURE(status))
        return std::nullopt;
    if (!matcher->find(status) || U_FAILURE(status))
        return std::nullopt;
    return matchOf(*matcher);
}

QList<FixedRegex::Match> FixedRegex::allMatches(QStringView text) const
{
    QList<Match> matches;
    const icu::UnicodeString input = alias(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(d->pattern->matcher(input, status));
    if (U_FAILURE(status))
        return matches;
    // Each find continues after the previous match, and ICU steps past an empty one itself, so the
    // loop ends.
    while (matcher->find(status) && U_SUCCESS(status))
        matches.append(matchOf(*matcher));
    return matches;
}

} // namespace kestrovalen
