/*
 * Raises the error for JSON values of the wrong kind, with an empty payload.
 */
#include "Utils/Formats/SimpleJson.h"

#include <boost/any.hpp>

#include "ESS/Raise.h"

namespace Utils
{
    void ThrowNotAnObject()
    {
        ESS::DoExceptionPayload<JsonError>(ESS_LOCATION, L"Not an object.", boost::any());
    }
}
