/*
 * Compares a message's recorded signature with the object's present one; a mismatch is fatal.
 */
#include "iCore/ICheckObject.h"

#include "ESS/Assert.h"

namespace iCore
{
    void ICheckObject::SignatureCheck(int signature) const
    {
        ESS_ASSERT(signature == m_checkSignature.Get());
    }
}
