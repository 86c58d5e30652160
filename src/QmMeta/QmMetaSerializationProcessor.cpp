/*
 * Builds the mismatch message and throws it out of line, so the TypeCheckup template holds only
 * the comparison; the exception's payload is empty.
 */
#include "QmMeta/QmMetaSerializationProcessor.h"

#include <boost/any.hpp>

#include "ESS/Raise.h"

namespace QmMeta
{
    void ThrowTypeMismatch(int expected, int actual)
    {
        const std::string msg = "Another type expected: expected: " + std::to_string(expected) +
                                ", actual: " + std::to_string(actual);
        ESS::DoExceptionPayload<ESS::Exception>(ESS_LOCATION, ESS::ToWide(msg), boost::any());
    }
}
