/*
 * Opens a file, lays a text stream with the named codec over it and hands that stream to the
 * object's own Save or Load, so a file that cannot be opened throws IoError before either runs.
 */
#include "Utils/Formats/Storagable.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <boost/any.hpp>

#include "ESS/Raise.h"

namespace Utils
{
    namespace
    {
        [[noreturn]] void ThrowIoError(const QString& path, const char* pReason, const ESS::CppLocation& location)
        {
            const std::string msg = IStoragable::FileErrMsg(path, QString::fromLatin1(pReason));
            ESS::DoExceptionPayload<IStoragable::IoError>(location, ESS::ToWide(msg), boost::any());
        }
    }

    void IStoragable::LoadFromFile(const QString& path, const char* pCodecName)
    {
        if (!path.startsWith(QLatin1String(":/")) && !QFileInfo(path).isFile())
            ThrowIoError(path, "isn`t a file", ESS_LOCATION);

        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            ThrowIoError(path, "can`t open", ESS_LOCATION);

        QTextStream stream(&file);
        stream.setCodec(pCodecName);
        Load(stream);
    }

    void IStoragable::SaveToFile(const QString& path, const char* pCodecName) const
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
            ThrowIoError(path, "can`t open", ESS_LOCATION);
        if (!file.resize(0))
            ThrowIoError(path, "can`t resize", ESS_LOCATION);

        // Declared after the file, so destroyed first: its buffered text is flushed while the file
        // is still open.
        QTextStream stream(&file);
        stream.setCodec(pCodecName);
        Save(stream);
    }

    std::string IStoragable::FileErrMsg(const QString& path, const QString& text)
    {
        // Both places are filled in one pass, so a "%2" inside the path stays as it is.
        return QString::fromLatin1("%1 - %2").arg(path, text).toUtf8().toStdString();
    }
}
