/*
 * Writes log texts to a scrambled file: a fixed header first, then the transformed bytes of each
 * text. CreateLogEncFileOutput constructs the device, whose base works out the file name, and then
 * calls Open, which must succeed before the first Write because it opens the file and sets the
 * codec that WriteImpl uses. The base's Write hands each text to WriteImpl and stops the device
 * when that returns false.
 */
#include "QmLogV2/Output/LogEncFileOutput.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTextCodec>
#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "QmLogV2/Output/LogScramble.h"
#include "Utils/Memory/ByteArray.h"

namespace QmLogV2
{
    namespace
    {
        class LogEncFileOutput : public LogFileOutputBase
        {
        public:
            LogEncFileOutput(const std::wstring& pathText, LogRoot& root) : LogFileOutputBase(pathText, root) {}

            // Truncates and writes the header; throws as CreateLogEncFileOutput.
            void Open()
            {
                m_file.setFileName(FileNameQ());
                if (FileNameQ().isEmpty() ||
                    !m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
                    ESS_THROW(ESS::Exception, L"Can't open file " + FileNameQ().toStdWString());

                const auto size = static_cast<qint64>(Detail::c_logzHeaderSize);
                if (m_file.write(reinterpret_cast<const char*>(Detail::c_logzHeader), size) != size ||
                    m_file.pos() != size)
                    ESS_THROW(ESS::Exception, L"Bad header size");

                m_pCodec = QTextCodec::codecForName("UTF-8");
                ESS_ASSERT(m_pCodec != 0);
            }

        private:
            bool WriteImpl(const std::wstring& text) override
            {
                QByteArray bytes = m_pCodec->fromUnicode(QString::fromStdWString(text));
                bytes.append("\r\n", 2);
                // The line end is added before the transform, so it is scrambled with the text and
                // comes back when the file is decoded.
                const Utils::ByteArray block = m_transform.BlockProcess(bytes.constData(), bytes.size());
                const auto size = static_cast<qint64>(block.Size());
                return m_file.write(reinterpret_cast<const char*>(block.Data()), size) == size && m_file.flush();
            }

            // All used under the root's mutex after creation.
            QFile m_file;
            QTextCodec* m_pCodec = nullptr;
            // One transform serves the whole file, just as the decoder uses one for all its
            // blocks; the header is written outside it.
            Detail::StreamTransform m_transform;
        };
    }

    LogFileOutputResult CreateLogEncFileOutput(const std::wstring& pathText, LogRoot& root)
    {
        const auto device = boost::make_shared<LogEncFileOutput>(pathText, root);
        device->Open();
        return LogFileOutputResult{device, device->FileName()};
    }
}
