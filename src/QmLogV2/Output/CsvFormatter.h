#pragma once

// The log files' formatter: one row per record, the fields separated by "|"
// and never quoted or escaped:
//     09:05:07.042 03/17|main [140213]| [R.App] | [Info] |text
// A line break (any run of CR and LF) in the text continues the row on a new
// line after four empty columns ("\n||||"). The header is
// "time|thread|path|tag|data"; no footer. Stateless apart from the separator,
// so one formatter may serve any number of directions.

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include "QmLogV2/IFormatter.h"

namespace QmLogV2
{
    boost::shared_ptr<IFormatter> CreateCsvFormatter();

    // The time column: "hh:mm:ss.mmm MM/dd", milliseconds truncated, no year.
    std::wstring CsvTimeText(const boost::posix_time::ptime& time);
}
