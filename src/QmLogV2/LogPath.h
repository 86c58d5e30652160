#pragma once

// The dotted name of a log node: its own name and the full name
// ("R.App.UI"), computed once at construction. Immutable, so any thread may
// read it; shared by the node and whoever needs its name.
//
// Fatal: an own name that is empty, holds a dot, or a byte outside 32 to 127
// ("Bad log name '<name>' (<hex bytes>)").

#include <string>

#include <boost/shared_ptr.hpp>

namespace QmLogV2
{
    class Path
    {
    public:
        // parent is empty for the root node.
        Path(const boost::shared_ptr<Path>& parent, const std::string& name);

        const std::string& Name() const { return m_name; }
        const std::string& FullName() const { return m_fullName; }
        const boost::shared_ptr<Path>& Parent() const { return m_parent; }

    private:
        const boost::shared_ptr<Path> m_parent;
        const std::string m_name;
        const std::string m_fullName;
    };
}
