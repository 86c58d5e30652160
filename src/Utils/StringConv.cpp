/*
 * Converts between narrow and wide text with QString as the middle step in both directions. The
 * UTF-8 pair uses QString's own conversions, the locale pair the codec that Qt gives for the
 * locale. Sizes are passed explicitly, so a null character inside the text does not end it.
 */
#include "Utils/StringConv.h"

#include <QString>
#include <QTextCodec>

#include "ESS/Assert.h"

namespace Utils
{
    namespace
    {
        std::wstring ToWstring(const QString& s)
        {
            // A character outside the 16-bit range takes two units in a QString but becomes one
            // wide character here.
            const QVector<uint> ucs4 = s.toUcs4();
            return std::wstring(ucs4.begin(), ucs4.end());
        }

        QString FromWstring(const std::wstring& text)
        {
            // The cast below reads wchar_t storage as uint, so a platform with 16-bit wchar_t must
            // fail to compile.
            static_assert(sizeof(wchar_t) == sizeof(uint), "wide text is UTF-32");
            return QString::fromUcs4(reinterpret_cast<const uint*>(text.data()), static_cast<int>(text.size()));
        }
    }

    std::wstring Utf8ToWstring(const std::string& text)
    {
        return ToWstring(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
    }

    std::string WstringToUtf8(const std::wstring& text)
    {
        return FromWstring(text).toUtf8().toStdString();
    }

    std::wstring LocaleStringToUnicode(const std::string& text)
    {
        if (text.empty())
            return std::wstring();
        QTextCodec* pC = QTextCodec::codecForLocale();
        ESS_ASSERT(pC != 0);
        return ToWstring(pC->toUnicode(text.data(), static_cast<int>(text.size())));
    }

    std::string UnicodeToLocaleString(const std::wstring& text)
    {
        if (text.empty())
            return std::string();
        QTextCodec* pC = QTextCodec::codecForLocale();
        ESS_ASSERT(pC != 0);
        const QByteArray res = pC->fromUnicode(FromWstring(text));
        // Holds only for text that is not empty, hence the early return above.
        ESS_ASSERT(res.size() != 0);
        return res.toStdString();
    }
}
