/*
 * Builds a QLocale, from the system's locale or a given one, and answers both format queries by
 * passing them on to the matching Impl operation, the one place that asks Qt.
 */
#include "Platform/SystemLocale.h"

namespace Platform
{
    SystemLocale::SystemLocale() : QLocale(QLocale::system())
    {
    }

    SystemLocale::SystemLocale(const QLocale& locale) : QLocale(locale)
    {
    }

    QString SystemLocale::DateFormat(QLocale::FormatType format) const
    {
        return DateFormatImpl(format);
    }

    QString SystemLocale::TimeFormat(QLocale::FormatType format) const
    {
        return TimeFormatImpl(format);
    }

    QString SystemLocale::DateFormatImpl(QLocale::FormatType format) const
    {
        return dateFormat(format);
    }

    QString SystemLocale::TimeFormatImpl(QLocale::FormatType format) const
    {
        return timeFormat(format);
    }
}
