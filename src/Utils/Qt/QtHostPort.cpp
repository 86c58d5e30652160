#include "Utils/Qt/QtHostPort.h"

#include <QHostAddress>
#include <QString>

namespace UtilsQt
{
    std::string CutPort(const std::string& hostAndPort)
    {
        const std::string::size_type pos = hostAndPort.rfind(':');
        if (pos == std::string::npos)
            return hostAndPort;
        return hostAndPort.substr(0, pos);
    }

    bool IsIPv4(const std::string& hostAndPort)
    {
        const QHostAddress address(QString::fromStdString(CutPort(hostAndPort)));
        return address.protocol() == QAbstractSocket::IPv4Protocol;
    }
}
