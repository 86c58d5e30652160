/*
 * Derives both tick counts from one monotonic clock reading, and sets the system date by passing a
 * helper script to RunProgramAndWait.
 */
#include "Platform/PlatformTime.h"

#include <time.h>

#include <string>

#include <QDateTime>
#include <QString>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Platform/PlatformServices.h"
#include "Utils/App/ExeName.h"

namespace Platform
{
    dword GetSystemTickCount()
    {
        // Divides before narrowing, so the low 32 bits of the milliseconds remain: 4294967297 ms
        // gives 1.
        return static_cast<dword>(GetSystemMicrosecTickCount() / 1000);
    }

    std::int64_t GetSystemMicrosecTickCount()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }

    std::time_t TmToUtc(std::tm* timeptr)
    {
        ESS_ASSERT(timeptr);
        return timegm(timeptr);
    }

    void ChangeSystemDateTime(const QDateTime& dt)
    {
        ESS_ASSERT(!dt.isNull());

        const boost::filesystem::path exe(Utils::ExeName::Instance().GetExeName());
        const std::string script = exe.parent_path().string() + "/" + "ChangeDate.sh";

        boost::system::error_code ec;
        // The error_code overload does not throw, so a failed lookup is reported as a missing file
        // too.
        if (!boost::filesystem::exists(script, ec))
            ESS_THROW(ESS::Exception, L"File not exists " + ESS::ToWide(script));

        // Month 3, day 5, 14:07 in 2031 gives "030514072031".
        const std::string when = dt.toString(QStringLiteral("MMddhhmmyyyy")).toStdString();
        const std::wstring error = detail::RunProgramAndWait({script, when});
        if (!error.empty())
            ESS_THROW(ESS::Exception, error);
    }
}
