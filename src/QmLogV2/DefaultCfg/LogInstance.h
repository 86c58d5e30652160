#pragma once

// The process-wide log root and its default directions.
//
// The root is made on the first Instance() or RootNode() call (in the running
// system a static initialiser of the framework makes the first call while
// the library loads) and never destroyed. From then on records go to the
// default directions until the logging set-up replaces them:
//   "tmp-file":  CSV rows in an automatically named file in this user's
//                private directory under the temporary directory;
//   "mem-store": a FormatterCollector, which keeps every record for the
//                logging set-up to move into the configured directions, and
//                a DevNull.
// The fallback debug log's lines are then written as Info records of the node
// R.UtilsDebugLog, verbatim.
//
// Deferred initialisation makes sure of the root (priority -10) and gives it
// the application's debug mode (priority 0).
//
// A temporary log file that cannot be opened (no usable temporary directory)
// leaves "tmp-file" out: "mem-store" alone keeps the records, and a Warning
// record of the root says why. The root is made while the plug-in loads, so
// nothing of it may throw into the client.
//
// Threads: the first call must come from one thread before others log (it is
// not guarded against a concurrent first call); afterwards any thread may call
// Instance and RootNode.

#include "QmLogV2/Log.h"
#include "QmLogV2/LogRoot.h"

namespace QmLogV2
{
    LogRoot& Instance();
    // The root's node "R".
    Log& RootNode();

    // Installs the default directions; the root's initial configuration.
    void DefaultLogConfig(LogRoot& root);

    // Removes "tmp-file" and deletes its file; nothing without that direction.
    void DeleteDefaultTmpFile();
}
