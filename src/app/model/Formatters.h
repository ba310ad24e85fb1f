#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

namespace kestrovalen {

// Display texts for amounts, counts, dates and months, German and in Berlin
// time, so a month reads the same on every computer as the month a document
// is filed under. Qt Core only: the model writes some of these texts too.
namespace Formatters {

// The one locale every figure is written in, whatever the process's own: a
// percentage must not turn into "6.4%" on an English desktop.
[[nodiscard]] const QLocale& german();

// Whole euros: "1.235 €" for 123456 cents (a no-break space before the sign);
// cents round half to even, like the platform's currency format.
[[nodiscard]] QString euroShort(qint64 cents);

// The abbreviated German month name, "Jan", "Mär", "Dez".
[[nodiscard]] QString shortMonth(const QDateTime& date);

// "März 2024": the same text the kit gives a payslip's title.
[[nodiscard]] QString monthYear(const QDateTime& date);

// "12.345": a whole number with German digit groups.
[[nodiscard]] QString number(qint64 value);

// "99,9 %": a fraction (0.999) as a percentage with the given decimals and
// a no-break space before the sign; with `sign`, a rise or no change reads
// "+6,4 %" and a fall that rounds to nothing "+0,0 %".
[[nodiscard]] QString percent(double fraction, int decimals, bool sign = false);

// "479 KB", "1,5 MB": a file's size as the platform writes file sizes,
// powers of 1000. Every view and message that names a file's size uses it.
[[nodiscard]] QString fileSize(qint64 bytes);
// "468 KB", "5 GB": storage (a quota, what an account uses), powers of 1024.
[[nodiscard]] QString dataSize(qint64 bytes);

// "14. Dezember 2026".
[[nodiscard]] QString longDate(const QDate& date);

// Dates and times in German forms whatever the process locale: days of the
// calendar (a document's date, a deadline) in Berlin time, moments (a scan, a
// check, a link's creation) in the computer's time.

// "14.12.26, 22:24": the stamp in the names of scans.
[[nodiscard]] QString stamp(const QDateTime& moment);
// "22:24".
[[nodiscard]] QString time(const QDateTime& moment);
// "14.12.2026": a day in digits.
[[nodiscard]] QString numericDate(const QDateTime& day);
// "14. Dez. 2026".
[[nodiscard]] QString shortDate(const QDateTime& day);
// "Dez. 2026".
[[nodiscard]] QString shortMonthYear(const QDateTime& day);
// "Dezember" for 12.
[[nodiscard]] QString monthName(int month);
// "14. Dez. 2026, 22:24".
[[nodiscard]] QString shortDateTime(const QDateTime& moment);
// "14. Dezember 2026 um 22:24".
[[nodiscard]] QString longDateTime(const QDateTime& moment);

// "1 Dokument", "3 Dokumente": a count with its noun, singular only for one,
// joined by a no-break space.
[[nodiscard]] QString counted(qint64 count, const QString& one, const QString& many);
// The noun alone, for texts that put the number elsewhere.
[[nodiscard]] QString noun(qint64 count, const QString& one, const QString& many);

// "„A.pdf“", "„A.pdf“ und „B.pdf“", "„A“, „B“ und „C“": names as a German
// sentence names them.
[[nodiscard]] QString quotedNames(const QStringList& names);

// A value (a server's address, a code) as a wrapped sentence shows it: its
// hyphens are non-breaking ones and its colons and slashes hold on to what
// follows, so the line never breaks inside the value ("post.muster-" above
// "logistik.de", "neu.example.org:" above "8443"). For display only: what is
// read out or copied keeps the plain value.
[[nodiscard]] QString unbroken(const QString& value);
// The text with every occurrence of value in it shown unbroken.
[[nodiscard]] QString unbrokenIn(const QString& text, const QString& value);

} // namespace Formatters

} // namespace kestrovalen
