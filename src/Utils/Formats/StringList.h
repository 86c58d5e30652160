#pragma once

// Lines of text that can be stored as a text file (through IStoragable's
// LoadFromFile / SaveToFile with a named codec) or built from a block of
// encoded bytes. Every QStringList operation is available. A list belongs to
// one thread at a time.
//
// Fatal: building from bytes with a null codec name ("pCodecName != 0") or
// one that Qt does not know ("pC != 0").

#include <QStringList>

#include "Utils/Formats/Storagable.h"

class QTextStream;

namespace Utils
{
    class StringList : public QStringList, public IStoragable
    {
    public:
        StringList() = default;

        // Lines end at LF or CR LF; a lone CR stays in its line. The text after
        // the last line end is the last line even when empty, so "a\n" gives
        // "a" and "". size <= 0 gives no lines.
        StringList(const char* pData, int size, const char* pCodecName);

        // One line per element, each followed by the stream's end of line.
        void Save(QTextStream& stream) const override;

        // Replaces the lines by those the stream's line reading returns.
        void Load(QTextStream& stream) override;
    };
}
