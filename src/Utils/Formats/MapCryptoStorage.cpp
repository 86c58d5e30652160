#include "Utils/Formats/MapCryptoStorage.h"

#include <QString>
#include <cerrno>
#include <cstring>

#include <boost/any.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Utils/Files/Path.h"
#include "Utils/Formats/StringList.h"

namespace Utils
{
    const std::string g_valSeparator = "###";

    namespace
    {
        const char* const c_codec = "Windows-1251";
        const std::string c_namePrefix = "Name=";
        const std::string c_valPrefix = "Val=";

        // Control characters only: a key byte below 0x20 keeps printable ASCII
        // within 0x20-0x7F and every byte of 0x80 or above at 0x80 or above,
        // so neither scrambles to a line end. Any printable key byte would
        // turn some printable character into CR or LF. No zero byte, which
        // would leave its positions as they are.
        std::string CryptoKey()
        {
            return std::string("\x13\x05\x1c\x0b\x17\x02\x19\x0e\x11\x1a\x07");
        }

        std::string CryptoXor(const std::string& text)
        {
            const std::string key = CryptoKey();
            std::string out(text);
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
            return out;
        }

        [[noreturn]] void ThrowIoError(const boost::filesystem::path& path, const char* pReason, int error)
        {
            const QString text =
                QString::fromLatin1(pReason) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
            ESS::DoExceptionPayload<IStoragable::IoError>(
                ESS_LOCATION, ESS::ToWide(IStoragable::FileErrMsg(PathToQString(path), text)), boost::any());
        }

        // Durable before the rename makes it the storage file.
        void SyncFile(const boost::filesystem::path& path)
        {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                ThrowIoError(path, "can`t open for sync", errno);
            const int rc = ::fsync(fd);
            const int error = errno;
            ::close(fd);
            if (rc != 0)
                ThrowIoError(path, "can`t sync", error);
        }

        // So that the rename itself survives a crash; a folder that cannot
        // be synced (some file systems refuse) leaves the rename as it is.
        void SyncFolder(const boost::filesystem::path& folder)
        {
            const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0)
            {
                ::fsync(fd);
                ::close(fd);
            }
        }
    } // namespace

    MapCryptoStorage::MapCryptoStorage(const boost::filesystem::path& path, bool eraseOnLoadFailure) : m_filePath(path)
    {
        if (FileExist(path) && !Load(path) && eraseOnLoadFailure)
            Erase();
    }

    bool MapCryptoStorage::FileExist(const boost::filesystem::path& path)
    {
        boost::system::error_code ec;
        return boost::filesystem::is_regular_file(path, ec);
    }

    bool MapCryptoStorage::Load(const boost::filesystem::path& path)
    {
        StringList lines;
        lines.LoadFromFile(PathToQString(path), c_codec);
        if (lines.isEmpty())
            return false;
        for (const QString& line : lines)
        {
            const QByteArray utf8 = line.toUtf8();
            if (!Record2Map(std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()))))
                return false;
        }
        return true;
    }

    void MapCryptoStorage::Erase()
    {
        boost::system::error_code ec;
        boost::filesystem::remove(m_filePath, ec);
        m_ids.clear();
    }

    std::string MapCryptoStorage::GetField(const std::string& name) const
    {
        const auto it = m_ids.find(name);
        return it == m_ids.end() ? std::string() : CryptoXor(it->second);
    }

    bool MapCryptoStorage::FieldExist(const std::string& name) const
    {
        ESS_ASSERT(!IsEmpty());
        return m_ids.find(name) != m_ids.end();
    }

    void MapCryptoStorage::SetField(const std::string& name, const std::string& value)
    {
        ESS_ASSERT(name.find(g_valSeparator) == std::string::npos);
        const std::string scrambled = CryptoXor(value);
        // Reading drops every CR and splits at LF, and only bytes below 0x80
        // pass the code page unchanged; printable text never meets either
        // (see CryptoKey), a value with other control characters may.
        for (char c : scrambled)
        {
            if (static_cast<unsigned char>(c) >= 0x80 || c == '\n' || c == '\r')
            {
                ESS::DoExceptionPayload<BadValue>(
                    ESS_LOCATION, ESS::ToWide("MapCryptoStorage: the value of " + name + " cannot be stored"),
                    boost::any());
            }
        }
        m_ids[name] = scrambled;
    }

    void MapCryptoStorage::Save()
    {
        ESS_ASSERT(!m_ids.empty());
        StringList lines;
        for (const auto& entry : m_ids)
        {
            const std::string record = RecordFromMap(entry);
            lines.append(QString::fromUtf8(record.data(), static_cast<int>(record.size())));
        }

        std::string pattern = m_filePath.string() + ".XXXXXX";
        const int fd = ::mkstemp(&pattern[0]);
        if (fd < 0)
            ThrowIoError(pattern, "can`t create", errno);
        ::close(fd);
        const boost::filesystem::path temp(pattern);
        try
        {
            lines.SaveToFile(PathToQString(temp), c_codec);
            SyncFile(temp);
            // The text stream does not report failed writes (a full disk):
            // only a file that reads back as this map replaces the old one.
            const MapCryptoStorage written(temp, false);
            if (written.m_ids != m_ids)
            {
                ESS::DoExceptionPayload<IStoragable::IoError>(
                    ESS_LOCATION,
                    ESS::ToWide(IStoragable::FileErrMsg(PathToQString(temp), QStringLiteral("doesn`t read back"))),
                    boost::any());
            }
            boost::filesystem::rename(temp, m_filePath);
        }
        catch (...)
        {
            boost::system::error_code ec;
            boost::filesystem::remove(temp, ec);
            throw;
        }
        SyncFolder(m_filePath.parent_path());
    }

    std::string MapCryptoStorage::RecordFromMap(const std::pair<const std::string, std::string>& entry)
    {
        return c_namePrefix + entry.first + g_valSeparator + c_valPrefix + entry.second;
    }

    bool MapCryptoStorage::Record2Map(const std::string& line)
    {
        if (line.compare(0, c_namePrefix.size(), c_namePrefix) != 0)
            return false;
        const std::string marker = g_valSeparator + c_valPrefix;
        const std::size_t sep = line.find(marker, c_namePrefix.size());
        if (sep == std::string::npos)
            return false;
        const std::string name = line.substr(c_namePrefix.size(), sep - c_namePrefix.size());
        if (name.empty())
            return false;
        const std::string value = line.substr(sep + marker.size());
        const auto it = m_ids.find(name);
        if (it == m_ids.end())
            m_ids.emplace(name, value);
        else if (it->second.empty())
            it->second = value;
        else
            return false;
        return true;
    }
} // namespace Utils
