#pragma once

// The console's and UDP's formatter: time, path and tag in fixed-width
// columns, then the text unchanged (line breaks included):
//     09:05:07.042 03/17 [R.App             ] [Info    ] text
// The path is padded to 18 bytes and the tag to 8 bytes of their narrow text
// (a longer one is written whole). No header, no footer. Holds only its time
// formatter, which Format does not change.

#include <boost/shared_ptr.hpp>

#include "QmLogV2/IFormatter.h"

namespace QmLogV2
{
    boost::shared_ptr<IFormatter> CreateQuickFormatter();
}
