#include "Utils/SelfTests/SelfTests.h"

namespace Utils
{
    // Kept as an exported name of libSonvale; there is nothing left to test here.
    void DeletePointerTest()
    {
    }
}
