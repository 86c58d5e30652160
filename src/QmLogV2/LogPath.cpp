/*
 * Builds a node's full name by joining its own name to the parent's full name, after checking that
 * name byte by byte.
 */
#include "QmLogV2/LogPath.h"

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Utils/Text/NumberText.h"

namespace QmLogV2
{
    namespace
    {
        // Printable ASCII without the dot, which separates the levels of a full name.
        const std::string& CheckedName(const std::string& name)
        {
            bool ok = !name.empty();
            for (char c : name)
            {
                // The signed cast turns bytes from 0x80 up negative, so this one comparison
                // rejects them along with the control characters.
                if ((c == '.') || (static_cast<signed char>(c) <= 31))
                    ok = false;
            }
            if (!ok)
                ESS_HALT(fmt::format("Bad log name '{}' ({})", name, Utils::DumpToHexString(name.data(), name.size(), 0)));
            return name;
        }
    }

    // Members initialise in declaration order, so the name is checked before the full name is
    // joined.
    Path::Path(const boost::shared_ptr<Path>& parent, const std::string& name)
        : m_parent(parent),
          m_name(CheckedName(name)),
          m_fullName(parent ? parent->FullName() + "." + name : name)
    {
    }
}
