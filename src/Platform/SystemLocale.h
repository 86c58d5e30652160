#pragma once

// The system's locale with its date and time formats. Other platforms read
// the formats from their own settings (the Impl operations); here they are
// Qt's formats of the locale.
//
// A value like QLocale: any thread may use its own copy. Nothing is fatal.

#include <QLocale>
#include <QString>

namespace Platform
{
    class SystemLocale : public QLocale
    {
    public:
        // QLocale::system().
        SystemLocale();
        explicit SystemLocale(const QLocale& locale);

        QString DateFormat(QLocale::FormatType format) const;
        QString TimeFormat(QLocale::FormatType format) const;
        QString DateFormatImpl(QLocale::FormatType format) const;
        QString TimeFormatImpl(QLocale::FormatType format) const;
    };
}
