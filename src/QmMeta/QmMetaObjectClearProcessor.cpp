/*
 * Clears a record by walking its described fields with a short-lived processor.
 */
#include "QmMeta/QmMetaObjectClearProcessor.h"

namespace QmMeta
{
    void ObjectBase::Clear()
    {
        QmMetaObjectClearProcessor processor;
        DispatchMeta(this, processor, true);
    }
}
