/*
 * Gives plain answers about one path at a time, with no state kept between calls: the functions
 * that return bool judge success by the error_code they pass in, while FileLocalTime uses the
 * throwing overload.
 */
#include "Utils/FileSystem.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "ESS/Assert.h"
#include "Utils/StringConv.h"

namespace fs = boost::filesystem;

namespace Utils
{
    bool CheckAndCreatePath(const fs::path& path)
    {
        if (path.empty())
            return false;
        boost::system::error_code ec;
        if (fs::exists(path, ec))
            return true;
        ec.clear();
        fs::create_directories(path, ec);
        // The return value of create_directories would be false if the directory appeared since
        // the check above, so ec decides.
        return !ec;
    }

    bool IsLowDiskSpace(const fs::path& path, std::uint64_t thresholdKb)
    {
        boost::system::error_code ec;
        const fs::space_info info = fs::space(path, ec);
        if (ec)
            return false;
        // Same as available < thresholdKb * 1024, without the overflow.
        return info.available / 1024 < thresholdKb;
    }

    bool RemoveFile(const fs::path& filePath, std::wstring* pError)
    {
        ESS_ASSERT(!filePath.empty());
        boost::system::error_code ec;
        // When nothing is there, remove returns false but leaves ec clear, so a missing file
        // counts as removed.
        fs::remove(filePath, ec);
        if (!ec)
            return true;
        if (pError != nullptr)
            *pError = L"Can't delete file: " + filePath.wstring() + L" // " + LocaleStringToUnicode(ec.message());
        return false;
    }

    boost::posix_time::ptime FileLocalTime(const fs::path& path)
    {
        using Adjustor = boost::date_time::c_local_adjustor<boost::posix_time::ptime>;
        return Adjustor::utc_to_local(boost::posix_time::from_time_t(fs::last_write_time(path)));
    }
}
