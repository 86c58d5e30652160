/*
 * Checks a locale wrapper against Qt's own answers: built from a German locale it must give that
 * locale's formats, and built without one those of the system.
 */
#include <QLocale>
#include <gtest/gtest.h>

#include "Platform/SystemLocale.h"

namespace
{
    TEST(SystemLocaleTest, FormatsAreThoseOfTheLocaleItWasMadeFrom)
    {
        const QLocale german(QLocale::German, QLocale::Germany);
        const Platform::SystemLocale locale(german);
        for (QLocale::FormatType type : {QLocale::LongFormat, QLocale::ShortFormat, QLocale::NarrowFormat})
        {
            EXPECT_EQ(german.dateFormat(type), locale.DateFormat(type)) << type;
            EXPECT_EQ(german.timeFormat(type), locale.TimeFormat(type)) << type;
        }
        // A literal, so that one result does not rest on Qt's answer.
        EXPECT_EQ(QString("dd.MM.yy"), locale.DateFormat(QLocale::ShortFormat));
        EXPECT_EQ(QLocale::system().dateFormat(QLocale::LongFormat),
                  Platform::SystemLocale().DateFormat(QLocale::LongFormat));
    }
}
