#pragma once

// Small helpers at the border with Qt: QString to and from the standard
// strings, loading a whole file, number texts with digit groups or with
// K/M/G/T/P prefixes, and a listing of a Qt object's children.
//
// Stateless; any thread (ParentListChildren reads the parent's children and
// belongs to the parent's thread).
//
// Fatal: WStringToQString ("Unimplemented!"); PrefixFormat with a base below
// 2 ("base > 1"); no "Windows-1251" codec in Qt ("pCodec != 0").

#include <ostream>
#include <string>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "Utils/Formats/SimpleJson.h"

namespace Utils
{
    // The text in Windows-1251; with toDos the Cyrillic letters are moved to
    // the DOS code page (0xC0..0xEF -> 0x80..0xAF, 0xF0..0xFF -> 0xE0..0xEF).
    std::string QStringToString(const QString& s, bool toDos);

    // UTF-32: a surrogate pair becomes one character, an unpaired surrogate U+FFFD.
    std::wstring QStringToWString(const QString& s);

    // s decoded as UTF-8.
    QString StringToQString(const std::string& s);

    // Not provided on this platform.
    QString WStringToQString(const std::wstring& s);

    // Replaces data with the whole file; false (data untouched) when it cannot be opened.
    bool QtLoadFile(QString path, QByteArray& data);

    // Decimal with an apostrophe before every group of three digits: 1234567 -> 1'234'567.
    // The minus sign of a negative number is not counted into a group.
    QString NumberFormat(long n);

    // format holds %1 (the number) and %2 (the prefix). Below base: the plain
    // value and no prefix; otherwise the value scaled by the largest power of
    // base (up to the fifth, "P") that leaves an integer quotient of at least
    // 1 below base, in fixed notation with precision decimals:
    // PrefixFormat(1536, 1024, 1, "%1%2") == "1.5K".
    QString PrefixFormat(long value, int base, int precision, const QString& format);

    // "no children", "<n> children" with countOnly, else one "<index>: <type>"
    // line per child joined by "\n".
    QString ParentListChildren(QObject& parent, bool countOnly);

    // The text json.ToString(option) gives, in UTF-8.
    QByteArray JsonToQArray(const JsonObject& json, JsonWriteFormatOption option);
}

// Writes Utils::QStringToString(s, false).
std::ostream& operator<<(std::ostream& os, const QString& s);
