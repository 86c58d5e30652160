/*
 * Hands every caller one shared log node.
 */
#include "QtSharedMemTransp/SharedMemLog.h"

#include "QmLogV2/DefaultCfg/LogInstance.h"

namespace QtSharedMemTransp
{
    QmLogV2::Log& SharedMemLog()
    {
        // Concurrent first calls wait for this initialisation, so just one node is built.
        static QmLogV2::Log* const log =
            new QmLogV2::Log(QmLogV2::RootNode(), "SharedMem", false, QmLogV2::ChildrenDetach::Forbidden);
        return *log;
    }
}
