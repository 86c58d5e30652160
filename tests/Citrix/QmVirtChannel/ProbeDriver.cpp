// A test driver library for the stand-in client: the real glue and driver
// core behind the smallest entry points that use them. It opens the core,
// sets the driver marker as the plug-in's start-up does, and sends every
// packet it receives back through the core's queue.
//
// Its records go, one "Tag: text" line each, to the file named by the
// environment variable SONVALE_PROBE_LOG (nowhere without it), so tests in
// and out of process see what the core logged.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/VdGlue.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/IFormatter.h"
#include "QmLogV2/IOutputDevice.h"
#include "Utils/StringConv.h"

namespace
{
    constexpr uintptr_t c_driverMarker = 100542;

    class ProbeLineFormatter : public QmLogV2::IFormatter
    {
    public:
        std::wstring Format(const QmLogV2::LogRecord& record) const override
        {
            return Utils::Utf8ToWstring(record.Tag()) + L": " + record.Text();
        }
        std::wstring Header() const override { return std::wstring(); }
        std::wstring Footer() const override { return std::wstring(); }
    };

    // One write per record, so the lines are in the file when the call that
    // logged them returns.
    class ProbeFileDevice : public QmLogV2::IOutputDevice
    {
    public:
        explicit ProbeFileDevice(int fd) : m_fd(fd) {}
        ~ProbeFileDevice() override { ::close(m_fd); }

        void Write(const std::wstring& text) override
        {
            const std::string line = Utils::WstringToUtf8(text) + "\n";
            if (::write(m_fd, line.data(), line.size()) < 0)
                return;
        }

    private:
        int m_fd;
    };

    struct ProbeLogSetup
    {
        ProbeLogSetup()
        {
            QmLogV2::DeleteDefaultTmpFile();
            const char* pPath = std::getenv("SONVALE_PROBE_LOG");
            const int fd = pPath != nullptr ? ::open(pPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
            QmLogV2::Instance().ChangeDirections([fd](QmLogV2::LogDirections& dirs) {
                // Nobody takes the kept records over in a probe.
                dirs.Remove("mem-store");
                if (fd >= 0)
                    dirs.Add(QmLogV2::LogDirections::Direction("probe", boost::make_shared<ProbeLineFormatter>(),
                                                               boost::make_shared<ProbeFileDevice>(fd)));
            });
        }
    };

    const ProbeLogSetup g_probeLogSetup;

    // The echo subscription of the open core.
    Utils::NotificationHandle g_echo;
}

extern "C" {

int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    using namespace Citrix::QmVirtChannel;
    const CitrixResult status = InitiateQmVirtualChannelDriver(pVd, pOpen, pSize);
    if (status != CLIENT_STATUS_SUCCESS)
        return status;
    pVd->pPrivate = reinterpret_cast<void*>(c_driverMarker);
    DriverCoreBase& core = GetQmVirtualChannelDriver();
    g_echo = core.SubscribeOnReceivePacket([&core](DataPack pack) { core.SendPacket(pack); });
    return CLIENT_STATUS_SUCCESS;
}

int DriverClose(VD*, DLLCLOSE*, unsigned short*)
{
    g_echo.reset();
    Citrix::QmVirtChannel::ReleaseQmVirtualDriver();
    return CLIENT_STATUS_SUCCESS;
}

int DriverPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize)
{
    return Citrix::QmVirtChannel::QmVirtChannelDriverPoll(pVd, pPoll, pSize);
}

int DriverInfo(VD*, DLLINFO*, unsigned short*)
{
    return CLIENT_STATUS_SUCCESS;
}

int DriverQueryInformation(VD*, VDQUERYINFORMATION*, unsigned short*)
{
    return CLIENT_STATUS_SUCCESS;
}

int DriverSetInformation(VD*, VDSETINFORMATION*, unsigned short*)
{
    return CLIENT_STATUS_SUCCESS;
}

int DriverGetLastError(VD*, VDLASTERROR*)
{
    return CLIENT_STATUS_SUCCESS;
}

}  // extern "C"
