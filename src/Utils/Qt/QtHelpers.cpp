/*
 * Converts text between Qt and standard strings, loads files, formats numbers and lists child
 * objects, without any shared state. The two narrow conversions are not inverses: QStringToString,
 * which the stream operator also uses, writes Windows-1251, while StringToQString reads UTF-8.
 * Text outside ASCII therefore does not survive a trip through both.
 */
#include "Utils/Qt/QtHelpers.h"

#include <typeinfo>

#include <QFile>
#include <QStringList>
#include <QTextCodec>
#include <QVector>

#include "ESS/Assert.h"
#include "Platform/TypeName.h"
#include "Utils/Text/StringConv.h"

namespace Utils
{
    std::string QStringToString(const QString& s, bool toDos)
    {
        const QTextCodec* pCodec = QTextCodec::codecForName("Windows-1251");
        ESS_ASSERT(pCodec != 0);

        const QByteArray bytes = pCodec->fromUnicode(s);
        std::string res(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        if (!toDos)
            return res;

        // Two different shifts are needed because the DOS page splits the small letters into two
        // ranges: 0xEF becomes 0xAF, but the next byte, 0xF0, becomes 0xE0. Bytes below 0xC0 stay
        // as they are.
        for (char& c : res)
        {
            // Where char is signed, bytes from 0x80 up are negative and would fail both range
            // checks without this cast.
            const unsigned char b = static_cast<unsigned char>(c);
            if (b >= 0xC0 && b <= 0xEF)
                c = static_cast<char>(b - 0x40);
            else if (b >= 0xF0)
                c = static_cast<char>(b - 0x10);
        }
        return res;
    }

    std::wstring QStringToWString(const QString& s)
    {
        static_assert(sizeof(wchar_t) == sizeof(uint), "wide text is UTF-32");
        // Qt pairs the surrogates and puts U+FFFD for every unpaired one.
        const QVector<uint> ucs4 = s.toUcs4();
        return std::wstring(ucs4.begin(), ucs4.end());
    }

    QString StringToQString(const std::string& s)
    {
        return QString::fromStdString(s);
    }

    QString WStringToQString(const std::wstring& s)
    {
        ESS_HALT("Unimplemented!");
    }

    bool QtLoadFile(QString path, QByteArray& data)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        data = file.readAll();
        return true;
    }

    QString NumberFormat(long n)
    {
        const QString digits = QString::number(n);
        const int signLength = (n < 0) ? 1 : 0;

        QString res;
        const int count = digits.size() - signLength;
        res += digits.left(signLength);
        for (int i = 0; i < count; ++i)
        {
            // count - i is the number of digits still to write: 1234567 has count 7, so the marks
            // go in at i = 1 and i = 4. Without i > 0, 123456 would start with a mark.
            if (i > 0 && (count - i) % 3 == 0)
                res += QLatin1Char('\'');
            res += digits.at(signLength + i);
        }
        return res;
    }

    QString PrefixFormat(long value, int base, int precision, const QString& format)
    {
        ESS_ASSERT(base > 1);

        // Negative values leave here too, so -5000 is written unscaled.
        if (value < base)
            return format.arg(QString::number(value), QString());

        static const char c_prefixes[] = "KMGTP";
        // The array holds five letters and the closing null, so the last letter has index 6 - 2 =
        // 4.
        constexpr int c_lastPrefix = sizeof(c_prefixes) - 2;

        int prefix = 0;
        long divisor = base;
        // With base 1024, 3145728 / 1024 = 3072 is still too large, so the divisor grows to
        // 1048576 and the prefix to "M", giving 3. The loop multiplies only while value holds at
        // least divisor * base, so the product cannot overflow.
        while (value / divisor >= base && prefix < c_lastPrefix)
        {
            ++prefix;
            divisor *= base;
        }

        const double scaled = static_cast<double>(value) / static_cast<double>(divisor);
        return format.arg(QString::number(scaled, 'f', precision), QString(QLatin1Char(c_prefixes[prefix])));
    }

    QString ParentListChildren(QObject& parent, bool countOnly)
    {
        const QObjectList& children = parent.children();
        if (children.isEmpty())
            return QStringLiteral("no children");
        if (countOnly)
            return QStringLiteral("%1 children").arg(children.size());

        QStringList lines;
        for (int i = 0; i < children.size(); ++i)
        {
            // typeid needs the object itself, not the pointer: QObject is polymorphic, so a
            // reference yields the child's most derived type.
            const QObject& child = *children.at(i);
            const std::string typeName = Platform::FormatTypeidName(typeid(child).name());
            lines << QStringLiteral("%1: %2").arg(QString::number(i), QString::fromStdString(typeName));
        }
        return lines.join(QLatin1Char('\n'));
    }

    QByteArray JsonToQArray(const JsonObject& json, JsonWriteFormatOption option)
    {
        return QByteArray::fromStdString(WstringToUtf8(json.ToString(option)));
    }
}

std::ostream& operator<<(std::ostream& os, const QString& s)
{
    return os << Utils::QStringToString(s, false);
}
