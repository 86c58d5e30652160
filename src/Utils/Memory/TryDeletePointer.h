#pragma once

// Deletes an owned object through its own (possibly virtual) destructor.
// A null pointer means the owner lost track of the object: it raises
// ESS::TutException "p != 0" rather than passing silently.

#include "ESS/CppLocation.h"
#include "ESS/Exception.h"
#include "ESS/Raise.h"

namespace Utils
{
    namespace Detail
    {
        template <class T>
        struct TryDeletePointer
        {
            static void Do(T* p)
            {
                if (p == nullptr)
                    ESS::DoException<ESS::TutException>(L"p != 0", ESS_LOCATION);
                delete p;
            }
        };
    }
}
