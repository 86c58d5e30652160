#include <string>

#include "Utils/App/AppEntry.h"
#include "Utils/Base/TaggedValue.h"
#include "Utils/SelfTests/SelfTests.h"

namespace
{
    // Construction, copies and assignment of a tagged text; nothing to check
    // beyond compiling and running clean.
    int Run(const Utils::ArgStringList&)
    {
        const std::string id("id");
        const X<TagA> value(id);
        static_cast<void>(X<TagA>(value));
        const X<TagA> copy(value);
        X<TagA> last(value);
        last = "blah";
        return 0;
    }

    const Utils::AppEntryItem g_taggedValueEntry("TaggedValueTest", &Run, true);
}

void TookA(X<TagA>)
{
}

void Foo()
{
}
