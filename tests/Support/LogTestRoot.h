#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "QmLogV2/Log.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/Output/DevNull.h"
#include "QmLogV2/Output/FormatterCollector.h"
#include "Utils/Text/StringConv.h"

// A private log root whose one direction "mem" keeps every record, so a test
// sees exactly the records of its own tree.
class LogTestRoot
{
public:
    LogTestRoot()
        : m_collector(boost::make_shared<QmLogV2::FormatterCollector>()),
          m_root([this](QmLogV2::LogRoot& root) {
              root.ChangeDirections([this](QmLogV2::LogDirections& dirs) {
                  dirs.Add(QmLogV2::LogDirections::Direction("mem", m_collector,
                                                             boost::make_shared<QmLogV2::DevNull>()));
              });
          })
    {
    }

    QmLogV2::LogRoot& Root() { return m_root; }
    QmLogV2::Log& R() { return m_root.RootNode(); }

    // Every record collected so far; the store is empty afterwards.
    std::vector<QmLogV2::LogRecord> Take()
    {
        const std::lock_guard<Platform::MutexRecursive> lock(m_root.LogMutex());
        return m_collector->TakeRecords();
    }

    // The texts (UTF-8) of the records taken now that carry tag, in order.
    std::vector<std::string> TakeTexts(const std::string& tag)
    {
        std::vector<std::string> res;
        for (const auto& record : Take())
        {
            if (record.Tag() == tag)
                res.push_back(Utils::WstringToUtf8(record.Text()));
        }
        return res;
    }

private:
    boost::shared_ptr<QmLogV2::FormatterCollector> m_collector;
    QmLogV2::LogRoot m_root;
};

// The mask of a node as its level tests see it.
inline QmLogV2::LogLevelMask MaskOf(const QmLogV2::Log& log)
{
    QmLogV2::LogLevelMask mask = 0;
    for (QmLogV2::LogLevel level = 1; level <= 32; ++level)
    {
        if (log.Active(level))
            mask |= QmLogV2::LogLevelMask(1) << (level - 1);
    }
    return mask;
}
