#include "Utils/Text/StringConv.h"

#include <QString>
#include <QTextCodec>

#include "ESS/Assert.h"

namespace Utils
{
    namespace
    {
        std::wstring ToWstring(const QString& s)
        {
            const QVector<uint> ucs4 = s.toUcs4();
            return std::wstring(ucs4.begin(), ucs4.end());
        }

        // Not QString::fromUcs4: it drops a leading byte-order mark, and it
        // passes a lone surrogate on, which the UTF-8 codec drops when it comes
        // last; a text of nothing else then encoded to nothing, which is fatal.
        // What UTF-32 cannot hold (a surrogate, a value past U+10FFFF) becomes
        // U+FFFD, which every codec writes as something.
        QString FromWstring(const std::wstring& text)
        {
            static_assert(sizeof(wchar_t) == sizeof(char32_t), "wide text is UTF-32");
            QString res;
            res.reserve(static_cast<int>(text.size()));
            for (const wchar_t w : text)
            {
                const char32_t c = static_cast<char32_t>(w);
                if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                {
                    res.append(QChar(QChar::ReplacementCharacter));
                }
                else if (QChar::requiresSurrogates(c))
                {
                    res.append(QChar(QChar::highSurrogate(c)));
                    res.append(QChar(QChar::lowSurrogate(c)));
                }
                else
                {
                    res.append(QChar(static_cast<char16_t>(c)));
                }
            }
            return res;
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
        ESS_ASSERT(res.size() != 0);
        return res.toStdString();
    }
}
