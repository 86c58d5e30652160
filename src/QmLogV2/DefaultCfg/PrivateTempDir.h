#pragma once

// The directory for log files written before the configuration is known: a
// directory in the shared temporary directory that only this user can enter.
//
// "<temp>/sonvale-<euid>" is made with mode 0700, or taken when it already is
// a real directory (not a link) owned by this user (its mode is then set to
// 0700). Anything else in its place (a link, another user's directory, a
// file) is passed over for a fresh directory from mkdtemp(3), so nothing
// planted there can redirect the files or stop logging. Where no directory
// can be made at all, the intended path comes back and opening a file in it
// fails; without a temporary directory (Qt gives none for a TMPDIR that does
// not exist) the result is empty.
//
// Stateless; any thread. Nothing here is fatal.

#include <QString>

namespace QmLogV2
{
    QString PrivateTempDir(const QString& tempDir);
}
