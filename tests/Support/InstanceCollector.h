#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/DevNull.h"
#include "QmLogV2/Output/FormatterCollector.h"
#include "Utils/Text/StringConv.h"

// A direction "test-mem" on the process-wide log root that keeps every record
// while the object lives, for code that logs to the default tree.
class InstanceCollector
{
public:
    InstanceCollector() : m_collector(boost::make_shared<QmLogV2::FormatterCollector>())
    {
        QmLogV2::Instance().ChangeDirections([this](QmLogV2::LogDirections& dirs) {
            dirs.Add(QmLogV2::LogDirections::Direction(c_id, m_collector, boost::make_shared<QmLogV2::DevNull>()));
        });
    }
    ~InstanceCollector()
    {
        QmLogV2::Instance().ChangeDirections([](QmLogV2::LogDirections& dirs) { dirs.Remove(c_id); });
    }
    InstanceCollector(const InstanceCollector&) = delete;
    InstanceCollector& operator=(const InstanceCollector&) = delete;

    // "<tag>: <text>" (text as UTF-8) of the records so far from the node at
    // path, in order, without the logging system's own records (tags
    // "Log..."), unless asked for (trace records use such tags). Taken
    // records are gone; those of other nodes stay.
    std::vector<std::string> Take(const std::string& path, bool withLogTags = false)
    {
        {
            const std::lock_guard<Platform::MutexRecursive> lock(QmLogV2::Instance().LogMutex());
            for (auto& record : m_collector->TakeRecords())
                m_kept.push_back(std::move(record));
        }
        std::vector<std::string> res;
        std::vector<QmLogV2::LogRecord> others;
        for (auto& record : m_kept)
        {
            if (record.Path() != path)
                others.push_back(std::move(record));
            else if (withLogTags || record.Tag().rfind("Log", 0) != 0)
                res.push_back(record.Tag() + ": " + Utils::WstringToUtf8(record.Text()));
        }
        m_kept = std::move(others);
        return res;
    }

private:
    static constexpr const char* c_id = "test-mem";
    boost::shared_ptr<QmLogV2::FormatterCollector> m_collector;
    std::vector<QmLogV2::LogRecord> m_kept; // taken from the collector, not yet asked for
};
