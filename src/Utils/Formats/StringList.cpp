/*
 * Splits a decoded block of bytes into lines, and writes or reads the same list through a text
 * stream, one element per line.
 */
#include "Utils/Formats/StringList.h"

#include <QTextCodec>
#include <QTextStream>

#include "ESS/Assert.h"

namespace Utils
{
    namespace
    {
        // The characters in [startIndx, lastIndx) of src.
        QString Extract(const QString& src, int startIndx, int lastIndx)
        {
            ESS_ASSERT(startIndx < src.size());
            ESS_ASSERT(startIndx < lastIndx);
            ESS_ASSERT(lastIndx <= src.size());
            return src.mid(startIndx, lastIndx - startIndx);
        }

        void AppendLine(QStringList& out, const QString& src, int startIndx, int lastIndx)
        {
            // An empty line must not reach Extract, whose checks refuse an empty range, such as
            // the one after a final LF.
            out.append(startIndx == lastIndx ? QString(QLatin1String("")) : Extract(src, startIndx, lastIndx));
        }
    }

    StringList::StringList(const char* pData, int size, const char* pCodecName)
    {
        ESS_ASSERT(pCodecName != 0);
        QTextCodec* pC = QTextCodec::codecForName(pCodecName);
        ESS_ASSERT(pC != 0);

        if (size <= 0)
            return;

        const QString src = pC->toUnicode(pData, size);
        int startIndx = 0;
        for (int i = 0; i < src.size(); ++i)
        {
            if (src[i] != QLatin1Char('\n'))
                continue;
            int lastIndx = i;
            // The first test keeps the look-back inside this line. In "a\r\nb" the LF is at 2, so
            // the end moves to 1 and the line is "a".
            if (lastIndx > startIndx && src[lastIndx - 1] == QLatin1Char('\r'))
                --lastIndx;
            AppendLine(*this, src, startIndx, lastIndx);
            startIndx = i + 1;
        }
        AppendLine(*this, src, startIndx, src.size());
    }

    void StringList::Save(QTextStream& stream) const
    {
        for (const QString& line : *this)
            stream << line << Qt::endl;
    }

    void StringList::Load(QTextStream& stream)
    {
        clear();
        // At the end readLine gives a null string; a blank line is empty but not null, so it does
        // not stop the loop.
        for (QString line = stream.readLine(); !line.isNull(); line = stream.readLine())
            append(line);
    }
}
