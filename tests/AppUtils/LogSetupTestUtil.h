/*
 * Reads back what a logging set-up left behind: the directions installed in the log instance, and
 * the files on disk, decoded where they are scrambled. The file helpers depend on a path alone,
 * while Directions, DirectionIds and Device look at the process-wide instance and show its state
 * at the time of the call. Tests therefore call them in the process that ran the set-up.
 */
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/DecryptLogFile.h"
#include "Support/InOrder.h"

// What the logging set-up's tests read back from the log root and its files.
namespace LogSetupTestUtil
{
    // A file that cannot be opened gives an empty string, not an error.
    inline std::string ReadBytes(const boost::filesystem::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    inline bool IsScrambled(const boost::filesystem::path& file)
    {
        // A file shorter than four bytes, even an empty one, compares unequal and counts as plain.
        return ReadBytes(file).compare(0, 4, "LOGZ") == 0;
    }

    // The text of a log file, plain or scrambled.
    inline std::string LogText(const boost::filesystem::path& file)
    {
        if (!IsScrambled(file))
            return ReadBytes(file);
        // The decoded copy lies beside the log file and is removed before the return, so a later
        // FilesBelow does not count it.
        const boost::filesystem::path decoded = file.string() + ".decoded";
        const std::string error = QmLogV2::DecryptLogFile(file, decoded);
        EXPECT_EQ(error, "");
        const std::string text = ReadBytes(decoded);
        boost::filesystem::remove(decoded);
        return text;
    }

    // The directions installed now, by name, in order (the look is a change
    // that keeps everything).
    inline std::vector<QmLogV2::LogDirections::Direction> Directions()
    {
        std::vector<QmLogV2::LogDirections::Direction> res;
        // The items are copied out inside the callback, so the caller gets a snapshot that later
        // changes do not alter.
        QmLogV2::Instance().ChangeDirections([&res](QmLogV2::LogDirections& dirs) { res = dirs.Items(); });
        return res;
    }

    inline std::vector<std::string> DirectionIds()
    {
        std::vector<std::string> ids;
        for (const auto& dir : Directions())
            ids.push_back(dir.m_id);
        return ids;
    }

    // Gives the first match, or null when no direction has the id. The result shares ownership, so
    // it keeps the device alive even after its direction is removed.
    inline boost::shared_ptr<QmLogV2::IOutputDevice> Device(const std::string& id)
    {
        for (const auto& dir : Directions())
        {
            if (dir.m_id == id)
                return dir.m_device;
        }
        return nullptr;
    }

    // The regular files below dir, whatever their names.
    inline std::vector<boost::filesystem::path> FilesBelow(const boost::filesystem::path& dir)
    {
        std::vector<boost::filesystem::path> res;
        // Without this check the iterator would throw for a folder that does not exist.
        if (!boost::filesystem::is_directory(dir))
            return res;
        for (boost::filesystem::recursive_directory_iterator it(dir), end; it != end; ++it)
        {
            // symlink_status looks at the entry itself, so a link to a file is not counted.
            if (boost::filesystem::is_regular_file(it->symlink_status()))
                res.push_back(it->path());
        }
        return res;
    }

    using TestSupport::InOrder;
}
