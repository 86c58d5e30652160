// ThrowingTempPath: preloaded into the client by the plug-in's tests. Qt's
// temporary directory lookup fails as an allocation fails, wherever the
// process calls it, the first use of the plug-in's log while the plug-in
// loads included: an exception where nothing may be thrown.

#include <new>

#include <QDir>
#include <QString>

QString QDir::tempPath()
{
    throw std::bad_alloc();
}
